// ReadAhead: a byte source that can be told which of its bytes will be read
// soon, so that it can fetch them in the background.
#pragma once

#include <cstdint>
#include <streambuf>

namespace Vantor {

// A decode reads code blocks scattered over the file, a few kilobytes at a
// place: from a disk, each read that misses the operating system's cache
// waits on its own for the device. Told up front, a source can have them all
// on their way at once. A hint is only a hint: nothing is read for the
// caller, and sources that cannot use one ignore it.
class ReadAhead {
public:
    virtual void willNeed(uint64_t offset, uint64_t length) = 0;
    // Whether hints would help now. Telling costs a little even when every
    // byte is in memory already, which a source may know: an operating-system
    // file asks for them only once a read has had to wait for the device.
    virtual bool wanted() const { return true; }
    // The one that acts on the hints: this source, or for a buffer over
    // another source that source's, nullptr when it takes none.
    virtual ReadAhead* taker() { return this; }

protected:
    ~ReadAhead() = default;
};

// The hint taker behind a stream's buffer, or nullptr when there is none:
// a cross cast, to be looked up once per batch of hints, not per hint.
inline ReadAhead* readAheadOf(std::streambuf* source) {
    auto* r = dynamic_cast<ReadAhead*>(source);
    return r ? r->taker() : nullptr;
}

}  // namespace Vantor
