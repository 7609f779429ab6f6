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

// How errors of the Y, I and Q planes combine in RGB. RGB error is a
// non-diagonal quadratic form of the YIQ errors, so quantising Q first, then I
// aimed at I + iFromQ x eQ, then Y aimed at Y + yFromI x eI + yFromQ x eQ (e being
// reconstruction minus value) minimises it; `weight` is what a unit error of each
// plane then costs in mean squared RGB error.
struct YiqErrorCoupling {
    double iFromQ = 0.0, yFromI = 0.0, yFromQ = 0.0;
    double weight[3] = {1.0, 1.0, 1.0};
};
const YiqErrorCoupling& yiqErrorCoupling();

// One row of `width` interleaved 8-bit pixels to the file's planes: sample x
// of band b goes to out[b][x]. `bands` must be 1, 3 or 4 (unchecked here).
void toFileRow(const uint8_t* pixels, int32_t width, int32_t bands, float* const* out);

// Interleaved 8-bit pixels (1 band grey, 3 RGB, 4 CMYK) with rowStride bytes
// between rows, to the file's planes: grey as is, RGB as YIQ, CMYK as YIQK.
// Throws InvalidArgumentException for any other band count.
FloatPlanes toFilePlanes(const uint8_t* pixels, int32_t width, int32_t height, int32_t bands,
                         size_t rowStride);

}  // namespace Vantor
