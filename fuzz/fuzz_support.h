// Shared pieces of the fuzz targets: an in-memory stream source, a reader of
// the parameter trailer, and the check that a failure is a library exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "buffer/exception.h"
#include "file/file_specification.h"

namespace orvex_fuzz {

// Reports a fault the sanitizers cannot see (a wrong result, a foreign
// exception) and aborts, so that libFuzzer and the replay runs flag the input.
[[noreturn]] void fault(const std::string& what);

// A read-only, seekable stream buffer over bytes owned elsewhere.
class ByteStreamBuf : public std::streambuf {
public:
    ByteStreamBuf(const uint8_t* data, size_t size);

protected:
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios::openmode which) override;
};

// Files held in memory and keyed by path; every stream it opens reads the
// shared bytes without copying them. Counts the streams still open.
class MemorySource : public Vantor::StreamSource {
public:
    void put(const std::string& path, const uint8_t* data, size_t size);
    std::unique_ptr<std::istream> open(const std::string& path,
                                       std::ios::openmode mode) const override;
    int openStreams() const { return *live_; }

private:
    std::vector<std::pair<std::string, std::shared_ptr<const std::vector<uint8_t>>>> files_;
    std::shared_ptr<int> live_ = std::make_shared<int>(0);
};

// Reads parameters from a fixed-size trailer cut off the end of the input;
// missing bytes read as 0, so every input is usable.
class Trailer {
public:
    Trailer(const uint8_t* data, size_t size, size_t trailerSize);
    // The input without its trailer.
    const uint8_t* body() const { return data_; }
    size_t bodySize() const { return bodySize_; }

    uint8_t u8();
    uint16_t u16();
    // A value in lo..hi (inclusive) from one or two bytes.
    int32_t range(int32_t lo, int32_t hi);

private:
    const uint8_t* data_;
    size_t bodySize_;
    const uint8_t* param_;
    size_t paramSize_;
    size_t next_ = 0;
};

// With ORVEX_FUZZ_VERBOSE set, prints each refusal (for looking at a corpus).
void noteRefusal(const char* where, const char* message);

// Runs f; a Vantor::Exception with a message ends it quietly, anything else
// that escapes (another exception type, an exception without a message) is a
// fault. Returns whether f completed.
template <class F>
bool runGuarded(F&& f, const char* where) {
    try {
        f();
        return true;
    } catch (const Vantor::Exception& e) {
        if (!e.getMessage() || !*e.getMessage())
            fault(std::string(where) + ": Vantor::Exception without a message");
        noteRefusal(where, e.getMessage());
        return false;
    } catch (const std::exception& e) {
        fault(std::string(where) + ": escaped std::exception: " + e.what());
    } catch (...) {
        fault(std::string(where) + ": escaped an exception of unknown type");
    }
}

// Caps that keep each fuzz run small; anything the library sizes by file
// data beyond them must be refused by the decode limits, never allocated.
void applyFuzzLimits();

}  // namespace orvex_fuzz
