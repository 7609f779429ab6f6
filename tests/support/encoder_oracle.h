// A plain whole-image decode of an Orvex file for the encoder's tests: every
// block through the block database, every code block decoded and dequantised
// (with the file's dither), the whole bands synthesised by the reference
// synthesis, and the colour forms undone to 8-bit samples of the input's kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex_test {

struct OracleImage {
    int32_t width = 0, height = 0, bands = 0, levels = 0;
    bool dither = true;
    // The file's float planes at full resolution (grey, YIQ or YIQK).
    std::vector<std::vector<float>> planes;
    // Interleaved 8-bit samples: grey, RGB or CMYK, as the encoder was given.
    std::vector<uint8_t> pixels;
};

OracleImage oracleDecode(const std::string& path);

// PSNR in dB of two equally long 8-bit sample arrays (+infinity when equal).
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace orvex_test
