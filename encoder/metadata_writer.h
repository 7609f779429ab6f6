// MetadataWriter: collects typed metadata records and serialises them as a
// metadata block ("IMAGE::SOM" first, "IMAGE::EOM" last, then 0xFF 0xD2).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "file/tag_set.h"

namespace Vantor {

// Tag type code of a C++ value type.
template <typename T>
constexpr int32_t tagTypeOf() {
    if constexpr (std::is_same_v<T, uint8_t>) return TYPE_BYTE;
    else if constexpr (std::is_same_v<T, uint16_t>) return TYPE_SHORT;
    else if constexpr (std::is_same_v<T, uint32_t>) return TYPE_LONG;
    else if constexpr (std::is_same_v<T, float>) return TYPE_FLOAT;
    else if constexpr (std::is_same_v<T, double>) return TYPE_DOUBLE;
    else if constexpr (std::is_same_v<T, int8_t>) return TYPE_SBYTE;
    else if constexpr (std::is_same_v<T, int16_t>) return TYPE_SSHORT;
    else if constexpr (std::is_same_v<T, int32_t>) return TYPE_SLONG;
    else static_assert(!sizeof(T), "no tag type for this value type");
}

struct MetadataRecord {
    std::string key;
    int32_t type = TYPE_UNKNOWN;
    uint32_t count = 0;           // the record's count field
    std::vector<int32_t> dims;    // 0, 1 or 2 extents (more only through appendRaw)
    std::vector<unsigned char> encoded;  // the values as stored: big-endian, strings zero-terminated
};

class MetadataWriter {
public:
    static constexpr uint16_t kBlockVersion = 1;

    // Typed records. Without dims the record has one dimension of
    // values.size(); an explicit empty dims stores none. The value count must
    // equal the product of the dimensions. A key that exists already is
    // replaced in place. Keys of more than 99 characters, with a zero byte,
    // or the reserved start and end keys raise InvalidArgumentException.
    template <typename T>
    MetadataWriter& add(const std::string& key, const std::vector<T>& values) {
        return add(key, values, {int32_t(values.size())});
    }
    template <typename T>
    MetadataWriter& add(const std::string& key, const std::vector<T>& values,
                        const std::vector<int32_t>& dims) {
        std::vector<unsigned char> bytes;
        for (const T& v : values) appendValue(bytes, v);
        return put(key, tagTypeOf<T>(), values.size(), dims, std::move(bytes));
    }
    // One value, dimensions [1].
    template <typename T>
    MetadataWriter& addValue(const std::string& key, T value) {
        return add(key, std::vector<T>{value});
    }
    MetadataWriter& addStrings(const std::string& key, const std::vector<std::string>& values,
                               const std::vector<int32_t>& dims);
    MetadataWriter& addStrings(const std::string& key, const std::vector<std::string>& values) {
        return addStrings(key, values, {int32_t(values.size())});
    }
    // One string, dimensions [1].
    MetadataWriter& addString(const std::string& key, const std::string& value) {
        return addStrings(key, {value});
    }

    // A record exactly as given, unchecked and appended even when the key
    // exists: for damaged fixtures and types the typed calls do not cover.
    MetadataWriter& appendRaw(MetadataRecord record);

    bool remove(const std::string& key);
    bool contains(const std::string& key) const;
    const std::vector<MetadataRecord>& records() const { return records_; }

    // Block version field (1 by default; readers refuse anything above 1).
    void setVersion(uint16_t version) { version_ = version; }

    // The whole block.
    std::vector<unsigned char> bytes() const;
    void write(std::ostream& out) const;
    size_t size() const { return bytes().size(); }

private:
    static void appendValue(std::vector<unsigned char>& out, uint8_t v) { out.push_back(v); }
    static void appendValue(std::vector<unsigned char>& out, int8_t v) { out.push_back(uint8_t(v)); }
    static void appendValue(std::vector<unsigned char>& out, uint16_t v) { appendBE(out, v, 2); }
    static void appendValue(std::vector<unsigned char>& out, int16_t v) { appendBE(out, uint16_t(v), 2); }
    static void appendValue(std::vector<unsigned char>& out, uint32_t v) { appendBE(out, v, 4); }
    static void appendValue(std::vector<unsigned char>& out, int32_t v) { appendBE(out, uint32_t(v), 4); }
    static void appendValue(std::vector<unsigned char>& out, float v);
    static void appendValue(std::vector<unsigned char>& out, double v);
    static void appendBE(std::vector<unsigned char>& out, uint64_t v, int bytes);

    MetadataWriter& put(const std::string& key, int32_t type, size_t count,
                        const std::vector<int32_t>& dims, std::vector<unsigned char> encoded);

    std::vector<MetadataRecord> records_;
    uint16_t version_ = kBlockVersion;
};

}  // namespace Vantor
