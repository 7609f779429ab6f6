// Resume point of a partly decoded code block: where the bit reader stood and
// which coefficient comes next.
#pragma once

#include <cstdint>

namespace Vantor {

struct CodeBlockState {
    // Marks a position that could not be taken because the stream had failed.
    static constexpr uint32_t kInvalidPosition = 0xFFFFFFFFu;

    uint32_t position = 0;    // stream offset right after the last byte fetched
    uint8_t currentByte = 0;  // byte whose bits are being consumed
    uint8_t bitPosition = 0;  // next bit of currentByte, 0 = most significant
    int32_t count = 0;        // number of the next coefficient to decode
    // 1 once the data has met a marker: the code block's data is over, and a
    // resumed decode that needs another bit fails as an uninterrupted one does
    // instead of reading on into whatever follows the code block.
    uint8_t ended = 0;

    bool operator==(const CodeBlockState&) const = default;
};

}  // namespace Vantor
