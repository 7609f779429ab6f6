// TagSet: the parsed form of a metadata block, a growable table of typed,
// dimensioned entries, with its status codes and diagnostic names.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace Vantor {

// Tag type codes as stored in a record.
enum TagType : int32_t {
    TYPE_BYTE = 1,
    TYPE_SHORT = 2,
    TYPE_LONG = 3,
    TYPE_RATIONAL = 4,  // not supported: no values are read or stored
    TYPE_ASCII = 5,
    TYPE_FLOAT = 6,
    TYPE_DOUBLE = 7,
    TYPE_SBYTE = 8,
    TYPE_SSHORT = 9,
    TYPE_SLONG = 10,
    TYPE_UNKNOWN = 11,  // a deleted or empty entry, or a cell that received no value
};

// Status codes of the tag set.
enum TagStatus : int32_t {
    MSUCCESS = 0,
    MFAIL = -1,  // also: tag not found
    MTAG_NOT_FOUND = -1,
    MTAG_EXISTS = -2,
    MALL_TAGS_USED = -3,
    MMETADATA_NOT_FOUND = -4,
    MVERSION_INCOMPATIBLE = -5,
    MUNINITIALIZED_POINTER = -6,
    MBAD_DIMENSION_COUNT_ADD = -7,
    MBAD_DIMENSION_COUNT_READ = -8,
};

// Bytes of one encoded value of a fixed-size type; 0 for strings, rationals
// and unrecognised codes.
int32_t tagValueSize(int32_t type);

// Keys are held in buffers of this size: at most 99 characters and a zero.
constexpr int32_t kTagKeyBufferSize = 100;
constexpr int32_t kTagMaxDimensions = 10;
// The dimension counts a record may carry.
constexpr int32_t kTagMaxRecordDimensions = 2;

struct TagEntry {
    std::unique_ptr<char[]> key;  // kTagKeyBufferSize bytes; null when the entry is free
    int32_t type = TYPE_UNKNOWN;
    int64_t count = 0;  // product of the dimensions, 1 without dimensions
    std::array<int32_t, kTagMaxDimensions> dims{};
    int32_t numDims = 0;
    std::vector<unsigned char> values;  // count * tagValueSize(type) bytes, native order
    std::vector<std::string> strings;   // TYPE_ASCII only: count strings

    bool isFree() const { return !key; }
    const char* keyText() const { return key ? key.get() : ""; }
};

class TagSet {
public:
    static constexpr int32_t kCapacityStep = 100;

    // An uncreated set: every operation but create() reports MMETADATA_NOT_FOUND.
    TagSet();
    TagSet(const TagSet&) = delete;
    TagSet& operator=(const TagSet&) = delete;
    ~TagSet() = default;

    // Version 1, no entries, capacity 100; then adds "IMAGE::SOM" (short, [1], 1).
    int32_t create();

    // Adds a record; returns the index of the entry used or a negative status.
    // `values` holds `valuesGiven` values in native order (fixed-size types) or
    // `valuesGiven` zero-terminated strings as `const char* const*` (TYPE_ASCII).
    // The entry holds the product of the dimensions; fewer given values than
    // that is refused with MFAIL rather than read past the caller's array.
    int32_t add(const char* key, int32_t type, int32_t numDims, const int32_t* dims,
                const void* values, int64_t valuesGiven);
    // The same with as many values as the dimensions call for.
    int32_t add(const char* key, int32_t type, int32_t numDims, const int32_t* dims,
                const void* values);

    // Frees the entry of key; returns its index or MTAG_NOT_FOUND.
    int32_t remove(const char* key);

    // Dimension count and extents of key (dims receives up to 10 values);
    // returns the dimension count or MTAG_NOT_FOUND.
    int32_t dimensions(const char* key, int32_t* numDims, int32_t* dims) const;

    // Parses one metadata block from the stream's current position. Counts are
    // checked against the bytes left in the stream before anything is sized
    // by them.
    int32_t read(std::istream& in);

    // Frees every entry; the set is unusable afterwards.
    int32_t destroy();

    static std::string statusName(int32_t code);
    static const char* typeName(int32_t type);
    // The C type a value of the tag type is read into ("Unknown" for others).
    static const char* cellTypeName(int32_t type);

    int32_t version() const { return version_; }
    int32_t reserved() const { return reserved_; }
    int32_t count() const { return count_; }
    int32_t capacity() const { return static_cast<int32_t>(entries_.size()); }
    int32_t state() const { return state_; }
    const TagEntry& entry(int32_t index) const { return entries_.at(size_t(index)); }
    // Index of the occupied entry with key, or -1.
    int32_t find(const char* key) const;

private:
    int32_t readRecord(std::istream& in, int64_t streamEnd, bool& endOfMetadata);

    uint16_t version_ = 1;
    uint16_t reserved_ = 0;
    int32_t count_ = 0;
    int32_t state_ = -1;
    std::vector<TagEntry> entries_;
};

}  // namespace Vantor
