// Process-wide decode limits and the checked size helpers.
#include "buffer/limits.h"

#include <limits>
#include <mutex>

#include "buffer/exception.h"

namespace Vantor {

namespace {
// A function-local static is built on first use, so the limits are ready even for code that runs
// during static initialisation.
DecodeLimits& storage() {
    static DecodeLimits limits;
    return limits;
}
std::mutex& limitsMutex() {
    static std::mutex m;
    return m;
}

[[noreturn]] void refuse(const char* what, const std::string& path, const char* why) {
    std::string msg = std::string("Error: ") + (what ? what : "size") + " in " + path + " " + why;
    throw Exception(msg);
}
}  // namespace

const DecodeLimits& decodeLimits() { return storage(); }

void setDecodeLimits(const DecodeLimits& limits) {
    std::lock_guard<std::mutex> lock(limitsMutex());
    storage() = limits;
}

int64_t checkedProduct(std::initializer_list<int64_t> factors, const char* what,
                       const std::string& path) {
    // Starting from 1 makes an empty factor list yield 1.
    int64_t p = 1;
    for (int64_t f : factors) {
        if (f < 0) refuse(what, path, "is negative.");
        // Dividing first avoids the signed overflow itself: with p = 2^62 and f = 2, max / 2 is
        // 2^62 - 1, so the product is refused. A zero factor skips the division and makes p zero,
        // after which later factors are checked for sign alone.
        if (f != 0 && p > std::numeric_limits<int64_t>::max() / f)
            refuse(what, path, "is too large.");
        p *= f;
    }
    return p;
}

size_t checkedSize(std::initializer_list<int64_t> factors, size_t elementSize, const char* what,
                   const std::string& path) {
    int64_t n = checkedProduct(factors, what, path);
    if (elementSize != 0 && uint64_t(n) > std::numeric_limits<uint64_t>::max() / elementSize)
        refuse(what, path, "is too large.");
    uint64_t bytes = uint64_t(n) * elementSize;
    // The size_t test matters where size_t is narrower than 64 bits: it keeps the final cast from
    // dropping high bits.
    if (bytes > decodeLimits().maxAllocation || bytes > std::numeric_limits<size_t>::max())
        refuse(what, path, "exceeds the decode limits.");
    return size_t(bytes);
}

}  // namespace Vantor
