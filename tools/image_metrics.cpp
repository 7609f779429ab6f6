// Image difference measures for tests and codec measurements.
#include "tools/image_metrics.h"

#include <cmath>
#include <limits>
#include <string>

#include "buffer/exception.h"

namespace orvex::io {

// An mse of 1 gives about 48.13 dB, and 65025, the largest error 8-bit samples can have, gives 0
// dB.
double psnrFromMse(double mse) {
    // Identical images have an mse of 0, which must not reach the division.
    if (mse <= 0.0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

ImageDifference compareImages(const uint8_t* a, size_t strideA, const uint8_t* b, size_t strideB,
                              int32_t width, int32_t height, int32_t bands) {
    ImageDifference d;
    // Empty geometry returns the defaults: no channel entries, and a psnr of 0 rather than
    // infinity. The check also keeps pixels above zero for the divisions below.
    if (width <= 0 || height <= 0 || bands <= 0) return d;
    std::vector<uint64_t> sums(size_t(bands), 0);
    int maxDiff = 0;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* ra = a + size_t(y) * strideA;
        const uint8_t* rb = b + size_t(y) * strideB;
        // Per-row sums fit 64 bits for any row; they are folded into the totals per row.
        for (int32_t x = 0; x < width; ++x)
            for (int32_t k = 0; k < bands; ++k) {
                size_t i = size_t(x) * size_t(bands) + size_t(k);
                // Signed, so 3 - 10 gives -7 and adds 49 to the band's sum.
                int diff = int(ra[i]) - int(rb[i]);
                sums[size_t(k)] += uint64_t(diff * diff);
                maxDiff = std::max(maxDiff, std::abs(diff));
            }
    }
    const double pixels = double(width) * double(height);
    double total = 0.0;
    for (int32_t k = 0; k < bands; ++k) {
        double mse = double(sums[size_t(k)]) / pixels;
        d.channelMse.push_back(mse);
        d.channelPsnr.push_back(psnrFromMse(mse));
        total += double(sums[size_t(k)]);
    }
    // Band sums of 300, 0 and 0 over 100 pixels give channel errors of 3, 0 and 0 and an overall
    // mse of 1. The overall PSNR comes from this mean, because averaging channelPsnr would yield
    // infinity as soon as one band is identical.
    d.mse = total / (pixels * bands);
    d.psnr = psnrFromMse(d.mse);
    d.maxAbsDifference = maxDiff;
    return d;
}

ImageDifference compareImages(const RasterImage& a, const RasterImage& b) {
    // The colour models are not compared, so images that differ only in colorModel pass.
    if (a.width != b.width || a.height != b.height || a.bands != b.bands)
        throw Vantor::Exception("cannot compare a " + std::to_string(a.width) + " x " + std::to_string(a.height) +
                                " image of " + std::to_string(a.bands) + " bands with a " +
                                std::to_string(b.width) + " x " + std::to_string(b.height) + " image of " +
                                std::to_string(b.bands) + " bands.");
    return compareImages(a.pixels.data(), a.rowBytes(), b.pixels.data(), b.rowBytes(), a.width, a.height, a.bands);
}

}  // namespace orvex::io
