// A read buffer over a file stream that seeks and tells within what it holds
// without asking the file.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <streambuf>
#include <vector>

namespace Vantor {

// Reading code blocks and block headers means a seek to every one of them and
// several position queries per code block, each a system call on a file
// stream (and a dropped buffer for every seek). This buffer answers position
// queries itself and seeks within what it holds by moving its read pointer;
// only a seek outside it reaches the source. Reads grow while they follow one
// another and start small after a seek, so that a source far away (a remote
// file) is not asked for much more than is used.
class StreamWindow : public std::streambuf {
public:
    // `source` must stand at offset 0 and outlive the window.
    explicit StreamWindow(std::streambuf* source);

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    static constexpr size_t kFirstBytes = size_t(4) << 10;
    static constexpr size_t kMostBytes = size_t(32) << 10;

    // Empties the buffer after the source was moved to `p` (or failed to move).
    pos_type reposition(pos_type p);

    std::streambuf* source_;
    std::vector<char> buffer_;
    off_type start_ = 0;  // file offset of the buffer's first byte
    size_t readBytes_ = kFirstBytes;
    bool lost_ = false;  // the source's position is not known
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
