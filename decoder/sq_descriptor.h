// Scalar dequantisation of decoded indices into wavelet coefficients, with the
// format's subtractive dither.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/array2d.h"

namespace Vantor {

// Quantiser parameters of one band of one block.
struct SQDescriptor {
    uint8_t dither = 0;        // 1 = subtract the dither pattern
    float binWidth = 0.0f;     // effective bin width, already scaled by the loader
    uint8_t offsets[2] = {0, 0};  // dither column and row offsets (a, b)

    // Rewrites the one-band index array `in` in place into coefficients and
    // returns it as a float array; `in` is left empty. (x0, y0) is the position
    // of in's first element in subband coordinates, which anchors the dither.
    Array2DFloat dequantise(Array2D<int32_t>& in, int32_t x0, int32_t y0) const;

    // The same coefficients as dequantise (dither included), written straight
    // into their place instead of in place: `indices` holds width x height
    // values row by row, `dst` receives row r at dst + r * dstRowStep, and
    // (x0, y0) is the subband position of the first one. Saves the loader a
    // pass and a copy per code block.
    void dequantiseInto(const int32_t* indices, int32_t width, int32_t height, float* dst,
                        ptrdiff_t dstRowStep, int32_t x0, int32_t y0) const;
};

// Value of index q for bin width w: 0 -> 0, q > 0 -> (q - 0.44) w + w/2,
// q < 0 -> (q + 0.44) w - w/2, in double precision rounded to float.
float reconstruct(int32_t q, float w);

// Adds sign * w times the dither pattern to a one-band view whose first
// element sits at (x0, y0) of the subband. offsets points to (a, b) or is null;
// sign is -1 (subtract), 1 (add) or 0 (nothing).
void dth(Array2DFloat& view, float w, const uint8_t* offsets, int sign, int32_t x0, int32_t y0);

}  // namespace Vantor
