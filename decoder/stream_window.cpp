// The read buffer that seeks and tells within what it holds.
#include "decoder/stream_window.h"

#include <algorithm>
#include <cstring>

namespace Vantor {

StreamWindow::StreamWindow(std::streambuf* source) : source_(source), buffer_(kMostBytes) {
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

StreamWindow::int_type StreamWindow::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (lost_) return traits_type::eof();
    // The source stands right after what the buffer holds.
    start_ += egptr() - eback();
    const std::streamsize n = source_->sgetn(buffer_.data(), std::streamsize(readBytes_));
    readBytes_ = std::min(2 * readBytes_, kMostBytes);
    setg(buffer_.data(), buffer_.data(), buffer_.data() + (n > 0 ? n : 0));
    return n > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize StreamWindow::xsgetn(char* s, std::streamsize n) {
    std::streamsize done = 0;
    while (done < n) {
        if (gptr() == egptr()) {
            // What is left of a large request goes straight to the source.
            if (!lost_ && n - done >= std::streamsize(readBytes_)) {
                start_ += egptr() - eback();
                setg(buffer_.data(), buffer_.data(), buffer_.data());
                const std::streamsize got = source_->sgetn(s + done, n - done);
                if (got > 0) {
                    start_ += got;
                    done += got;
                }
                break;
            }
            if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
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
    if (dir == std::ios_base::cur && !lost_)
        return seekpos(pos_type(start_ + (gptr() - eback()) + off), which);
    return reposition(source_->pubseekoff(off, dir, std::ios_base::in));
}

StreamWindow::pos_type StreamWindow::seekpos(pos_type pos, std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    const off_type target = off_type(pos);
    if (!lost_ && target >= start_ && target <= start_ + (egptr() - eback())) {
        setg(eback(), eback() + (target - start_), egptr());
        return pos;
    }
    return reposition(source_->pubseekpos(pos, std::ios_base::in));
}

StreamWindow::pos_type StreamWindow::reposition(pos_type p) {
    lost_ = p == pos_type(off_type(-1));
    start_ = lost_ ? 0 : off_type(p);
    readBytes_ = kFirstBytes;
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return p;
}

WindowedStream::WindowedStream(std::unique_ptr<std::istream> file)
    : file_(std::move(file)), window_(file_->rdbuf()), stream_(&window_) {}

}  // namespace Vantor
