// The vector row forms of the display converters against their per-pixel
// forms: planar float sources of awkward lengths, values around and beyond
// every bound (NaN and infinities included), under windows and levels, into
// packed and padded pixels in either band order.
#include "color/pixel_converters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "color/raster_transformer.h"

using namespace Vantor;

namespace {

struct Ranges {
    float sourceWindow, sourceLevel, destinationWindow, destinationLevel;
};

const Ranges kRanges[] = {
    {kRangeNotSet, 0, kRangeNotSet, 0},
    {100, 0, kRangeNotSet, 0},
    {100, 20, kRangeNotSet, 0},
    {4000, 2000, kRangeNotSet, 0},
    {0.5f, -3, kRangeNotSet, 0},
    {kRangeNotSet, 0, 100, 50},
    {kRangeNotSet, 0, 1000, 0},  // a destination range reaching below 0
    {kRangeNotSet, 0, 3.0e9f, 0},  // destination bounds beyond 32-bit integers
};

float randomSample(std::mt19937& g) {
    static const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     -0.0f, 0.0f, 254.5f, 255.49999f, 255.5f, -0.5f, -0.50001f,
                                     3.0e9f, -3.0e9f, 1.0e30f};
    const uint32_t pick = g() % 16;
    if (pick < 3) return specials[g() % (sizeof specials / sizeof specials[0])];
    if (pick < 6) return std::uniform_real_distribution<float>(-2.0f, 2.0f)(g) + float(g() % 256);
    return std::uniform_real_distribution<float>(-400.0f, 700.0f)(g);
}

// Converts `n` planar float pixels (bands planes of n samples) into 8-bit BIP
// output through the raster driver, once with the row form and once pixel by
// pixel (a one-pixel-wide raster per pixel), and compares every byte.
// Destination pixels of three bands: blue-green-red and red-green-blue, packed
// or with a fourth, unused sample.
struct ThreeBandLayout {
    int32_t bandMap[3];
    int32_t samplesPerPixel;
};
const ThreeBandLayout kThreeBandLayouts[] = {{{2, 1, 0}, 3}, {{0, 1, 2}, 3}, {{2, 1, 0}, 4}};

template <typename Op>
void expectRowsMatchPixelsIn(int32_t sourceSpace, int32_t destinationSpace, int32_t bits,
                             int32_t layout) {
    std::mt19937 g(uint32_t(sourceSpace * 31 + destinationSpace + bits));
    ImageBufferInfo src(Layout::BSQ, sourceSpace, bandCountOf(sourceSpace), SampleType::Float32);
    src.setBitsPerSample(bits);
    ImageBufferInfo dst(Layout::BIP, destinationSpace, bandCountOf(destinationSpace),
                        SampleType::Uint8);
    if (dst.numBands() == 3) {
        dst.setSamplesPerPixel(kThreeBandLayouts[layout].samplesPerPixel);
        dst.setBandMap(kThreeBandLayouts[layout].bandMap);
    }
    for (const Ranges& r : kRanges) {
        for (int32_t n : {1, 7, 8, 9, 15, 16, 17, 31, 64, 333}) {
            const int32_t bands = src.numBands();
            std::vector<float> planes(size_t(n) * size_t(bands));
            for (float& v : planes) v = randomSample(g);
            std::vector<int32_t> bandOffsets(static_cast<size_t>(bands));
            for (int32_t b = 0; b < bands; ++b) bandOffsets[size_t(b)] = b * n;
            ImageBufferInfo s = src;
            s.setBandMap(bandOffsets.data());
            const int32_t spp = dst.samplesPerPixel();

            auto run = [&](const float* from, uint8_t* to, int32_t width) {
                ColorSpaceTransformer<Op> t;
                t.setSource(from, width, 1, width * 4, s);
                t.setDestination(to, width, 1, width * spp, dst);
                t.setSourceWindow(r.sourceWindow);
                t.setSourceLevel(r.sourceLevel);
                t.setDestinationWindow(r.destinationWindow);
                t.setDestinationLevel(r.destinationLevel);
                t.transform();
            };
            std::vector<uint8_t> rows(size_t(n) * size_t(spp), 7);
            run(planes.data(), rows.data(), n);
            for (int32_t k = 0; k < n; ++k) {
                // A one-pixel raster whose band map still points into the planes.
                std::vector<uint8_t> one(size_t(spp), 7);
                run(planes.data() + k, one.data(), 1);
                for (int32_t c = 0; c < spp; ++c)
                    ASSERT_EQ(int(rows[size_t(k) * spp + c]), int(one[size_t(c)]))
                        << "pixel " << k << " of " << n << " sample " << c << " window "
                        << r.sourceWindow << " level " << r.sourceLevel << " values "
                        << planes[size_t(k)] << " layout " << layout;
            }
        }
    }
}

template <typename Op>
void expectRowsMatchPixels(int32_t sourceSpace, int32_t destinationSpace, int32_t bits) {
    const int32_t layouts = bandCountOf(destinationSpace) == 3 ? 3 : 1;
    for (int32_t layout = 0; layout < layouts; ++layout)
        expectRowsMatchPixelsIn<Op>(sourceSpace, destinationSpace, bits, layout);
}

TEST(PixelRows, YiqToRgbMatchesThePixelForm) {
    expectRowsMatchPixels<YIQtoRGBPixelTransformer<uint8_t, float>>(ColorSpace::YIQ,
                                                                     ColorSpace::RGB, 8);
    expectRowsMatchPixels<YIQtoRGBPixelTransformer<uint8_t, float>>(ColorSpace::YIQ,
                                                                     ColorSpace::RGB, 16);
}

TEST(PixelRows, GreyPathsMatchThePixelForm) {
    expectRowsMatchPixels<PixelCopier<uint8_t, float>>(ColorSpace::Grayscale,
                                                       ColorSpace::Grayscale, 8);
    expectRowsMatchPixels<PixelCopier<uint8_t, float>>(ColorSpace::YIQ, ColorSpace::Grayscale, 12);
    expectRowsMatchPixels<GrayscaleToRGBPixelTransformer<uint8_t, float>>(ColorSpace::Grayscale,
                                                                          ColorSpace::RGB, 8);
}

}  // namespace
