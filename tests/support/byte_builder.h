// ByteBuilder: assembles exact byte sequences (well-formed or damaged) for
// fixtures; MemoryStreamSource serves such bytes to a FileSpecification and
// counts the streams still open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file/file_specification.h"

namespace orvex_test {

class ByteBuilder {
public:
    ByteBuilder() = default;
    explicit ByteBuilder(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    ByteBuilder& u8(uint8_t v);
    ByteBuilder& bytes(std::initializer_list<uint8_t> v);
    ByteBuilder& bytes(const std::vector<uint8_t>& v);
    ByteBuilder& bytes(const void* data, size_t n);
    ByteBuilder& fill(size_t n, uint8_t v = 0);
    ByteBuilder& be16(uint16_t v);
    ByteBuilder& be32(uint32_t v);
    ByteBuilder& be64(uint64_t v);
    ByteBuilder& beFloat(float v);
    ByteBuilder& beDouble(double v);
    // The characters without a terminator; cstr adds the zero byte.
    ByteBuilder& str(const std::string& s);
    ByteBuilder& cstr(const std::string& s);

    // Overwrites bytes at an existing offset (throws std::out_of_range past the end).
    ByteBuilder& patch8(size_t offset, uint8_t v);
    ByteBuilder& patchBE16(size_t offset, uint16_t v);
    ByteBuilder& patchBE32(size_t offset, uint32_t v);
    ByteBuilder& patch(size_t offset, const std::vector<uint8_t>& v);
    ByteBuilder& truncate(size_t size);

    size_t size() const { return bytes_.size(); }
    const std::vector<uint8_t>& data() const { return bytes_; }
    std::string str() const { return std::string(bytes_.begin(), bytes_.end()); }

    // Writes the bytes to path (created or replaced) and returns the path as
    // text. Tests pass a path inside their scratchDir().
    std::string writeTo(const std::filesystem::path& path) const;

private:
    std::vector<uint8_t> bytes_;
};

// Files held in memory, keyed by path. Every stream it hands out is counted
// while it lives, so tests can prove that a failed read left nothing open.
class MemoryStreamSource : public Vantor::StreamSource {
public:
    void put(const std::string& path, std::vector<uint8_t> bytes);
    std::unique_ptr<std::istream> open(const std::string& path,
                                       std::ios::openmode mode) const override;
    int openStreams() const { return *live_; }
    int opened() const { return *opened_; }
    // Streams opened from now on take read-ahead hints (and count them), as
    // those on the operating system's files do.
    void takeHints(bool on) { takesHints_ = on; }
    int hints() const { return *hints_; }

private:
    std::map<std::string, std::shared_ptr<const std::string>> files_;
    std::shared_ptr<int> live_ = std::make_shared<int>(0);
    std::shared_ptr<int> opened_ = std::make_shared<int>(0);
    std::shared_ptr<int> hints_ = std::make_shared<int>(0);
    bool takesHints_ = false;
};

}  // namespace orvex_test
