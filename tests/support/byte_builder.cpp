// Byte assembly for fixtures and the counting in-memory stream source.
#include "tests/support/byte_builder.h"

#include <bit>
#include <sstream>
#include <stdexcept>

#include "file/read_ahead.h"
#include "tests/support/fixture_file.h"

namespace orvex_test {

// Assembles binary fixtures in memory and serves stored bytes as input streams. Append and patch
// calls return the builder, so they chain, and wide integers are split into halves until single
// bytes are appended, most significant first. Patches overwrite bytes already present, so append
// first and patch afterwards. MemoryStreamSource gives each caller its own stream over a shared
// string, and shared counters follow how many were opened, are alive and received hints.
ByteBuilder& ByteBuilder::u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
}

ByteBuilder& ByteBuilder::bytes(std::initializer_list<uint8_t> v) {
    bytes_.insert(bytes_.end(), v.begin(), v.end());
    return *this;
}

ByteBuilder& ByteBuilder::bytes(const std::vector<uint8_t>& v) {
    bytes_.insert(bytes_.end(), v.begin(), v.end());
    return *this;
}

// The data must not point into this builder's own buffer, since growing it may move the bytes
// being read.
ByteBuilder& ByteBuilder::bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
    return *this;
}

ByteBuilder& ByteBuilder::fill(size_t n, uint8_t v) {
    bytes_.insert(bytes_.end(), n, v);
    return *this;
}

ByteBuilder& ByteBuilder::be16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }

ByteBuilder& ByteBuilder::be32(uint32_t v) { return be16(uint16_t(v >> 16)).be16(uint16_t(v)); }

ByteBuilder& ByteBuilder::be64(uint64_t v) { return be32(uint32_t(v >> 32)).be32(uint32_t(v)); }

// Writes the bit pattern, not a converted number: 1.0f becomes 3F 80 00 00.
ByteBuilder& ByteBuilder::beFloat(float v) { return be32(std::bit_cast<uint32_t>(v)); }

ByteBuilder& ByteBuilder::beDouble(double v) { return be64(std::bit_cast<uint64_t>(v)); }

ByteBuilder& ByteBuilder::str(const std::string& s) { return bytes(s.data(), s.size()); }

// Zero bytes inside the string are kept, as the length comes from size(); one more is added at the
// end.
ByteBuilder& ByteBuilder::cstr(const std::string& s) { return str(s).u8(0); }

ByteBuilder& ByteBuilder::patch8(size_t offset, uint8_t v) {
    bytes_.at(offset) = v;
    return *this;
}

ByteBuilder& ByteBuilder::patchBE16(size_t offset, uint16_t v) {
    return patch(offset, {uint8_t(v >> 8), uint8_t(v)});
}

ByteBuilder& ByteBuilder::patchBE32(size_t offset, uint32_t v) {
    return patch(offset, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

ByteBuilder& ByteBuilder::patch(size_t offset, const std::vector<uint8_t>& v) {
    // Subtracting after the offset check avoids overflow in a sum. With 10 bytes, 3 bytes at
    // offset 8 exceed the 2 left and throw before anything changes.
    if (offset > bytes_.size() || v.size() > bytes_.size() - offset)
        throw std::out_of_range("ByteBuilder::patch past the end");
    std::copy(v.begin(), v.end(), bytes_.begin() + std::ptrdiff_t(offset));
    return *this;
}

ByteBuilder& ByteBuilder::truncate(size_t size) {
    // A larger size is ignored, so this never pads.
    if (size < bytes_.size()) bytes_.resize(size);
    return *this;
}

std::string ByteBuilder::writeTo(const std::filesystem::path& path) const {
    return writeBytes(path, bytes_);
}

namespace {
// A string buffer that counts the read-ahead hints it is given, or takes none.
class HintedStringBuf final : public std::stringbuf, public Vantor::ReadAhead {
public:
    HintedStringBuf(const std::string& data, std::shared_ptr<int> hints)
        : std::stringbuf(data, std::ios::in), hints_(std::move(hints)) {}
    // Must be reached through taker(), which returns null when there is no counter to increment.
    void willNeed(uint64_t, uint64_t) override { ++*hints_; }
    ReadAhead* taker() override { return hints_ ? this : nullptr; }

private:
    std::shared_ptr<int> hints_;
};

// A stream over a shared, immutable string that counts itself while alive.
class CountedStream : public std::istream {
public:
    CountedStream(std::shared_ptr<const std::string> data, std::shared_ptr<int> live,
                  std::shared_ptr<int> hints)
        : std::istream(nullptr), data_(std::move(data)), buf_(*data_, std::move(hints)),
          live_(std::move(live)) {
        // The base is built before buf_ exists, so it starts without a buffer; attaching one here
        // also clears the error state that this caused.
        rdbuf(&buf_);
        ++*live_;
    }
    ~CountedStream() override { --*live_; }

private:
    // Must stay declared before buf_, which is initialised from it.
    std::shared_ptr<const std::string> data_;
    HintedStringBuf buf_;
    std::shared_ptr<int> live_;
};
}  // namespace

void MemoryStreamSource::put(const std::string& path, std::vector<uint8_t> bytes) {
    // Storing a path again replaces its content for later opens only; streams already open hold on
    // to the old string.
    files_[path] = std::make_shared<const std::string>(bytes.begin(), bytes.end());
}

std::unique_ptr<std::istream> MemoryStreamSource::open(const std::string& path,
                                                       std::ios::openmode) const {
    auto it = files_.find(path);
    // An unknown path gives null and is not counted as opened.
    if (it == files_.end()) return nullptr;
    ++*opened_;
    return std::make_unique<CountedStream>(it->second, live_, takesHints_ ? hints_ : nullptr);
}

}  // namespace orvex_test
