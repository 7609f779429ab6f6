// Subcommands of the `orvex` tool register themselves here at start-up, so
// each lives in its own cmd_*.cpp without a central list to edit.
#pragma once

#include <CLI/CLI.hpp>

#include "buffer/exception.h"
#include "tools/output_file.h"

#include <functional>
#include <string>
#include <vector>

namespace orvex::tool {

// Exit status for a run stopped by SIGINT.
constexpr int kExitInterrupted = 130;

struct Command {
    // The subcommand's name, as typed after `orvex`.
    std::string name;
    // Adds the subcommand to the application; the subcommand's callback does the
    // work and throws on failure (Vantor::Exception or std::exception).
    std::function<void(CLI::App& app)> install;
};

std::vector<Command>& commands();

struct CommandRegistration {
    CommandRegistration(std::string name, std::function<void(CLI::App&)> install) {
        commands().push_back(Command{std::move(name), std::move(install)});
    }
};

// The interrupt function for long work: nonzero once SIGINT or SIGTERM arrived
// (the handler of tools/output_file.h sets the flag; the work unwinds normally,
// so temporary outputs are removed by their destructors).
inline int interruptFunction() { return orvex::io::interruptRequested() ? 1 : 0; }

// Runs work on the file at `path`; a library failure whose message does not
// name the file (some of the format's fixed texts do not, such as "File read
// error.") is passed on with the path in front, so that every error the tool
// prints says which file it is about. Interrupts pass unchanged.
template <typename Work>
void namingFile(const std::string& path, Work&& work) {
    try {
        work();
    } catch (const Vantor::Interrupt&) {
        throw;
    } catch (const Vantor::Exception& e) {
        const std::string message = Vantor::messageOf(e);
        if (message.find(path) != std::string::npos) throw;
        throw Vantor::Exception(path + ": " + message);
    }
}

}  // namespace orvex::tool
