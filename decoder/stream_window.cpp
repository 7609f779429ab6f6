// The read buffer that seeks and tells within what it holds.
#include "decoder/stream_window.h"

#include <algorithm>
#include <cstring>

namespace Vantor {

// Serves reads from four separately held pieces, reading the source when the wanted offset is in
// none of them. Short reads pass through fill, which switches to a piece that holds the position
// or refills the one replaceable picks; seeks move the read pointer, switch pieces, or end in
// reposition, which leaves an empty piece at the new offset. sourceAt_ follows where the source
// stands, which can differ from position(). While lost_ is set, nothing is read until a seek
// succeeds.
StreamWindow::StreamWindow(std::streambuf* source)
    : source_(source),
      sourceHints_(readAheadOf(source)),
      storage_(std::make_unique_for_overwrite<char[]>(kPieces * kMostBytes)) {
    for (size_t k = 0; k < kPieces; ++k) pieces_[k].bytes = storage_.get() + k * kMostBytes;
    setg(pieces_[0].bytes, pieces_[0].bytes, pieces_[0].bytes);
}

void StreamWindow::readFrom(size_t k, off_type at) {
    Piece& p = pieces_[k];
    current_ = k;
    p.used = ++clock_;
    char* base = p.bytes;
    setg(base, base + (at - p.start), base + p.length);
}

size_t StreamWindow::holding(off_type at) const {
    for (size_t k = 0; k < kPieces; ++k) {
        const Piece& p = pieces_[k];
        if (k != current_ && p.length > 0 && at >= p.start && at < p.start + off_type(p.length))
            return k;
    }
    return kPieces;
}

size_t StreamWindow::replaceable() const {
    // An empty current piece holds nothing worth keeping. Otherwise the current one is passed over
    // and the smallest used stamp wins; pieces never read from still have stamp 0 and go first.
    if (pieces_[current_].length == 0) return current_;
    size_t k = current_ == 0 ? 1 : 0;
    for (size_t j = 0; j < kPieces; ++j)
        if (j != current_ && pieces_[j].used < pieces_[k].used) k = j;
    return k;
}

bool StreamWindow::sourceTo(off_type at) {
    if (at != sourceAt_ && source_->pubseekpos(pos_type(at), std::ios_base::in) != pos_type(at)) {
        lost_ = true;
        // -1 matches no file offset, so the next attempt seeks the source again instead of relying
        // on where it stands.
        sourceAt_ = -1;
        return false;
    }
    sourceAt_ = at;
    return true;
}

StreamWindow::int_type StreamWindow::underflow() { return fill(readBytes_); }

StreamWindow::int_type StreamWindow::fill(size_t want) {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (lost_) return traits_type::eof();
    const off_type at = position();
    // The end of one piece may be the start of another, so the others are searched before the
    // source is read.
    if (const size_t k = holding(at); k < kPieces) {
        readFrom(k, at);
        return traits_type::to_int_type(*gptr());
    }
    const size_t victim = replaceable();
    if (!sourceTo(at)) return traits_type::eof();
    Piece& p = pieces_[victim];
    // With readBytes_ at 4096, a want of 1 reads 4096 bytes, 10000 reads 10000 and 100000 reads
    // 32768. The clamp needs readBytes_ no larger than kMostBytes, which the doubling below keeps.
    const size_t bytes = std::clamp(want, readBytes_, kMostBytes);
    if (p.touched < bytes) {
        std::memset(p.bytes + p.touched, 0, bytes - p.touched);
        p.touched = bytes;
    }
    const std::streamsize n = source_->sgetn(p.bytes, std::streamsize(bytes));
    readBytes_ = std::min(2 * readBytes_, kMostBytes);
    p.start = at;
    p.length = n > 0 ? size_t(n) : 0;
    sourceAt_ += off_type(p.length);
    readFrom(victim, at);
    return n > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize StreamWindow::xsgetn(char* s, std::streamsize n) {
    std::streamsize done = 0;
    while (done < n) {
        if (gptr() == egptr()) {
            // What is left of a request larger than a piece goes straight to
            // the source; smaller ones are read through a piece, where seeks
            // soon after often land.
            if (!lost_ && n - done > std::streamsize(kMostBytes) && holding(position()) == kPieces) {
                const off_type at = position();
                if (!sourceTo(at)) break;
                const std::streamsize got = source_->sgetn(s + done, n - done);
                sourceAt_ = at + (got > 0 ? got : 0);
                if (got > 0) done += got;
                // Reading goes on from an empty current piece after them.
                Piece& p = pieces_[current_];
                // The start must follow sourceAt_, since position() is computed from it; the bytes
                // this piece held are given up.
                p.start = sourceAt_;
                p.length = 0;
                readFrom(current_, sourceAt_);
                break;
            }
            if (traits_type::eq_int_type(fill(size_t(n - done)), traits_type::eof())) break;
        }
        const std::streamsize k = std::min<std::streamsize>(egptr() - gptr(), n - done);
        std::memcpy(s + done, gptr(), size_t(k));
        gbump(int(k));
        done += k;
    }
    return done;
}

StreamWindow::pos_type StreamWindow::seekoff(off_type off, std::ios_base::seekdir dir,
                                             std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    if (dir == std::ios_base::beg) return seekpos(pos_type(off), which);
    if (dir == std::ios_base::cur && !lost_) return seekpos(pos_type(position() + off), which);
    return reposition(source_->pubseekoff(off, dir, std::ios_base::in));
}

StreamWindow::pos_type StreamWindow::seekpos(pos_type pos, std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    const off_type target = off_type(pos);
    const Piece& c = pieces_[current_];
    // The end offset counts as inside: a piece of 4096 bytes from 8192 takes targets 8192 to
    // 12288, and at 12288 the next read calls fill. The lost_ test matters because a failed seek
    // leaves an empty piece at 0, which would otherwise accept target 0.
    if (!lost_ && target >= c.start && target <= c.start + off_type(c.length)) {
        setg(eback(), eback() + (target - c.start), egptr());
        return pos;
    }
    if (const size_t k = holding(target); k < kPieces) {
        lost_ = false;
        readFrom(k, target);
        return pos;
    }
    return reposition(source_->pubseekpos(pos, std::ios_base::in));
}

StreamWindow::pos_type StreamWindow::reposition(pos_type p) {
    lost_ = p == pos_type(off_type(-1));
    readBytes_ = kFirstBytes;
    // Reading goes on from an empty piece there.
    const size_t k = replaceable();
    Piece& piece = pieces_[k];
    piece.start = lost_ ? 0 : off_type(p);
    piece.length = 0;
    sourceAt_ = lost_ ? -1 : off_type(p);
    readFrom(k, piece.start);
    return p;
}

// Members are built in declaration order, so file_ must come first: window_ takes its buffer and
// stream_ then reads through window_.
WindowedStream::WindowedStream(std::unique_ptr<std::istream> file)
    : file_(std::move(file)), window_(file_->rdbuf()), stream_(&window_) {}

}  // namespace Vantor
