// OsFileStream: the input stream on an operating-system file that FileSpecification opens by default.
#pragma once

#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#include "file/read_ahead.h"

// POSIX systems only; elsewhere the default source opens std::ifstream.
#ifndef _WIN32

namespace Vantor {

// A read buffer over a file descriptor that reads with positional reads
// (pread), so that seeking is never a system call: a seek only records where
// the next read starts, and within the bytes held it just moves the read
// pointer; position queries are answered from that record. Large reads go
// straight from the file into the caller's memory. A file that is cut short
// while open reads as ending early, which the readers report as a read error.
// Read-ahead hints go to the operating system, and are wanted once a read of
// any file of the process has found its bytes not in memory (the file's
// header and block records, read when it is opened, tell before its code
// blocks are asked for): until then reads first ask for only what the
// system holds (RWF_NOWAIT), which costs what a plain read does.
class OsFileBuffer final : public std::streambuf, public ReadAhead {
public:
    OsFileBuffer() = default;
    ~OsFileBuffer() override;
    OsFileBuffer(const OsFileBuffer&) = delete;
    OsFileBuffer& operator=(const OsFileBuffer&) = delete;

    // Opens path for reading; false (and errno set) when it cannot be opened
    // or is a directory.
    bool open(const std::string& path);
    bool isOpen() const { return fd_ >= 0; }

    void willNeed(uint64_t offset, uint64_t length) override;
    bool wanted() const override;

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    // What small reads (header fields, tables) fill at once; reads of at
    // least kDirectBytes bypass the buffer.
    static constexpr size_t kBufferBytes = size_t(8) << 10;
    static constexpr size_t kDirectBytes = size_t(4) << 10;

    // File offset of the next byte the caller reads.
    uint64_t position() const { return start_ + uint64_t(gptr() - eback()); }
    // Empties the buffer and makes `at` the next read offset.
    void moveTo(uint64_t at);
    // Reads up to n bytes at offset `at`, retrying interrupted and short
    // reads; the count read, 0 at the end of the file or on an error.
    size_t readAt(char* to, size_t n, uint64_t at) const;

    int fd_ = -1;
    std::vector<char> buffer_;
    uint64_t start_ = 0;  // file offset of the buffer's first byte
};

// An input stream on an operating-system file through an OsFileBuffer. Not
// good() when the file could not be opened.
class OsFileStream final : public std::istream {
public:
    // `atEnd` starts the stream at the end of the file (std::ios::ate).
    explicit OsFileStream(const std::string& path, bool atEnd = false);

private:
    OsFileBuffer buffer_;
};

}  // namespace Vantor

#endif  // _WIN32
