// Subcommands of the `orvex` tool register themselves here at start-up, so
// each lives in its own cmd_*.cpp without a central list to edit.
#pragma once

#include <CLI/CLI.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace orvex::tool {

// Exit status for a run stopped by SIGINT.
constexpr int kExitInterrupted = 130;

struct Command {
    // Adds the subcommand to the application; the subcommand's callback does the
    // work and throws on failure (Vantor::Exception or std::exception).
    std::function<void(CLI::App& app)> install;
};

std::vector<Command>& commands();

struct CommandRegistration {
    explicit CommandRegistration(std::function<void(CLI::App&)> install) {
        commands().push_back(Command{std::move(install)});
    }
};

// Set by the SIGINT handler; long work polls it through its interrupt function
// and unwinds normally, so temporary outputs are removed by their destructors.
std::atomic<bool>& interruptRequested();
inline int interruptFunction() { return interruptRequested().load() ? 1 : 0; }

}  // namespace orvex::tool
