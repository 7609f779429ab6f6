// JSON string escaping, exact number formatting and the indenting writer.
#include "tools/decode_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace orvex::tool {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8Length(const std::string& s, size_t i) {
    // The conversion to unsigned matters where char is signed: bytes from 0x80 up would otherwise
    // be negative and fail the shifts and comparisons below.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    // The leading bits give the length: 0xC3 shifted right by 5 is 6, so two bytes. A continuation
    // byte or anything from 0xF8 up fits no pattern and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    if (n == 2 && c < 0xC2) return 0;                         // overlong
    if (n == 3 && c == 0xE0 && byte(i + 1) < 0xA0) return 0;  // overlong
    if (n == 3 && c == 0xED && byte(i + 1) >= 0xA0) return 0; // surrogate
    if (n == 4 && c == 0xF0 && byte(i + 1) < 0x90) return 0;  // overlong
    // Code points end at U+10FFFF, which is F4 8F BF BF, so F4 90 and above are refused.
    if (n == 4 && (c > 0xF4 || (c == 0xF4 && byte(i + 1) >= 0x90))) return 0;
    return n;
}

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    char buf[8];
    // The loop has no increment of its own; each branch advances i by what it consumed, one byte
    // or a whole UTF-8 sequence.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
            continue;
        }
        const size_t n = utf8Length(text, i);
        if (n == 0) {
            // Not UTF-8: keep the byte's value as a Latin-1 code point.
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            // Just one byte is consumed, so decoding picks up again at the next one and a valid
            // character after a stray byte survives.
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    out += '"';
    return out;
}

std::string jsonNumber(double value) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    // Without a precision argument to_chars gives the shortest text that reads back exactly. That
    // is far below 64 characters for a double, so the call cannot run out of room.
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

std::string jsonNumber(int64_t value) { return std::to_string(value); }
std::string jsonNumber(uint64_t value) { return std::to_string(value); }

void JsonWriter::newline() {
    out_ << '\n';
    for (size_t i = 0; i < levels_.size(); ++i) out_ << "  ";
}

// Runs before anything is written at the current level and places the separator. After a key it
// writes nothing, since the value belongs on the key's line; otherwise it adds a comma unless this
// is the level's first entry, then a line break unless the array is inline.
void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!levels_.empty()) {
        Level& level = levels_.back();
        if (!level.empty) out_ << (level.inlined ? ", " : ",");
        level.empty = false;
        if (!level.inlined) newline();
    }
}

void JsonWriter::beginObject() {
    // Must come before the push: the comma and the indentation belong to the enclosing level, not
    // to the new one.
    beforeValue();
    out_ << '{';
    levels_.push_back({false, true});
}

void JsonWriter::endObject() {
    const bool empty = levels_.back().empty;
    // Popped before the line break so that the closing brace is indented like the line that opened
    // it. An empty object stays "{}".
    levels_.pop_back();
    if (!empty) newline();
    out_ << '}';
}

void JsonWriter::beginArray() {
    beforeValue();
    out_ << '[';
    levels_.push_back({true, true});
}

void JsonWriter::beginInlineArray() {
    beforeValue();
    out_ << '[';
    levels_.push_back({true, true, true});
}

void JsonWriter::endArray() {
    // Taken as a copy because pop_back destroys the element that a reference would point to.
    const Level level = levels_.back();
    levels_.pop_back();
    if (!level.empty && !level.inlined) newline();
    out_ << ']';
}

void JsonWriter::key(const std::string& name) {
    beforeValue();
    out_ << jsonString(name) << ": ";
    afterKey_ = true;
}

void JsonWriter::raw(const std::string& json) {
    beforeValue();
    out_ << json;
}

void JsonWriter::finish() { out_ << '\n'; }

}  // namespace orvex::tool
