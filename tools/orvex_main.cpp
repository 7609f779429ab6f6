// Entry point of the `orvex` command: dispatches to the registered subcommands
// and turns every failure into "orvex: <message>" and a non-zero exit.
#include <cstdio>
#include <exception>
#include <iostream>

#include "buffer/exception.h"
#include "tools/command_registry.h"

namespace orvex::tool {

std::vector<Command>& commands() {
    static std::vector<Command> list;
    return list;
}

}  // namespace orvex::tool

int main(int argc, char** argv) {
    using namespace orvex::tool;
    CLI::App app{"orvex: read, write and inspect Orvex multiresolution wavelet images", "orvex"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "orvex 0.1.0");
    for (const Command& c : commands()) c.install(app);

    orvex::io::installInterruptHandler();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const Vantor::Interrupt& e) {
        std::fprintf(stderr, "orvex: %s\n", e.getMessage() ? e.getMessage() : "interrupted");
        return kExitInterrupted;
    } catch (const Vantor::Exception& e) {
        std::fprintf(stderr, "orvex: %s\n", e.getMessage() ? e.getMessage() : "error");
        return orvex::io::interruptRequested() ? kExitInterrupted : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvex: %s\n", e.what());
        return orvex::io::interruptRequested() ? kExitInterrupted : 1;
    }
    return 0;
}
