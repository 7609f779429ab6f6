// A small JSON writer for the tool's machine-readable output: proper string
// escaping, numbers that read back exactly, null for values JSON cannot hold.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace orvex::tool {

// The text as a JSON string literal, quotes included. Bytes that are not
// valid UTF-8 are written as \u00XX of the byte so the output stays valid.
std::string jsonString(const std::string& text);
// Shortest decimal form that reads back to the same double; null when not finite.
std::string jsonNumber(double value);
std::string jsonNumber(int64_t value);
std::string jsonNumber(uint64_t value);

// Writes objects and arrays with two-space indentation.
class JsonWriter {
public:
    explicit JsonWriter(std::ostream& out) : out_(out) {}

    void beginObject();
    void endObject();
    void beginArray();
    // An array written on one line ("[1, 2, 3]"), for short lists of scalars.
    void beginInlineArray();
    void endArray();
    // The key of the next value inside an object.
    void key(const std::string& name);
    // A value already in JSON form (from jsonString, jsonNumber, "true", "null"...).
    void raw(const std::string& json);
    void value(const std::string& text) { raw(jsonString(text)); }
    void value(const char* text) { raw(jsonString(text)); }
    void value(double v) { raw(jsonNumber(v)); }
    void value(int32_t v) { raw(jsonNumber(int64_t(v))); }
    void value(int64_t v) { raw(jsonNumber(v)); }
    void value(uint32_t v) { raw(jsonNumber(uint64_t(v))); }
    void value(bool v) { raw(v ? "true" : "false"); }
    void null() { raw("null"); }
    // Finishes the document with a line end.
    void finish();

private:
    void beforeValue();
    void newline();

    struct Level {
        bool array;
        bool empty;
        bool inlined = false;
    };
    std::ostream& out_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
};

}  // namespace orvex::tool
