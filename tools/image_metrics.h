// Mean squared error and PSNR between two 8-bit images of the same geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/image_io.h"

namespace orvex::io {

struct ImageDifference {
    std::vector<double> channelMse;   // one per band
    std::vector<double> channelPsnr;  // dB; +infinity where identical
    double mse = 0.0;                 // over all samples of all bands
    double psnr = 0.0;                // dB; +infinity when identical
    int maxAbsDifference = 0;         // largest |a - b| of any sample
};

// PSNR for 8-bit samples: 10 log10(255^2 / mse); +infinity for mse 0.
double psnrFromMse(double mse);

// Compares width x height pixels of `bands` interleaved samples; row y of a
// starts at a + y * strideA (bytes), likewise for b.
ImageDifference compareImages(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                              int32_t width, int32_t height, int32_t bands);

// Throws Vantor::Exception when the sizes or band counts differ.
ImageDifference compareImages(const RasterImage& a, const RasterImage& b);

}  // namespace orvex::io
