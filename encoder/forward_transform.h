// The forward 9/7 wavelet decomposition of one image plane into the file's
// subbands, each scaled by the weight the decoder divides by.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/callbacks.h"

namespace Vantor {

// One subband where the in-place transform left it: row r of its width x
// height coefficients begins at data + r x stride.
struct SubbandView {
    int32_t number = 0;  // file numbering: 0 coarsest low-pass, then level by level
    int32_t width = 0;
    int32_t height = 0;
    float* data = nullptr;
    size_t stride = 0;

    float* row(int32_t r) const { return data + size_t(r) * stride; }
};

// One whole subband at its level, row by row, in storage of its own.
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
//
// This form copies: it holds the input, a working plane and the result.
std::vector<SubbandPlane> forwardTransform(const float* plane, int32_t width, int32_t height,
                                           int32_t rowStride, int32_t levels,
                                           const ProgressFunction& progress = ProgressFunction());

// The same decomposition in place, with the same values bit for bit: the plane
// ends up holding every subband in the nested quadrant layout (each level's
// low-pass in the upper left of the level before, its (1, 0) band to the
// right of that, (0, 1) below, (1, 1) below right), weighted as above, and
// the views returned point into it. Working memory beyond the plane is a few
// rows and a narrow column stripe per thread. Rows and column stripes are
// shared among `threads` threads; `interrupt` (may be empty) is polled
// between them.
std::vector<SubbandView> forwardTransformInPlace(float* plane, int32_t width, int32_t height,
                                                 size_t rowStride, int32_t levels,
                                                 int32_t threads = 1,
                                                 const InterruptFunction& interrupt = InterruptFunction(),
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
