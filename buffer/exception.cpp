// Status code lookup and the exception family's message ownership.
#include "buffer/exception.h"

#include <cstring>
#include <new>

namespace Vantor {

namespace {

// The general status table (group 2); its ninth slot is empty.
const char* const kGeneralStatus[9] = {
    "Success",
    "Failure",
    "Out of memory",
    "Null pointer exception",
    "Invalid argument passed to function",
    "Program interrupt encountered",
    "Invalid protocol",
    "Unknown colorspace",
    nullptr,
};

// Slots start out null and only group 2 is filled, so a lookup in another group finds no table and
// yields no message.
struct StatusTables {
    const char* const* groups[16] = {};
    StatusTables() { groups[2] = kGeneralStatus; }
};

const StatusTables& tables() {
    static const StatusTables t;  // set up on the first lookup
    return t;
}

char* copyText(const char* text) {
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    char* p = new char[n + 1];
    std::memcpy(p, text, n + 1);
    return p;
}

}  // namespace

// Splits the code into a table and an index. For 0x02000004 the group is 2 and the index 4, giving
// "Invalid argument passed to function"; 0x02000008 reaches the empty ninth slot and gives
// nullptr.
const char* statusMessage(int32_t code) {
    const StatusTables& t = tables();
    // The unsigned cast keeps a negative code from smearing its sign through the shift. The mask
    // drops bits 28 to 31, so 0x12000002 also resolves to "Out of memory".
    uint32_t group = (static_cast<uint32_t>(code) >> 24) & 15u;
    if (group > 3) return nullptr;
    const char* const* table = t.groups[group];
    if (!table) return nullptr;
    uint32_t index = static_cast<uint32_t>(code) & 0xFFFFu;
    // The table is a bare pointer without a length, so this bound must stay equal to the size of
    // kGeneralStatus.
    if (index >= 9) return nullptr;
    return table[index];
}

Exception::Exception() = default;

Exception::Exception(const char* text) : message_(copyText(text)) {}

Exception::Exception(const std::string& text) {
    message_ = new char[text.size() + 1];
    std::memcpy(message_, text.data(), text.size());
    message_[text.size()] = '\0';
}

// A code without a text leaves message_ null rather than failing.
Exception::Exception(int32_t statusCode) : message_(copyText(statusMessage(statusCode))) {}

// borrowed_ keeps its default of false, so the new object owns its copy even when the other one
// borrows a static text.
Exception::Exception(const Exception& other) : message_(copyText(other.message_)) {}

Exception& Exception::operator=(const Exception& other) {
    if (this != &other) setMessage(other.message_);
    return *this;
}

Exception::~Exception() {
    if (!borrowed_) delete[] message_;
}

void Exception::setMessage(const char* text) {
    // Copy before releasing: text may point into the current message, and if the allocation
    // throws, the old message is still in place.
    char* copy = copyText(text);
    if (!borrowed_) delete[] message_;
    borrowed_ = false;
    message_ = copy;
}

InvalidArgumentException::InvalidArgumentException() : Exception(kStatusInvalidArgument) {}

// The base constructor sets the plain status text, which stays when detail is null. A detail of
// "x" gives "Invalid argument passed to function: x".
InvalidArgumentException::InvalidArgumentException(const char* detail)
    : Exception(kStatusInvalidArgument) {
    if (detail) {
        std::string composed = std::string(statusMessage(kStatusInvalidArgument)) + ": " + detail;
        setMessage(composed.c_str());
    }
}

OutOfMemoryException::OutOfMemoryException() {
    // The cast only fits the static text into the char* field; borrowed_ must be set with it, or
    // the base destructor would delete[] a literal.
    message_ = const_cast<char*>(statusMessage(kStatusOutOfMemory));
    borrowed_ = true;
}

// Starts from the default base constructor, because the base copy constructor would allocate a
// copy of the borrowed text.
OutOfMemoryException::OutOfMemoryException(const OutOfMemoryException& other) : Exception() {
    message_ = other.message_;
    borrowed_ = other.borrowed_;
    if (!borrowed_) message_ = copyText(other.message_);
}

OutOfMemoryException& OutOfMemoryException::operator=(const OutOfMemoryException& other) {
    if (this != &other) {
        if (other.borrowed_) {
            // An owned text has to be released before the pointer is overwritten, while a borrowed
            // one is simply dropped.
            if (!borrowed_) delete[] message_;
            message_ = other.message_;
            borrowed_ = true;
        } else {
            setMessage(other.message_);
        }
    }
    return *this;
}

OutOfMemoryException::~OutOfMemoryException() {
    // The static text is never released: clear the reference first.
    if (borrowed_) {
        // The base destructor runs next and finds null, on which delete[] does nothing.
        message_ = nullptr;
        borrowed_ = false;
    }
}

NullPointerException::NullPointerException() : Exception(kStatusNullPointer) {}

Interrupt::Interrupt() : Exception(kStatusInterrupt) {}

}  // namespace Vantor
