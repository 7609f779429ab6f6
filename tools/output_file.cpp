// Temporary-then-rename output files and the interrupt flag that lets a tool
// stop cleanly.
#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <streambuf>
#include <vector>

#include "buffer/exception.h"

namespace orvex::io {

namespace {

// Temporaries a signal handler may have to remove: plain C strings in fixed
// slots, so that the handler neither allocates nor takes locks.
constexpr int kSlots = 64;
// A null entry is a free slot; a filled one owns its strdup copy, independent of the OutputFile's
// own strings.
std::atomic<char*> pendingPaths[kSlots];

// Claims the first free slot and returns its index, or -1 when memory or slots run out. The
// exchange succeeds only on a null entry, so two threads cannot claim the same slot.
int registerPending(const std::string& path) {
    char* copy = strdup(path.c_str());
    if (!copy) return -1;
    for (int i = 0; i < kSlots; ++i) {
        char* expected = nullptr;
        if (pendingPaths[i].compare_exchange_strong(expected, copy)) return i;
    }
    std::free(copy);  // more than kSlots at once: only the destructor cleans this one
    return -1;
}

// Accepts the -1 of a failed registration. The pointer is swapped out before it is freed, so a
// handler that starts afterwards finds null.
void unregisterPending(int slot) {
    if (slot < 0) return;
    char* p = pendingPaths[slot].exchange(nullptr);
    std::free(p);
}

volatile std::sig_atomic_t interruptFlag = 0;

// A second signal while the flag is still set ends the process, with status 130 for SIGINT (128 +
// 2). _exit runs no destructors, hence the explicit removal before it.
extern "C" void onInterruptSignal(int sig) {
    if (interruptFlag) {
        removePendingTemporaries();
        _exit(128 + sig);
    }
    interruptFlag = 1;
}

std::string errnoText(int err) { return std::strerror(err); }

// An err of 0 leaves out the system text, as in "Error writing out/: not a file name."
[[noreturn]] void fail(const std::string& target, const std::string& what, int err) {
    throw Vantor::Exception("Error writing " + target + ": " + what +
                            (err ? " (" + errnoText(err) + ")" : std::string()) + ".");
}

}  // namespace

// Entries are neither cleared nor freed, because free is not async-signal-safe.
void removePendingTemporaries() noexcept {
    for (auto& slot : pendingPaths) {
        char* p = slot.load();
        if (p) ::unlink(p);
    }
}

void installInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterruptSignal;
    sigemptyset(&sa.sa_mask);
    // Restarted system calls: libraries in the middle of a read or write
    // carry on, and the tool notices the flag at its next poll.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool interruptRequested() { return interruptFlag != 0; }
void requestInterrupt() { interruptFlag = 1; }
void clearInterruptRequest() { interruptFlag = 0; }

// A write buffer over a file descriptor that also seeks, for writers that go
// back to patch offsets.
class OutputFile::Buffer : public std::streambuf {
public:
    // The descriptor is borrowed; OutputFile closes it.
    explicit Buffer(int fd) : fd_(fd), data_(size_t(1) << 16) {
        setp(data_.data(), data_.data() + data_.size());
    }
    int error() const { return error_; }

protected:
    // Called when the buffer is full and c is not stored yet, so c becomes the first byte of the
    // emptied buffer.
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    // Hands the bytes to the system only; the fsync is left to commit().
    int sync() override { return drain() ? 0 : -1; }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        // Pending bytes belong at the old position and go out first. After that the descriptor's
        // offset equals the stream position, so a relative seek by 0, as tellp makes, reports it
        // correctly.
        if (!drain()) return pos_type(off_type(-1));
        int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
        off_t r = ::lseek(fd_, off_t(off), whence);
        if (r < 0) {
            error_ = errno;
            return pos_type(off_type(-1));
        }
        return pos_type(off_type(r));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    bool drain() {
        const char* p = pbase();
        size_t n = size_t(pptr() - pbase());
        // write may take only part: if 40000 of 65536 bytes go out, the next round offers the
        // remaining 25536. EINTR means nothing was written, so the call is repeated.
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return false;
            }
            p += w;
            n -= size_t(w);
        }
        setp(data_.data(), data_.data() + data_.size());
        return true;
    }

    int fd_;
    int error_ = 0;
    std::vector<char> data_;
};

OutputFile::OutputFile(const std::string& target) : target_(target) {
    namespace fs = std::filesystem;
    fs::path t(target);
    // A target such as "out/" names no file and is refused before anything is created.
    if (target.empty() || !t.has_filename()) fail(target, "not a file name", 0);
    fs::path dir = t.parent_path();
    static std::atomic<unsigned> counter{0};
    // Cut long names so that the suffix still fits the file system's limit.
    const std::string base = t.filename().string().substr(0, 200);
    // For target out/a.png and process 1234 the first candidate is out/.a.png.tmp1234.0. The
    // shared counter gives each attempt in this process another number.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "." + base + ".tmp" + std::to_string(::getpid()) + "." +
                           std::to_string(counter.fetch_add(1));
        std::string candidate = (dir / name).string();
        // O_EXCL makes the call fail on an existing file instead of opening it.
        int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = candidate;
            break;
        }
        // Only a name collision is worth another attempt.
        if (errno != EEXIST) fail(target, "cannot create a temporary file beside it", errno);
    }
    if (fd_ < 0) fail(target, "cannot create a unique temporary file beside it", EEXIST);
    // A slot of -1 costs only the cleanup from the signal handler; discard() still removes the
    // file.
    slot_ = registerPending(temporary_);
}

OutputFile::~OutputFile() { discard(); }

// Created on first use and destroyed by commit() and discard(), so the reference must not be used
// after either.
std::ostream& OutputFile::stream() {
    if (!stream_) {
        buffer_ = std::make_unique<Buffer>(fd_);
        stream_ = std::make_unique<std::ostream>(buffer_.get());
    }
    return *stream_;
}

void OutputFile::discard() noexcept {
    if (committed_) return;
    // The stream points to the buffer and goes first. Neither destructor drains, so bytes still
    // buffered are dropped.
    stream_.reset();
    buffer_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        // Done only after the unlink, so that a signal in between still finds the path.
        unregisterPending(slot_);
        slot_ = -1;
        temporary_.clear();
    }
}

void OutputFile::commit() {
    if (committed_) return;
    if (fd_ < 0) fail(target_, "the output was already discarded", 0);
    try {
        if (stream_) {
            // Reaches the descriptor through sync(). The check that follows also catches failures
            // of earlier writes, which leave the stream in a failed state.
            stream_->flush();
            if (!*stream_) fail(target_, "cannot write the data", buffer_->error());
        }
        if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) fail(target_, "cannot sync the data", errno);
        int fd = fd_;
        // Cleared before closing, so that discard() does not close the same number again if close
        // reports an error.
        fd_ = -1;
        if (::close(fd) != 0) fail(target_, "cannot close the file", errno);
        // Both names are in one directory, so the rename replaces the target in a single step:
        // others see the old file or the complete new one.
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail(target_, "cannot move the file in place", errno);
    } catch (...) {
        discard();
        throw;
    }
    unregisterPending(slot_);
    slot_ = -1;
    stream_.reset();
    buffer_.reset();
    committed_ = true;
}

}  // namespace orvex::io
