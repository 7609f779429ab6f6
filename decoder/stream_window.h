// A read buffer over a file stream that seeks and tells within what it holds
// without asking the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>

#include "file/read_ahead.h"

namespace Vantor {

// Reading code blocks and block headers means a seek to every one of them and
// several position queries per code block, each a system call on a file
// stream (and a dropped buffer for every seek). This buffer answers position
// queries itself and seeks within what it holds by moving its read pointer;
// only a seek outside it reaches the source. It holds a few separate pieces
// of the file, the ones read last, because decoding returns to bytes it read
// a moment ago elsewhere: the two streams of a paired decode take turns, the
// bit-serial reader goes back to where the table reader stopped, and the next
// code block often begins in bytes already read. Reads grow while they follow
// one another and start small after a seek, so that a source far away (a
// remote file) is not asked for much more than is used. Read-ahead hints
// go on to the source.
class StreamWindow : public std::streambuf, public ReadAhead {
public:
    // `source` must stand at offset 0 and outlive the window.
    explicit StreamWindow(std::streambuf* source);

    void willNeed(uint64_t offset, uint64_t length) override {
        if (sourceHints_) sourceHints_->willNeed(offset, length);
    }
    bool wanted() const override { return sourceHints_ && sourceHints_->wanted(); }
    ReadAhead* taker() override { return sourceHints_; }

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    static constexpr size_t kFirstBytes = size_t(4) << 10;
    static constexpr size_t kMostBytes = size_t(32) << 10;
    static constexpr size_t kPieces = 4;

    // One piece of the file: `length` bytes from offset `start`.
    struct Piece {
        char* bytes = nullptr;  // kMostBytes of storage_
        size_t touched = 0;     // bytes of it written before (their pages are in place)
        off_type start = 0;
        size_t length = 0;
        uint64_t used = 0;  // when it was last read from (for replacing the oldest)
    };

    // File offset of the next byte the caller reads.
    off_type position() const { return pieces_[current_].start + (gptr() - eback()); }
    // Makes piece k the one read from, at file offset `at` within it.
    void readFrom(size_t k, off_type at);
    // The piece other than the current one that holds file offset `at` (and
    // a byte there), or kPieces.
    size_t holding(off_type at) const;
    // The piece to read into next: the current one when it is empty (after
    // a seek), else the one read from longest ago.
    size_t replaceable() const;
    // Puts the source at `at` unless it stands there; false (and the
    // position lost) when it cannot go there.
    bool sourceTo(off_type at);
    // Reads at least `want` bytes (within a piece's size) from the current
    // position into the oldest piece and reads from there.
    int_type fill(size_t want);
    // A seek outside every piece: the next read starts at `p` (reported by
    // the source, -1 when it failed), small again.
    pos_type reposition(pos_type p);

    std::streambuf* source_;
    ReadAhead* sourceHints_;
    // The pieces' bytes, made with the window (an allocation that fails
    // fails its construction, not a read). A piece's pages are written once
    // before it is first read into: the reads themselves faulting them in
    // (inside the kernel's copy) made decodes on many threads slower. Only
    // as far as a read reaches, though: most reads follow a seek and take
    // the first 4 KiB, and every page touched for the first time costs a
    // fault (the 1024^2 region of a 16384^2 image on 8 threads: 2370 -> 2095
    // faults; 4096 x 2048 grey on 15: 3917 -> 3400).
    std::unique_ptr<char[]> storage_;
    std::array<Piece, kPieces> pieces_;
    size_t current_ = 0;
    uint64_t clock_ = 0;
    off_type sourceAt_ = 0;  // where the source stands, -1 when not known
    size_t readBytes_ = kFirstBytes;
    bool lost_ = false;  // the position is not known
};

// An open stream on a file read through a StreamWindow.
class WindowedStream {
public:
    explicit WindowedStream(std::unique_ptr<std::istream> file);
    std::istream& stream() { return stream_; }

private:
    std::unique_ptr<std::istream> file_;
    StreamWindow window_;
    std::istream stream_;
};

}  // namespace Vantor
