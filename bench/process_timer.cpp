// Times one run of a command for bench/compare: the wall-clock time from just
// before the process is made until it has been reaped, and its peak resident
// memory, as "<milliseconds> <MiB>" on standard output. The command's own
// output goes to LOG. A shell, a `date` before and after and /usr/bin/time
// around the command would add about 4 ms of their own process starts to
// every figure (measured here: 5 ms for /bin/true, against 1 ms this way),
// which weighs most on the shortest decodes.
//
//   process_timer LOG COMMAND [ARGUMENTS...]
//
// Exits with 0 when the command exited with 0; otherwise with 1 after saying
// why on standard error.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: process_timer LOG COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    const int log = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        std::fprintf(stderr, "process_timer: cannot write %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const double start = nowMs();
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "process_timer: cannot start %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "process_timer: cannot run %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "process_timer: lost %s: %s\n", argv[2], std::strerror(errno));
            return 1;
        }
    }
    const double elapsed = nowMs() - start;
    close(log);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (WIFSIGNALED(status))
            std::fprintf(stderr, "process_timer: %s ended by signal %d\n", argv[2], WTERMSIG(status));
        else
            std::fprintf(stderr, "process_timer: %s exited with %d\n", argv[2], WEXITSTATUS(status));
        return 1;
    }
    // ru_maxrss is in KiB on Linux.
    std::printf("%.1f %ld\n", elapsed, long(usage.ru_maxrss) / 1024);
    return 0;
}
