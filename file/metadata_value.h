// MetadataValue: one typed cell of a metadata element.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "file/tag_set.h"

namespace Vantor {

// Message of every metadata read that finds a cell of an unexpected type.
extern const char* const kBadCastMessage;

class MetadataValue {
public:
    // A fresh cell: TYPE_UNKNOWN, numeric value 0, empty string.
    MetadataValue() = default;

    // A cell of a fixed-size tag type from the value's bytes in native order
    // (tagValueSize(type) bytes). Other types leave the cell without value.
    static MetadataValue fromBytes(int32_t type, const void* bytes);
    static MetadataValue fromString(const std::string& text);

    int32_t type() const { return type_; }

    // Types 1, 2, 3, 8, 9, 10 converted, type 6 itself; otherwise "bad cast in metadata".
    float asFloat() const;
    // Type 1 only; otherwise "bad cast in metadata".
    uint8_t asUInt8() const;
    // Type 7 itself, otherwise asFloat(): the value of a cell wherever a
    // georeferencing number is read.
    double asDouble() const;

    // The stored value of exactly this type; any other type raises "bad cast in metadata".
    uint8_t uint8Value() const { return get<uint8_t>(TYPE_BYTE); }
    uint16_t uint16Value() const { return get<uint16_t>(TYPE_SHORT); }
    uint32_t uint32Value() const { return get<uint32_t>(TYPE_LONG); }
    int8_t int8Value() const { return get<int8_t>(TYPE_SBYTE); }
    int16_t int16Value() const { return get<int16_t>(TYPE_SSHORT); }
    int32_t int32Value() const { return get<int32_t>(TYPE_SLONG); }
    float floatValue() const { return get<float>(TYPE_FLOAT); }
    double doubleValue() const { return get<double>(TYPE_DOUBLE); }
    // The string of a type 5 cell ("" for any other cell).
    const std::string& stringValue() const { return text_; }

private:
    [[noreturn]] static void badCast();
    template <typename T>
    T raw() const {
        static_assert(sizeof(T) <= sizeof(bits_));
        T value;
        std::memcpy(&value, bits_, sizeof(T));
        return value;
    }
    template <typename T>
    T get(int32_t expected) const {
        if (type_ != expected) badCast();
        return raw<T>();
    }

    int32_t type_ = TYPE_UNKNOWN;
    unsigned char bits_[8] = {};
    std::string text_;
};

}  // namespace Vantor
