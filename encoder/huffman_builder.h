// Canonical Huffman codes of at most 16 bits built from symbol frequencies,
// in the form band headers store them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "decoder/huffman_decoder.h"

namespace Vantor {

// How often each of the 256 code-block symbols occurs.
using SymbolFrequencies = std::array<uint64_t, 256>;

struct HuffmanTable {
    std::array<uint8_t, 16> counts{};  // counts[k - 1]: number of codes of length k
    std::vector<uint8_t> values;       // symbols in code order
    std::array<uint16_t, 256> codes{};  // code word of each symbol
    std::array<uint8_t, 256> lengths{};  // code length of each symbol, 0 when it has none

    bool contains(int symbol) const { return lengths[size_t(symbol)] != 0; }
    HuffmanDescriptor descriptor() const { return HuffmanDescriptor{counts, values}; }
};

// The code for the symbols of nonzero frequency. Lengths are limited to 16 bits
// by the length-limiting adjustment of the JPEG construction, and one code
// point is held back so that no code word consists of 1 bits only (the bits a
// stream is padded with). At most 255 symbols may occur; an empty frequency
// table gives an empty code.
HuffmanTable buildHuffmanTable(const SymbolFrequencies& frequencies);

// The code that a band header's counts and values describe (the decoder's
// canonical assignment). Throws Vantor::Exception when they are not a usable code.
HuffmanTable huffmanTableFromCounts(const std::array<uint8_t, 16>& counts,
                                    std::vector<uint8_t> values);

}  // namespace Vantor
