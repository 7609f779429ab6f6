// Serialising metadata records into the format's metadata block.
#include "encoder/metadata_writer.h"

#include <algorithm>
#include <bit>

#include "buffer/exception.h"
#include "decoder/format_constants.h"

namespace Vantor {

namespace {
// Collects metadata records in memory and serialises them, in insertion order, into one block
// framed by marker bytes and a start and end record. Strings are encoded first and then pass
// through put, which validates a record and replaces an earlier one of the same key; appendRaw
// does neither. The block is built afresh on each request, so records can still change between
// writes.
constexpr const char* kStartKey = "IMAGE::SOM";
constexpr const char* kEndKey = "IMAGE::EOM";

void appendRecord(std::vector<unsigned char>& out, const MetadataRecord& r) {
    auto be32 = [&out](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
    };
    // The length covers the key, three 32-bit fields and the dimensions, but not itself, the key's
    // zero byte or the values: a 10-character key with one dimension gives 10 + 12 + 4 = 26.
    be32(uint32_t(r.key.size() + 12 + 4 * r.dims.size()));
    out.insert(out.end(), r.key.begin(), r.key.end());
    out.push_back(0);
    be32(uint32_t(r.type));
    be32(r.count);
    be32(uint32_t(r.dims.size()));
    for (int32_t d : r.dims) be32(uint32_t(d));
    // Values are copied as they are, so they must already be big-endian.
    out.insert(out.end(), r.encoded.begin(), r.encoded.end());
}

// One 16-bit value of 1, its two bytes already in file order.
MetadataRecord markerRecord(const char* key) {
    return MetadataRecord{key, TYPE_SHORT, 1, {1}, {0, 1}};
}
}  // namespace

void MetadataWriter::appendBE(std::vector<unsigned char>& out, uint64_t v, int bytes) {
    // Keeps only the low `bytes` bytes of v; higher bits are dropped.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

void MetadataWriter::appendValue(std::vector<unsigned char>& out, float v) {
    appendBE(out, std::bit_cast<uint32_t>(v), 4);
}

void MetadataWriter::appendValue(std::vector<unsigned char>& out, double v) {
    appendBE(out, std::bit_cast<uint64_t>(v), 8);
}

MetadataWriter& MetadataWriter::addStrings(const std::string& key,
                                           const std::vector<std::string>& values,
                                           const std::vector<int32_t>& dims) {
    std::vector<unsigned char> bytes;
    for (const std::string& s : values) {
        // Zero bytes separate the strings, so one inside a string would break the count: "ab" and
        // "c" give 5 bytes but a count of 2.
        if (s.find('\0') != std::string::npos)
            throw InvalidArgumentException("metadata string of " + key + " holds a zero byte");
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
    }
    return put(key, TYPE_ASCII, values.size(), dims, std::move(bytes));
}

MetadataWriter& MetadataWriter::put(const std::string& key, int32_t type, size_t count,
                                    const std::vector<int32_t>& dims,
                                    std::vector<unsigned char> encoded) {
    // Strictly below the buffer size, which leaves room for the terminating zero.
    if (key.empty() || key.size() >= size_t(kTagKeyBufferSize) ||
        key.find('\0') != std::string::npos)
        throw InvalidArgumentException("metadata key must have 1 to 99 characters and no zero byte");
    if (key == kStartKey || key == kEndKey)
        throw InvalidArgumentException("metadata key " + key + " is written by the block itself");
    if (dims.size() > size_t(kTagMaxRecordDimensions))
        throw InvalidArgumentException("metadata record " + key + " has more than two dimensions");
    // Starting at 1 lets a record without dimensions hold exactly one value, while a zero
    // dimension demands a count of 0.
    int64_t product = 1;
    for (int32_t d : dims) {
        if (d < 0) throw InvalidArgumentException("metadata record " + key + " has a negative dimension");
        product *= d;
    }
    if (product != int64_t(count) || count > 0xFFFFFFFFu)
        throw InvalidArgumentException("metadata record " + key +
                                       ": the value count differs from the product of its dimensions");
    MetadataRecord record{key, type, uint32_t(count), dims, std::move(encoded)};
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const MetadataRecord& r) { return r.key == key; });
    // Replacing in place keeps the record's position in the block; only the first match is
    // replaced.
    if (it != records_.end())
        *it = std::move(record);
    else
        records_.push_back(std::move(record));
    return *this;
}

// Skips put's checks, so duplicate keys are possible and the caller answers for a consistent
// count, dimensions and encoding.
MetadataWriter& MetadataWriter::appendRaw(MetadataRecord record) {
    records_.push_back(std::move(record));
    return *this;
}

bool MetadataWriter::remove(const std::string& key) {
    auto end = std::remove_if(records_.begin(), records_.end(),
                              [&](const MetadataRecord& r) { return r.key == key; });
    // Must be tested before erase, which invalidates `end`. Every record with the key goes,
    // duplicates included.
    bool found = end != records_.end();
    records_.erase(end, records_.end());
    return found;
}

bool MetadataWriter::contains(const std::string& key) const {
    return std::any_of(records_.begin(), records_.end(),
                       [&](const MetadataRecord& r) { return r.key == key; });
}

std::vector<unsigned char> MetadataWriter::bytes() const {
    std::vector<unsigned char> out = {format::kMarker, format::kMetadataBlockMarker};
    appendBE(out, version_, 2);
    appendBE(out, 0, 2);  // reserved
    // Written even when there are no records, so an empty block still has both framing records.
    appendRecord(out, markerRecord(kStartKey));
    for (const MetadataRecord& r : records_) appendRecord(out, r);
    appendRecord(out, markerRecord(kEndKey));
    out.push_back(format::kMarker);
    out.push_back(format::kMetadataEndMarker);
    return out;
}

void MetadataWriter::write(std::ostream& out) const {
    const std::vector<unsigned char> b = bytes();
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

}  // namespace Vantor
