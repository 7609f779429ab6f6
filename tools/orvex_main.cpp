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
    // Setting up a subcommand's options costs more than the rest of the
    // start-up of a small decode: when the first argument names a subcommand,
    // only that one is set up; anything else (--help, --version, a mistyped
    // name) sees them all.
    const Command* named = nullptr;
    for (const Command& c : commands())
        if (argc > 1 && c.name == argv[1]) named = &c;
    if (named)
        named->install(app);
    else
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
