// The forward 9/7 wavelet decomposition of one image plane into the file's
// subbands, each scaled by the weight the decoder divides by.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/callbacks.h"

namespace Vantor {

// One whole subband at its level, row by row.
struct SubbandPlane {
    int32_t number = 0;  // file numbering: 0 coarsest low-pass, then level by level
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> data;
};

// Decomposes a width x height plane (rowStride floats between rows) into
// levels levels. Returns the planes of subbands 0 ... 3 x levels in number
// order, every coefficient multiplied by subbandWeight(number, levels).
// Every level that is split must be at least 2 samples in each direction
// (otherwise a detail band would be empty); the decoder is exact when the
// bands split are at least 5. `progress` (may be empty) receives the fraction
// done after each level.
std::vector<SubbandPlane> forwardTransform(const float* plane, int32_t width, int32_t height,
                                           int32_t rowStride, int32_t levels,
                                           const ProgressFunction& progress = ProgressFunction());

// The factor by which subband `number` of a file with `levels` levels is
// multiplied: the weight the decoder's scale-0 tree gives that leaf.
float subbandWeight(int32_t number, int32_t levels);

// The largest number of levels an image of width x height can be split into.
int32_t maxLevelsFor(int32_t width, int32_t height);

// Forward lifting of one whole sequence in place: on return the even
// positions hold the low-pass and the odd positions the high-pass coefficients
// (unweighted). Exposed for tests.
void forwardLift1d(std::vector<float>& s);

}  // namespace Vantor
