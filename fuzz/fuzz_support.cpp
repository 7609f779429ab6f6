// In-memory streams, parameter trailers and fault reporting for the fuzz targets.
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>

#include "buffer/limits.h"

namespace orvex_fuzz {

void fault(const std::string& what) {
    std::fprintf(stderr, "orvex fuzz fault: %s\n", what.c_str());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void noteRefusal(const char* where, const char* message) {
    // The environment is looked up on the first call only; later changes to the variable have no
    // effect.
    static const bool verbose = std::getenv("ORVEX_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "  %s refused: %s\n", where, message);
}

ByteStreamBuf::ByteStreamBuf(const uint8_t* data, size_t size) {
    // The get area only ever reads; the cast drops const for the interface.
    char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(p, p, p + size);
}

ByteStreamBuf::pos_type ByteStreamBuf::seekoff(off_type off, std::ios::seekdir dir,
                                               std::ios::openmode which) {
    if (!(which & std::ios::in)) return pos_type(off_type(-1));
    // off counts from the start, the read position or the end, all measured from eback().
    off_type base = dir == std::ios::beg ? 0 : dir == std::ios::cur ? gptr() - eback()
                                                                    : egptr() - eback();
    off_type target = base + off;
    // The position just past the last byte is valid: with 10 bytes, 10 is accepted and 11 fails,
    // leaving the read position unchanged.
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

ByteStreamBuf::pos_type ByteStreamBuf::seekpos(pos_type pos, std::ios::openmode which) {
    return seekoff(off_type(pos), std::ios::beg, which);
}

namespace {
class MemoryStream : public std::istream {
public:
    // The base is built before buf_ exists, so it starts with no buffer; rdbuf() then attaches
    // buf_ and clears the error state that a null buffer sets. bytes_ must stay declared before
    // buf_, which points into it.
    MemoryStream(std::shared_ptr<const std::vector<uint8_t>> bytes, std::shared_ptr<int> live)
        : std::istream(nullptr),
          bytes_(std::move(bytes)),
          buf_(bytes_->data(), bytes_->size()),
          live_(std::move(live)) {
        rdbuf(&buf_);
        ++*live_;
    }
    ~MemoryStream() override { --*live_; }

private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    ByteStreamBuf buf_;
    std::shared_ptr<int> live_;
};
}  // namespace

void MemorySource::put(const std::string& path, const uint8_t* data, size_t size) {
    // The bytes are copied once here. Replacing a path leaves streams already open on the old
    // bytes, which they co-own.
    auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
    for (auto& f : files_)
        if (f.first == path) {
            f.second = std::move(bytes);
            return;
        }
    files_.emplace_back(path, std::move(bytes));
}

std::unique_ptr<std::istream> MemorySource::open(const std::string& path,
                                                 std::ios::openmode) const {
    for (const auto& f : files_)
        if (f.first == path) return std::make_unique<MemoryStream>(f.second, live_);
    return nullptr;
}

Trailer::Trailer(const uint8_t* data, size_t size, size_t trailerSize) : data_(data) {
    // An input shorter than the trailer is all parameters: 5 bytes against a trailer of 12 give 5
    // parameter bytes and an empty body.
    paramSize_ = std::min(size, trailerSize);
    bodySize_ = size - paramSize_;
    param_ = data + bodySize_;
}

uint8_t Trailer::u8() { return next_ < paramSize_ ? param_[next_++] : (next_++, uint8_t(0)); }

uint16_t Trailer::u16() {
    // The high byte is read in its own statement because the operands of | have no fixed
    // evaluation order.
    uint16_t hi = u8();
    return uint16_t(hi << 8 | u8());
}

int32_t Trailer::range(int32_t lo, int32_t hi) {
    // Widened to 64 bits so that hi - lo cannot overflow. For 1..160 the span is 160, one byte is
    // read, and 200 gives 1 + 200 % 160 = 41.
    const uint32_t span = uint32_t(int64_t(hi) - lo + 1);
    const uint32_t v = span <= 256 ? u8() : u16();
    return lo + int32_t(v % span);
}

void applyFuzzLimits() {
    Vantor::DecodeLimits limits;
    // Fuzz inputs are small; a file that makes the library ask for more than
    // this must be refused by the limit checks, and libFuzzer's malloc limit
    // flags any allocation that bypasses them.
    limits.maxAllocation = uint64_t(256) << 20;
    Vantor::setDecodeLimits(limits);
}

}  // namespace orvex_fuzz
