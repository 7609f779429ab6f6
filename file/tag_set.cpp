// Parsing and bookkeeping of the metadata block's tag table.
#include "file/tag_set.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "buffer/limits.h"
#include "decoder/format_constants.h"

namespace Vantor {

namespace {

// Key of the entry that create() puts first in a new table; read() does not ask for it in a file.
constexpr const char* kStartKey = "IMAGE::SOM";
constexpr const char* kEndKey = "IMAGE::EOM";

// The bound equals the key buffer's size, so a stored key and its final zero lie wholly within the
// compared range.
bool sameKey(const char* a, const char* b) { return std::strncmp(a, b, kTagKeyBufferSize) == 0; }

// Reads n bytes; false on a short read.
bool readBytes(std::istream& in, void* to, size_t n) {
    in.read(static_cast<char*>(to), std::streamsize(n));
    // Both tests matter to callers: a stream that was already bad delivers nothing, and a partial
    // read leaves the tail of the buffer unfilled.
    return !in.fail() && size_t(in.gcount()) == n;
}

// Built from single bytes, so the result does not depend on the machine's order: 00 00 01 02 gives
// 258. Widening before the shift keeps a top byte of 128 or more out of the sign bit of an int. On
// failure v keeps its old value.
bool readBE(std::istream& in, uint32_t& v) {
    unsigned char b[4];
    if (!readBytes(in, b, 4)) return false;
    v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    return true;
}

bool readBE(std::istream& in, uint16_t& v) {
    unsigned char b[2];
    if (!readBytes(in, b, 2)) return false;
    v = uint16_t(b[0] << 8 | b[1]);
    return true;
}

// Big-endian values of `size` bytes each, in place, to the machine's order.
void toNativeOrder(std::vector<unsigned char>& bytes, int32_t size) {
    // The size must be positive, since a step of 0 would not advance the loop; readRecord() calls
    // this only for types with a fixed size. With size 2 the bytes 01 02 03 04 become 02 01 04 03.
    if constexpr (std::endian::native == std::endian::big) return;
    for (size_t i = 0; i + size_t(size) <= bytes.size(); i += size_t(size))
        std::reverse(bytes.begin() + std::ptrdiff_t(i), bytes.begin() + std::ptrdiff_t(i + size));
}

// Product of the extents in 64 bits; -1 when one is negative or it overflows.
int64_t extentProduct(int32_t numDims, const int32_t* dims) {
    int64_t p = 1;
    for (int32_t i = 0; i < numDims; ++i) {
        if (dims[i] < 0) return -1;
        // The test divides instead of multiplying, so the overflow is found before it happens. A
        // zero extent skips the division and turns the product into 0.
        if (dims[i] != 0 && p > std::numeric_limits<int64_t>::max() / dims[i]) return -1;
        p *= dims[i];
    }
    return p;
}

// Cells of a record of these dimensions: 1 without dimensions, 0 when an
// extent is negative (the entry then holds no values), else their product
// (-1 when it overflows).
int64_t cellCount(int32_t numDims, const int32_t* dims) {
    if (numDims == 0) return 1;
    // Negative extents are sorted out first, so that a -1 from extentProduct() can only mean
    // overflow here: {3, 4} gives 12 and {3, -1} gives 0.
    for (int32_t i = 0; i < numDims; ++i)
        if (dims[i] < 0) return 0;
    return extentProduct(numDims, dims);
}

// End offset of the stream, or the largest offset when it cannot be told.
int64_t streamEndOf(std::istream& in) {
    // The read position is put back before returning, because read() measures the end first and
    // then parses from where the stream stood.
    const std::istream::pos_type here = in.tellg();
    if (here == std::istream::pos_type(-1)) {
        in.clear();
        return std::numeric_limits<int64_t>::max();
    }
    in.seekg(0, std::ios::end);
    const std::istream::pos_type end = in.tellg();
    // The state is cleared before seeking back, since seekg() does nothing on a stream whose fail
    // bit is set.
    in.clear();
    in.seekg(here);
    if (end == std::istream::pos_type(-1) || in.fail()) {
        in.clear();
        in.seekg(here);
        return std::numeric_limits<int64_t>::max();
    }
    return int64_t(end);
}

int64_t bytesLeft(std::istream& in, int64_t streamEnd) {
    const std::istream::pos_type here = in.tellg();
    if (here == std::istream::pos_type(-1)) return 0;
    // A position past the measured end counts as 0 bytes left, not as a negative number.
    return std::max<int64_t>(0, streamEnd - int64_t(here));
}

}  // namespace

// Bytes per value in the file and in an entry. 0 marks a type without a fixed size: add() and
// readRecord() handle TYPE_ASCII apart, and for the others, TYPE_RATIONAL among them, they keep
// the shape but neither read nor store values.
int32_t tagValueSize(int32_t type) {
    switch (type) {
        case TYPE_BYTE:
        case TYPE_SBYTE: return 1;
        case TYPE_SHORT:
        case TYPE_SSHORT: return 2;
        case TYPE_LONG:
        case TYPE_SLONG:
        case TYPE_FLOAT: return 4;
        case TYPE_DOUBLE: return 8;
        default: return 0;
    }
}

TagSet::TagSet() = default;

int32_t TagSet::create() {
    entries_.clear();
    entries_.resize(kCapacityStep);
    version_ = 1;
    reserved_ = 0;
    count_ = 0;
    // Must be set before add(), which refuses while the state is not 0. This also makes a
    // destroyed set usable again.
    state_ = 0;
    const int32_t one = 1;
    const uint16_t value = 1;
    int32_t r = add(kStartKey, TYPE_SHORT, 1, &one, &value, 1);
    // add() returns the slot index on success, which is turned into a plain status here.
    return r < 0 ? r : MSUCCESS;
}

// A linear search that skips free slots before looking at their key. It needs no state check, as
// destroy() leaves no entries to match.
int32_t TagSet::find(const char* key) const {
    if (!key) return -1;
    for (size_t i = 0; i < entries_.size(); ++i)
        if (!entries_[i].isFree() && sameKey(entries_[i].key.get(), key)) return int32_t(i);
    return -1;
}

int32_t TagSet::add(const char* key, int32_t type, int32_t numDims, const int32_t* dims,
                    const void* values) {
    // -1 says the number of values is not known, so the caller must supply as many as the
    // dimensions multiply to.
    return add(key, type, numDims, dims, values, -1);
}

// Adds an entry or replaces the one with the same key, and returns its slot index. The new entry
// is built completely before the table is touched, so a refusal or a failed copy leaves the old
// entry in place, and the values may even point into the entry being replaced.
int32_t TagSet::add(const char* key, int32_t type, int32_t numDims, const int32_t* dims,
                    const void* values, int64_t valuesGiven) {
    if (state_ != 0) return MMETADATA_NOT_FOUND;
    if (!key || (numDims > 0 && !dims)) return MUNINITIALIZED_POINTER;
    if (numDims < 0 || numDims > kTagMaxRecordDimensions) return MBAD_DIMENSION_COUNT_ADD;

    // A negative extent leaves the entry without values; the element built
    // from it is refused for its shape.
    const int64_t count = cellCount(numDims, dims);
    if (count < 0) return MFAIL;

    const int32_t size = tagValueSize(type);
    const bool copiesValues = size > 0 || type == TYPE_ASCII;
    if (copiesValues && count > 0) {
        if (!values) return MUNINITIALIZED_POINTER;
        // Dimensions {3, 4} need 12 values; 11 are refused, while surplus ones are ignored by the
        // copy below.
        if (valuesGiven >= 0 && valuesGiven < count) return MFAIL;
    }

    TagEntry fresh;
    try {
        // The buffer starts zeroed and strncpy() may fill all but its last byte, so the key is
        // terminated whatever its length.
        fresh.key.reset(new char[kTagKeyBufferSize]());
        std::strncpy(fresh.key.get(), key, kTagKeyBufferSize - 1);
        fresh.type = type;
        fresh.count = count;
        fresh.numDims = numDims;
        for (int32_t i = 0; i < numDims; ++i) fresh.dims[size_t(i)] = dims[i];
        if (size > 0 && count > 0) {
            const auto* from = static_cast<const unsigned char*>(values);
            fresh.values.assign(from, from + count * size);
        } else if (type == TYPE_ASCII && count > 0) {
            const auto* from = static_cast<const char* const*>(values);
            fresh.strings.reserve(size_t(count));
            // A null pointer among the strings is stored as an empty string.
            for (int64_t i = 0; i < count; ++i) fresh.strings.emplace_back(from[i] ? from[i] : "");
        }
    } catch (const std::bad_alloc&) {
        return MALL_TAGS_USED;
    }

    // If this frees a slot, the search below finds one and the table need not grow. Growth, and
    // its possible failure, thus happens only when nothing was removed, so no entry is lost.
    remove(key);
    auto slot = std::find_if(entries_.begin(), entries_.end(),
                             [](const TagEntry& e) { return e.isFree(); });
    // Taken before the resize, which invalidates the iterator. In a full table it equals the old
    // size, the first of the new slots.
    size_t index = size_t(slot - entries_.begin());
    if (slot == entries_.end()) {
        try {
            entries_.resize(entries_.size() + kCapacityStep);
        } catch (const std::bad_alloc&) {
            return MALL_TAGS_USED;
        }
    }
    entries_[index] = std::move(fresh);
    ++count_;
    return int32_t(index);
}

// Frees the slot in place and returns its index. The other entries do not move, so indexes handed
// out earlier stay valid.
int32_t TagSet::remove(const char* key) {
    if (state_ != 0) return MMETADATA_NOT_FOUND;
    if (!key) return MUNINITIALIZED_POINTER;
    int32_t index = find(key);
    if (index < 0) return MTAG_NOT_FOUND;
    entries_[size_t(index)] = TagEntry();
    --count_;
    return index;
}

// The caller's dims array needs room for kTagMaxRecordDimensions extents, the most add() accepts;
// no size is passed to check it. A result of 0 is an entry without dimensions.
int32_t TagSet::dimensions(const char* key, int32_t* numDims, int32_t* dims) const {
    if (state_ != 0) return MMETADATA_NOT_FOUND;
    if (!key || !numDims || !dims) return MUNINITIALIZED_POINTER;
    int32_t index = find(key);
    if (index < 0) return MTAG_NOT_FOUND;
    const TagEntry& e = entries_[size_t(index)];
    *numDims = e.numDims;
    for (int32_t i = 0; i < e.numDims; ++i) dims[i] = e.dims[size_t(i)];
    return e.numDims;
}

// Adds the block's records to what the table already holds, a later record replacing an earlier
// one with the same key. When a record fails, those before it stay in the table.
int32_t TagSet::read(std::istream& in) {
    if (state_ != 0) return MMETADATA_NOT_FOUND;
    const int64_t streamEnd = streamEndOf(in);

    unsigned char marker[2];
    if (!readBytes(in, marker, 1) || marker[0] != format::kMarker) return MFAIL;
    if (!readBytes(in, marker + 1, 1)) return MFAIL;
    // A valid marker of another kind is reported apart from a broken stream; two bytes have been
    // consumed by then.
    if (marker[1] != format::kMetadataBlockMarker) return MMETADATA_NOT_FOUND;
    uint16_t version = 0, reserved = 0;
    if (!readBE(in, version) || !readBE(in, reserved)) return MFAIL;
    if (version > 1) return MVERSION_INCOMPATIBLE;
    version_ = version;
    reserved_ = reserved;

    // Every record takes at least 17 bytes, so the loop ends with the stream.
    for (bool end = false; !end;) {
        int32_t r = readRecord(in, streamEnd, end);
        if (r != MSUCCESS) return r;
    }
    return MSUCCESS;
}

// A record is a 4-byte length, the zero-terminated key, then type, count and number of dimensions
// at 4 bytes each, the extents and the values. The length is only stepped over: the key's zero and
// the counts decide where the record ends.
int32_t TagSet::readRecord(std::istream& in, int64_t streamEnd, bool& endOfMetadata) {
    uint32_t length = 0;
    if (!readBE(in, length)) return MFAIL;

    // The key goes into a buffer of 100 bytes; a longer key is refused before
    // it could be written past the buffer.
    char key[kTagKeyBufferSize];
    int32_t n = 0;
    for (;;) {
        int c = in.get();
        if (c == std::char_traits<char>::eof()) return MFAIL;
        // A key of 99 characters still fits, with its zero in the last byte.
        if (n == kTagKeyBufferSize - 1 && c != 0) return MFAIL;
        key[n++] = char(c);
        if (c == 0) break;
    }

    uint32_t type = 0, count = 0, numDims = 0;
    if (!readBE(in, type) || !readBE(in, count) || !readBE(in, numDims)) return MFAIL;
    // The cast turns numbers from 2^31 up negative, so they are refused before the loop fills
    // dims.
    if (int32_t(numDims) < 0 || int32_t(numDims) > kTagMaxRecordDimensions)
        return MBAD_DIMENSION_COUNT_READ;
    int32_t dims[kTagMaxRecordDimensions] = {};
    for (uint32_t i = 0; i < numDims; ++i) {
        uint32_t d = 0;
        if (!readBE(in, d)) return MFAIL;
        dims[i] = int32_t(d);
    }

    const int32_t valueType = int32_t(type);
    const int64_t values = int32_t(count);
    if (values < 0) return MFAIL;
    const int32_t size = tagValueSize(valueType);
    const bool readsValues = size > 0 || valueType == TYPE_ASCII;
    // Measured after the extents, so only bytes that can still hold values are counted.
    const int64_t left = bytesLeft(in, streamEnd);
    const int64_t maxValues = decodeLimits().maxMetadataValues;

    // Every value takes at least one byte of the file: neither the values
    // nor the cells they fill may outnumber the bytes that are left.
    const int64_t cells = cellCount(int32_t(numDims), dims);
    // The floor of 1 lets a record without dimensions, which counts as one cell, stand at the very
    // end of the file with 0 bytes left.
    if (cells < 0 || cells > maxValues || cells > std::max<int64_t>(left, 1)) return MFAIL;
    if (readsValues) {
        // Checked before anything is allocated, so a false count cannot demand huge memory: 10
        // doubles need 80 bytes. A string counts as at least one byte, its final zero. The product
        // cannot overflow, as the count fits 31 bits and the size is at most 8.
        if (values > maxValues || values * std::max(size, 1) > left) return MFAIL;
        if (values < cells) return MFAIL;  // fewer values than the dimensions promise
    }

    try {
        if (size > 0) {
            std::vector<unsigned char> bytes(size_t(values) * size_t(size));
            // All values are read even if the dimensions use fewer, so the stream stops at the
            // next record: with 6 values for {2, 2}, add() keeps the first 4.
            if (!bytes.empty() && !readBytes(in, bytes.data(), bytes.size())) return MFAIL;
            toNativeOrder(bytes, size);
            int32_t r = add(key, valueType, int32_t(numDims), dims, bytes.data(), values);
            if (r < 0) return r;
        } else if (valueType == TYPE_ASCII) {
            std::vector<std::string> strings;
            strings.reserve(size_t(values));
            for (int64_t i = 0; i < values; ++i) {
                std::string s;
                for (;;) {
                    int c = in.get();
                    if (c == std::char_traits<char>::eof()) return MFAIL;
                    if (c == 0) break;
                    s.push_back(char(c));
                }
                strings.push_back(std::move(s));
            }
            // These pointers refer into strings, which must stay unchanged until add() has copied
            // the text.
            std::vector<const char*> texts;
            texts.reserve(strings.size());
            for (const std::string& s : strings) texts.push_back(s.c_str());
            int32_t r = add(key, valueType, int32_t(numDims), dims, texts.data(), values);
            if (r < 0) return r;
        } else {
            int32_t r = add(key, valueType, int32_t(numDims), dims, nullptr, 0);
            if (r < 0) return r;
        }
    } catch (const std::bad_alloc&) {
        return MALL_TAGS_USED;
    }
    // Set only after add() has succeeded, so the closing record is itself an entry of the table.
    endOfMetadata = sameKey(key, kEndKey);
    return MSUCCESS;
}

int32_t TagSet::destroy() {
    if (state_ != 0) return MMETADATA_NOT_FOUND;
    entries_.clear();
    entries_.shrink_to_fit();
    count_ = 0;
    // From here on add(), remove(), dimensions(), read() and a second destroy() are refused until
    // create() is called.
    state_ = -1;
    return MSUCCESS;
}

std::string TagSet::statusName(int32_t code) {
    switch (code) {
        case MSUCCESS: return "MSUCCESS";
        case MFAIL: return "MFAIL (and/or MTAG_NOT_FOUND)";
        case MTAG_EXISTS: return "MTAG_EXISTS";
        case MALL_TAGS_USED: return "MALL_TAGS_USED";
        case MMETADATA_NOT_FOUND: return "MMETADATA_NOT_FOUND";
        case MVERSION_INCOMPATIBLE: return "MVERSION_INCOMPATIBLE";
        case MUNINITIALIZED_POINTER: return "MUNINITIALIZED_POINTER";
        // Results of add() and remove() may be slot indexes instead of codes, hence the wording
        // for numbers that match no code.
        default: return "Tag # " + std::to_string(code);
    }
}

const char* TagSet::typeName(int32_t type) {
    switch (type) {
        case TYPE_BYTE: return "TYPE_BYTE";
        case TYPE_SHORT: return "TYPE_SHORT";
        case TYPE_LONG: return "TYPE_LONG";
        case TYPE_RATIONAL: return "TYPE_RATIONAL";
        case TYPE_ASCII: return "TYPE_ASCII";
        case TYPE_FLOAT: return "TYPE_FLOAT";
        case TYPE_DOUBLE: return "TYPE_DOUBLE";
        case TYPE_SBYTE: return "TYPE_SBYTE";
        case TYPE_SSHORT: return "TYPE_SSHORT";
        case TYPE_SLONG: return "TYPE_SLONG";
        case TYPE_UNKNOWN: return "TYPE_UNKNOWN";
        default: return "Error: tag_type unknown.";
    }
}

// The names describe the cells' C types, but the stored width comes from tagValueSize(): TYPE_LONG
// takes 4 bytes even where the machine's long has 8.
const char* TagSet::cellTypeName(int32_t type) {
    switch (type) {
        case TYPE_BYTE: return "unsigned char";
        case TYPE_SHORT: return "unsigned short";
        case TYPE_LONG: return "unsigned long";
        case TYPE_ASCII: return "ascii string";
        case TYPE_FLOAT: return "float";
        case TYPE_DOUBLE: return "double";
        case TYPE_SBYTE: return "signed char";
        case TYPE_SSHORT: return "signed short";
        case TYPE_SLONG: return "signed long";
        default: return "Unknown";
    }
}

}  // namespace Vantor
