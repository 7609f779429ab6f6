// Spawning the tool under test with its output captured in files.
#include "tests/support/decode_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_paths.h"

// Runs a child program with its output sent to temporary files, waits for it and returns its
// status and what it wrote. Using files instead of pipes means the child cannot block on a full
// pipe while the parent is only waiting. environ passes the parent's environment on to the child.
extern char** environ;

namespace orvex_test {

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::function<bool()>& whenToInterrupt) {
    static int serial = 0;
    // The process id separates test processes running side by side, and serial separates calls
    // within one. serial is not synchronised, so calls must not overlap between threads.
    const auto base = std::filesystem::temp_directory_path() /
                      ("orvex-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++serial));
    const std::string outPath = base.string() + ".out", errPath = base.string() + ".err";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The entries point into program and args, which outlive the spawn call; the list has to end
    // with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);

    int status = 0;
    bool interrupted = false;
    for (;;) {
        // Polling is needed only until the interrupt is sent. Without a callback, or after SIGINT,
        // waitpid blocks until the child ends.
        const pid_t done = waitpid(pid, &status, whenToInterrupt && !interrupted ? WNOHANG : 0);
        if (done == pid) break;
        if (whenToInterrupt && !interrupted && whenToInterrupt()) {
            kill(pid, SIGINT);
            interrupted = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ProcessResult result;
    // A child killed by SIGINT (2) reports 130, while one that catches it and exits reports its
    // own exit code.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return result;
}

std::vector<std::string> listDirectory(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator gives no particular order, so sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace orvex_test
