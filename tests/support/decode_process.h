// Running the built `orvex` binary from tests: arguments, captured output,
// exit status, and a SIGINT sent while it works.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvex_test {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal when killed by one
    std::string out;
    std::string err;
};

// Runs `program` with `args`, stdin closed, stdout and stderr captured.
// When `whenToInterrupt` is given it is polled every few milliseconds while
// the program runs, and SIGINT is sent once it returns true.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::function<bool()>& whenToInterrupt = nullptr);

// Names of the entries of a directory, sorted.
std::vector<std::string> listDirectory(const std::filesystem::path& dir);

}  // namespace orvex_test
