// The default input stream on operating-system files: positional reads, seeks without system calls.
#include "file/os_file_stream.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

namespace Vantor {

OsFileBuffer::~OsFileBuffer() {
    if (fd_ >= 0) ::close(fd_);
}

bool OsFileBuffer::open(const std::string& path) {
    if (fd_ >= 0) return false;
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // A directory opens but cannot be read: refuse it here, where the
    // message says the file cannot be opened.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = error;
        return false;
    }
    fd_ = fd;
    moveTo(0);
    return true;
}

namespace {
// Set once a read of the process has had to wait for the device.
std::atomic<bool> readMissedMemory{false};
}  // namespace

bool OsFileBuffer::wanted() const { return readMissedMemory.load(std::memory_order_relaxed); }

size_t OsFileBuffer::readAt(char* to, size_t n, uint64_t at) const {
    size_t done = 0;
    while (done < n) {
        if (at + done > uint64_t(std::numeric_limits<off_t>::max())) break;
        ssize_t got;
#ifdef RWF_NOWAIT
        if (!readMissedMemory.load(std::memory_order_relaxed)) {
            iovec piece{to + done, n - done};
            got = ::preadv2(fd_, &piece, 1, off_t(at + done), RWF_NOWAIT);
            if (got < 0 && errno != EINTR) {
                // Not in memory (EAGAIN), or a system that cannot tell: read
                // it waiting, and want hints from now on.
                readMissedMemory.store(true, std::memory_order_relaxed);
                continue;
            }
            // A short read is what was in memory; the rest is asked for next.
        } else
#endif
            got = ::pread(fd_, to + done, n - done, off_t(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the end of the file, or an error the caller sees as one
        done += size_t(got);
    }
    return done;
}

void OsFileBuffer::willNeed(uint64_t offset, uint64_t length) {
    const uint64_t most = uint64_t(std::numeric_limits<off_t>::max());
    if (fd_ < 0 || length == 0 || offset > most) return;
    // The kernel starts reading what it does not hold and returns at once.
    (void)::posix_fadvise(fd_, off_t(offset), off_t(std::min(length, most - offset)),
                          POSIX_FADV_WILLNEED);
}

void OsFileBuffer::moveTo(uint64_t at) {
    start_ = at;
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

OsFileBuffer::int_type OsFileBuffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (fd_ < 0) return traits_type::eof();
    if (buffer_.empty()) buffer_.resize(kBufferBytes);
    const uint64_t at = position();
    const size_t got = readAt(buffer_.data(), buffer_.size(), at);
    start_ = at;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return got > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize OsFileBuffer::xsgetn(char* s, std::streamsize n) {
    std::streamsize done = 0;
    while (done < n) {
        const std::streamsize held = egptr() - gptr();
        if (held > 0) {
            const std::streamsize k = std::min(held, n - done);
            std::memcpy(s + done, gptr(), size_t(k));
            // gbump takes an int; k is at most the buffer's size.
            gbump(int(k));
            done += k;
            continue;
        }
        if (fd_ < 0) break;
        if (size_t(n - done) >= kDirectBytes) {
            const uint64_t at = position();
            const size_t got = readAt(s + done, size_t(n - done), at);
            moveTo(at + got);
            done += std::streamsize(got);
            break;
        }
        if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
    }
    return done;
}

OsFileBuffer::pos_type OsFileBuffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                             std::ios_base::openmode which) {
    const pos_type failed(off_type(-1));
    if (fd_ < 0 || !(which & std::ios_base::in)) return failed;
    off_type base = 0;
    if (dir == std::ios_base::cur) {
        base = off_type(position());
    } else if (dir == std::ios_base::end) {
        // The size now, not at open: the file may have changed since.
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return failed;
        base = off_type(st.st_size);
    }
    if (off > 0 && base > std::numeric_limits<off_type>::max() - off) return failed;
    return seekpos(pos_type(base + off), which);
}

OsFileBuffer::pos_type OsFileBuffer::seekpos(pos_type pos, std::ios_base::openmode which) {
    const off_type target = off_type(pos);
    if (fd_ < 0 || !(which & std::ios_base::in) || target < 0) return pos_type(off_type(-1));
    const uint64_t at = uint64_t(target);
    if (at >= start_ && at <= start_ + uint64_t(egptr() - eback()))
        setg(eback(), eback() + (at - start_), egptr());
    else
        moveTo(at);
    return pos;
}

OsFileStream::OsFileStream(const std::string& path, bool atEnd) : std::istream(nullptr) {
    rdbuf(&buffer_);
    if (!buffer_.open(path))
        setstate(std::ios::failbit);
    else if (atEnd)
        seekg(0, std::ios::end);
}

}  // namespace Vantor

#endif  // _WIN32
