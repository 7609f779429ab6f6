// Decode limits and overflow-checked size arithmetic: every count, extent and
// product read from a file passes through here before it sizes an allocation
// or a loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace Vantor {

// Caps on what a file may declare. The defaults admit every image the format
// is used for in practice; a caller that needs more raises them with
// setDecodeLimits() before opening files (the limits are read, never written,
// while files are decoded).
struct DecodeLimits {
    int64_t maxWidth = int64_t(1) << 24;    // pixels per row at full resolution
    int64_t maxHeight = int64_t(1) << 24;   // rows at full resolution
    int32_t maxBands = 255;                 // samples per pixel
    int32_t maxLevels = 30;                 // resolution levels
    uint64_t maxAllocation = uint64_t(4) << 30;  // bytes of one allocation sized by file data
    int64_t maxMetadataValues = int64_t(1) << 26;  // values of one metadata record
};

const DecodeLimits& decodeLimits();
void setDecodeLimits(const DecodeLimits& limits);

// Product of the factors times elementSize, in bytes. Throws Vantor::Exception
// naming `what` and `path` when a factor is negative, the product overflows or
// it exceeds decodeLimits().maxAllocation.
size_t checkedSize(std::initializer_list<int64_t> factors, size_t elementSize,
                   const char* what, const std::string& path);

// Product of the factors as a count, with the same checks (no allocation cap
// applied beyond overflow of 63 bits).
int64_t checkedProduct(std::initializer_list<int64_t> factors, const char* what,
                       const std::string& path);

}  // namespace Vantor
