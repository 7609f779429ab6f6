// Byte builders for hand-made code-block streams in the entropy tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex_test {

// Packs a string of '0' and '1' (other characters are ignored, so spaces may
// group the bits) most significant bit first, padding the last byte with 1
// bits. No stuffing is added: the caller writes every byte the test needs.
std::vector<uint8_t> packBits(const std::string& bits);

// Inserts the 0x00 stuffing byte after every 0xFF.
std::vector<uint8_t> stuff(const std::vector<uint8_t>& bytes);

// Concatenation of byte lists.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts);

// The bytes as a binary string, ready for std::istringstream.
std::string asString(const std::vector<uint8_t>& bytes);

}  // namespace orvex_test
