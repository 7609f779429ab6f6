// Vector forms of the per-pixel converters on the display path (float planes
// to 8-bit samples): the same arithmetic as the scalar converters, lane by
// lane, for runs of pixels whose source samples are adjacent floats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Vantor::pixel_rows {

// The float-to-8-bit sample mapping of a converter: t = (v - sourceMin) x
// scale + destinationMin + 0.5, high above destinationMax, low where not at
// least destinationMin, else t truncated and clamped to 0 ... 255.
struct Mapping {
    float sourceMin, scale, destinationMin, destinationMax;
    int32_t low, high;
};

// YIQ planes to three 8-bit bands: pixel k reads y[k], i[k], q[k] and writes
// dst[k * dstStep + d[c]] for c = 0, 1, 2 (red, green, blue), with
// R = y + r[0] i + r[1] q and likewise G and B. Returns how many leading
// pixels it converted (a multiple of the vector width, 0 without the needed
// instructions); the caller converts the rest one by one.
ptrdiff_t yiqToRgb(uint8_t* dst, ptrdiff_t dstStep, const int32_t d[3], const float* y,
                   const float* i, const float* q, ptrdiff_t n, const Mapping& m,
                   const float r[2], const float g[2], const float b[2]);

// One float plane mapped into `bands` (1 to 3) destination bands with the
// same value, at dst[k * dstStep + d[c]]. Returns as yiqToRgb.
ptrdiff_t mapPlane(uint8_t* dst, ptrdiff_t dstStep, const int32_t* d, int bands, const float* v,
                   ptrdiff_t n, const Mapping& m);

}  // namespace Vantor::pixel_rows
