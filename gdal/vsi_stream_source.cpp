// Stream buffer and stream source over GDAL's virtual file system.
#include "gdal/vsi_stream_source.h"

#include <algorithm>
#include <cstring>

#include "cpl_conv.h"
#include "cpl_string.h"

namespace orvex_gdal {

// Presents a GDAL virtual file handle as a standard input stream. VsiStreamSource first rules out
// paths that the directory listing shows to be missing, then opens a handle and wraps it in a
// VsiInputStream, whose buffer closes it on destruction. Between calls the handle stands at the
// file offset of the buffer's end, so refills and direct reads follow on without seeking. Code
// that moves the handle must restore it or reset the buffer and bufferStart_ to match.
VsiStreambuf::VsiStreambuf(VSILFILE* file, size_t bufferSize)
    : file_(file), buffer_(std::max<size_t>(bufferSize, 1)) {
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

VsiStreambuf::~VsiStreambuf() {
    if (file_) VSIFCloseL(file_);
}

uint64_t VsiStreambuf::position() const { return bufferStart_ + uint64_t(gptr() - eback()); }

VsiStreambuf::int_type VsiStreambuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // Steps over the whole consumed buffer: after 4096 bytes from offset 0, the next one starts at
    // 4096. An empty buffer adds nothing.
    bufferStart_ += uint64_t(egptr() - eback());
    const size_t got = VSIFReadL(buffer_.data(), 1, buffer_.size(), file_);
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    if (got == 0) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
}

std::streamsize VsiStreambuf::xsgetn(char* s, std::streamsize n) {
    std::streamsize done = 0;
    // What the buffer holds first.
    const std::streamsize buffered = std::min<std::streamsize>(n, egptr() - gptr());
    if (buffered > 0) {
        std::memcpy(s, gptr(), size_t(buffered));
        gbump(int(buffered));
        done = buffered;
    }
    if (done == n) return done;
    // Large reads go straight to the file; small ones refill the buffer.
    if (size_t(n - done) >= buffer_.size()) {
        // The buffer is used up here, so this offset is also the handle's. With 100 bytes buffered
        // and 10000 requested, 100 are copied above and 9900 are read directly.
        const uint64_t at = position();
        bufferStart_ = at;
        setg(buffer_.data(), buffer_.data(), buffer_.data());
        const size_t got = VSIFReadL(s + done, 1, size_t(n - done), file_);
        bufferStart_ = at + got;
        return done + std::streamsize(got);
    }
    while (done < n) {
        if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
        const std::streamsize take = std::min<std::streamsize>(n - done, egptr() - gptr());
        std::memcpy(s + done, gptr(), size_t(take));
        gbump(int(take));
        done += take;
    }
    return done;
}

uint64_t VsiStreambuf::fileSize() {
    if (size_ < 0) {
        const vsi_l_offset here = VSIFTellL(file_);
        if (VSIFSeekL(file_, 0, SEEK_END) == 0) size_ = int64_t(VSIFTellL(file_));
        // The next refill reads without seeking, so the handle must return to where it was.
        VSIFSeekL(file_, here, SEEK_SET);
        if (size_ < 0) size_ = 0;
    }
    return uint64_t(size_);
}

std::streamsize VsiStreambuf::showmanyc() {
    const uint64_t size = fileSize();
    const uint64_t at = position();
    return at < size ? std::streamsize(size - at) : -1;
}

bool VsiStreambuf::seekTo(uint64_t offset) {
    // A target inside the buffer needs no file access.
    const uint64_t end = bufferStart_ + uint64_t(egptr() - eback());
    // The end itself counts as inside: the get area is then empty and the next refill continues
    // from the handle's current place.
    if (offset >= bufferStart_ && offset <= end) {
        setg(eback(), eback() + (offset - bufferStart_), egptr());
        return true;
    }
    // The buffer is reset only after the seek succeeds, so a failure keeps the old read position.
    if (VSIFSeekL(file_, offset, SEEK_SET) != 0) return false;
    bufferStart_ = offset;
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return true;
}

VsiStreambuf::pos_type VsiStreambuf::seekoff(off_type off, std::ios::seekdir dir,
                                             std::ios::openmode which) {
    if (!(which & std::ios::in)) return pos_type(off_type(-1));
    int64_t base = 0;
    if (dir == std::ios::cur)
        base = int64_t(position());
    else if (dir == std::ios::end)
        base = int64_t(fileSize());
    const int64_t target = base + int64_t(off);
    if (target < 0) return pos_type(off_type(-1));
    if (off == 0 && dir == std::ios::cur) return pos_type(off_type(target));  // tellg
    if (!seekTo(uint64_t(target))) return pos_type(off_type(-1));
    return pos_type(off_type(target));
}

VsiStreambuf::pos_type VsiStreambuf::seekpos(pos_type pos, std::ios::openmode which) {
    return seekoff(off_type(pos), std::ios::beg, which);
}

// The base is constructed before buf_, so it starts with no buffer; attaching buf_ afterwards also
// clears the error state this caused.
VsiInputStream::VsiInputStream(VSILFILE* file) : std::istream(nullptr), buf_(file) {
    rdbuf(&buf_);
}

VsiStreamSource::VsiStreamSource(const std::string& mainPath, char** siblings)
    : directory_(CPLGetPath(mainPath.c_str())), mainPath_(mainPath) {
    if (siblings) {
        haveSiblings_ = true;
        // Upper-casing here and in knownAbsent makes the name comparison ignore case.
        for (char** s = siblings; *s; ++s) siblings_.push_back(CPLString(*s).toupper());
    }
}

bool VsiStreamSource::knownAbsent(const std::string& path) const {
    if (!haveSiblings_ || path == mainPath_) return false;
    // The listing covers only the main file's directory, so a path elsewhere can't be ruled out
    // and is tried.
    if (directory_ != CPLGetPath(path.c_str())) return false;
    const CPLString name = CPLString(CPLGetFilename(path.c_str())).toupper();
    return std::find(siblings_.begin(), siblings_.end(), name) == siblings_.end();
}

std::unique_ptr<std::istream> VsiStreamSource::open(const std::string& path,
                                                    std::ios::openmode) const {
    if (knownAbsent(path)) return nullptr;
    VSILFILE* file = VSIFOpenL(path.c_str(), "rb");
    if (!file) return nullptr;
    return std::make_unique<VsiInputStream>(file);
}

}  // namespace orvex_gdal
