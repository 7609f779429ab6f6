// The exception family of the decompression library and its numeric status codes.
#pragma once

#include <cstdint>
#include <string>

namespace Vantor {

// Status codes: bits 24..27 select the group, bits 0..15 the message index.
// Only group 2, the general status table, holds messages.
enum StatusCode : int32_t {
    kStatusSuccess = 0x02000000,
    kStatusFailure = 0x02000001,
    kStatusOutOfMemory = 0x02000002,
    kStatusNullPointer = 0x02000003,
    kStatusInvalidArgument = 0x02000004,
    kStatusInterrupt = 0x02000005,
    kStatusInvalidProtocol = 0x02000006,
    kStatusUnknownColorspace = 0x02000007,
};

// Codes with which the host layer reports its own failures through the host's
// ImageException.
constexpr int kHostErrorCannotOpen = 1004;         // image file cannot be opened for reading
constexpr int kHostErrorPaletteIncomplete = 1009;  // device palette returned fewer entries
constexpr int kHostErrorViewSetup = 1011;          // navigator cannot set up the view

// Message text of a status code, or nullptr when the code has none. The texts are
// static and live for the whole run.
const char* statusMessage(int32_t code);

class Exception {
public:
    Exception();
    explicit Exception(const char* text);
    explicit Exception(const std::string& text);
    explicit Exception(int32_t statusCode);
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    virtual ~Exception();

    // The message, or nullptr when the exception carries none.
    const char* getMessage() const { return message_; }
    // Replaces the message with a copy of text (nullptr clears it).
    void setMessage(const char* text);

protected:
    char* message_ = nullptr;
    // True while message_ refers to a static text that must never be released.
    bool borrowed_ = false;
};

class InvalidArgumentException : public Exception {
public:
    InvalidArgumentException();
    explicit InvalidArgumentException(const char* detail);
    explicit InvalidArgumentException(const std::string& detail)
        : InvalidArgumentException(detail.c_str()) {}
    InvalidArgumentException(const InvalidArgumentException&) = default;
    InvalidArgumentException& operator=(const InvalidArgumentException&) = default;
};

// Refers to the static "Out of memory" text without copying it, so that it can be
// made when no memory is left.
class OutOfMemoryException : public Exception {
public:
    OutOfMemoryException();
    OutOfMemoryException(const OutOfMemoryException& other);
    OutOfMemoryException& operator=(const OutOfMemoryException& other);
    ~OutOfMemoryException() override;
};

class NullPointerException : public Exception {
public:
    NullPointerException();
    NullPointerException(const NullPointerException&) = default;
    NullPointerException& operator=(const NullPointerException&) = default;
};

class Interrupt : public Exception {
public:
    Interrupt();
    Interrupt(const Interrupt&) = default;
    Interrupt& operator=(const Interrupt&) = default;
};

class GeometryException : public Exception {
public:
    explicit GeometryException(const char* text) : Exception(text) {}
    explicit GeometryException(const std::string& text) : Exception(text) {}
    GeometryException(const GeometryException&) = default;
    GeometryException& operator=(const GeometryException&) = default;
};

// Convenience for tools and tests: the message as a string ("" when none).
inline std::string messageOf(const Exception& e) {
    return e.getMessage() ? std::string(e.getMessage()) : std::string();
}

}  // namespace Vantor
