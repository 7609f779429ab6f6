// Typed access to one metadata cell.
#include "file/metadata_value.h"

#include <cstring>

#include "buffer/exception.h"

namespace Vantor {

const char* const kBadCastMessage = "bad cast in metadata";

MetadataValue MetadataValue::fromBytes(int32_t type, const void* bytes) {
    MetadataValue v;
    const int32_t size = tagValueSize(type);
    // The type is stored only together with the bits, so null bytes or a type without a fixed size
    // give a cell that stays TYPE_UNKNOWN and that the exact-type getters reject. A fixed size
    // must not exceed the 8 bytes of bits_.
    if (size > 0 && bytes) {
        v.type_ = type;
        std::memcpy(v.bits_, bytes, size_t(size));
    }
    return v;
}

MetadataValue MetadataValue::fromString(const std::string& text) {
    MetadataValue v;
    v.type_ = TYPE_ASCII;
    v.text_ = text;
    return v;
}

void MetadataValue::badCast() { throw Exception(kBadCastMessage); }

float MetadataValue::asFloat() const {
    switch (type_) {
        case TYPE_BYTE: return float(raw<uint8_t>());
        case TYPE_SHORT: return float(raw<uint16_t>());
        case TYPE_LONG: return float(raw<uint32_t>());
        case TYPE_SBYTE: return float(raw<int8_t>());
        case TYPE_SSHORT: return float(raw<int16_t>());
        case TYPE_SLONG: return float(raw<int32_t>());
        case TYPE_FLOAT: return raw<float>();
        default: badCast();
    }
}

uint8_t MetadataValue::asUInt8() const { return get<uint8_t>(TYPE_BYTE); }

// Only TYPE_DOUBLE keeps double precision. Integers pass through float, which is exact up to
// 16777216, so a TYPE_LONG of 16777217 reads as 16777216.
double MetadataValue::asDouble() const {
    return type_ == TYPE_DOUBLE ? raw<double>() : double(asFloat());
}

}  // namespace Vantor
