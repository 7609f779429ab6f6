// Forward colour forms: the float planes a file stores, from 8-bit input pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vantor {

// One float plane per file band, width x height samples each, row by row.
using FloatPlanes = std::vector<std::vector<float>>;

// RGB to YIQ by the exact inverse of the decoder's YIQ to RGB matrix.
void rgbToYiq(float r, float g, float b, float yiq[3]);
// CMYK to YIQK, the inverse of the decoder's YIQK to CMYK form.
void cmykToYiqk(float c, float m, float ye, float k, float yiqk[4]);

// Interleaved 8-bit pixels (1 band grey, 3 RGB, 4 CMYK) with rowStride bytes
// between rows, to the file's planes: grey as is, RGB as YIQ, CMYK as YIQK.
// Throws InvalidArgumentException for any other band count.
FloatPlanes toFilePlanes(const uint8_t* pixels, int32_t width, int32_t height, int32_t bands,
                         size_t rowStride);

}  // namespace Vantor
