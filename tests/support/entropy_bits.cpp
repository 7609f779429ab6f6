// Bit packing for hand-made code-block streams.
#include "tests/support/entropy_bits.h"

namespace orvex_test {

// Builds byte streams for the entropy tests from readable bit strings and byte lists. packBits
// leaves any 0xFF bare, so a test passes its result through stuff where stuffing is wanted, then
// joins pieces with concat.
std::vector<uint8_t> packBits(const std::string& bits) {
    std::vector<uint8_t> out;
    int filled = 0;
    uint8_t acc = 0;
    for (char c : bits) {
        if (c != '0' && c != '1') continue;
        acc = uint8_t((acc << 1) | (c == '1'));
        if (++filled == 8) {
            out.push_back(acc);
            acc = 0;
            filled = 0;
        }
    }
    // For "101", acc is 5 and filled 3: 5 << 5 is 160, plus 31 for five 1 bits gives 0xBF.
    if (filled > 0) out.push_back(uint8_t((acc << (8 - filled)) | ((1u << (8 - filled)) - 1)));
    return out;
}

std::vector<uint8_t> stuff(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    for (uint8_t b : bytes) {
        out.push_back(b);
        if (b == 0xFF) out.push_back(0x00);
    }
    return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string asString(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace orvex_test
