// Size rules of a drawing operation and the in-place palette mapping.
#include "host/draw_sizing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "buffer/exception.h"

namespace OrvexDraw {

double decodeFactor(int64_t w, int64_t h, int32_t samplesPerPixel) {
    const double v = (2.0 * double(w)) * (2.0 * double(h)) * (1.0 / kMaxDecodeSamples) *
                     double(samplesPerPixel);
    return v > 1.0 ? std::pow(1.0 / v, 0.5) : 1.0;
}

int32_t truncateToInt32(double value) {
    if (std::isnan(value)) return 0;
    constexpr double lo = double(std::numeric_limits<int32_t>::min());
    constexpr double hi = double(std::numeric_limits<int32_t>::max());
    if (value <= lo) return std::numeric_limits<int32_t>::min();
    if (value >= hi) return std::numeric_limits<int32_t>::max();
    return int32_t(value);
}

Vantor::Dimension outputSize(int64_t w, int64_t h, int32_t samplesPerPixel, int32_t coarsestWidth,
                             int32_t coarsestHeight) {
    if (w < coarsestWidth && h < coarsestHeight) {
        // The coarsest level too stays below the sample cap: an image with
        // few levels has a large coarsest level, and the navigator magnifies
        // the view until it fills the output, so a small device would decode
        // hundreds of millions of samples.
        const double v = double(coarsestWidth) * double(coarsestHeight) * double(samplesPerPixel) /
                         kMaxDecodeSamples;
        if (v <= 1.0) return Vantor::Dimension(coarsestWidth, coarsestHeight);
        const double f = std::pow(1.0 / v, 0.5);
        return Vantor::Dimension(std::max(1, truncateToInt32(double(coarsestWidth) * f)),
                                 std::max(1, truncateToInt32(double(coarsestHeight) * f)));
    }
    const double f = decodeFactor(w, h, samplesPerPixel);
    return Vantor::Dimension(truncateToInt32(2.0 * double(w) * f), truncateToInt32(2.0 * double(h) * f));
}

Vantor::Dimension coarsestSize(int32_t width, int32_t height, int32_t levels) {
    int64_t cw = width, ch = height;
    // Past 32 halvings every positive size is 1, so the loop need not run longer.
    for (int32_t i = 0; i < levels && i < 64; ++i) {
        cw = (cw + 1) / 2;
        ch = (ch + 1) / 2;
    }
    return Vantor::Dimension(int32_t(cw), int32_t(ch));
}

int64_t dibStride(int64_t width, int64_t bitsPerPixel) { return ((width * bitsPerPixel + 31) / 32) * 4; }

int32_t mapToPaletteInPlace(uint8_t* bits, int32_t width, int32_t height, int32_t rowBytes,
                            const std::function<uint8_t(uint8_t, uint8_t, uint8_t)>& nearest) {
    const int32_t stride = int32_t((int64_t(width) + 3) / 4 * 4);
    // Direct-mapped cache of colour -> index; key 0xFFFFFFFF marks an empty slot.
    constexpr size_t kSlots = size_t(1) << 16;
    std::vector<uint32_t> keys(kSlots, 0xFFFFFFFFu);
    std::vector<uint8_t> values(kSlots);
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* in = bits + size_t(row) * size_t(rowBytes);
        uint8_t* out = bits + size_t(row) * size_t(stride);
        for (int32_t x = 0; x < width; ++x, in += 3) {
            const uint8_t b = in[0], g = in[1], r = in[2];
            const uint32_t key = (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
            const size_t slot = (key * 2654435761u) >> 16;
            if (keys[slot] != key) {
                keys[slot] = key;
                values[slot] = nearest(r, g, b);
            }
            out[x] = values[slot];
        }
    }
    return stride;
}

}  // namespace OrvexDraw
