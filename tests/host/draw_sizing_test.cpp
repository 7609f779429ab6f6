// Decode sizes for device rectangles, the coarsest level, and the in-place mapping
// of blue-green-red rows to palette indices.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "buffer/exception.h"
#include "host/draw_sizing.h"

namespace {

TEST(DrawSizing, OutputIsTwiceTheDeviceCappedAtAHundredMillionSamples) {
    struct Case {
        int64_t w, h;
        int32_t samples;
        int32_t coarsestW, coarsestH;
        int32_t outW, outH;
    };
    const Case cases[] = {
        {300, 200, 3, 10, 10, 600, 400},        // v = 0.0072: f = 1
        {10000, 10000, 3, 10, 10, 5773, 5773},  // v = 12: f = 0.288675...
        {10000, 10000, 1, 10, 10, 10000, 10000},  // v = 4: f = 0.5
        {40, 30, 3, 63, 50, 63, 50},            // smaller than the coarsest level in both directions
        {40, 60, 3, 63, 50, 80, 120},           // taller than the coarsest level: twice the device
        {63, 30, 3, 63, 50, 126, 60},           // as wide as the coarsest level: not smaller
        {1, 1, 3, 1, 1, 2, 2},
    };
    for (const Case& c : cases) {
        const Vantor::Dimension d =
            OrvexDraw::outputSize(c.w, c.h, c.samples, c.coarsestW, c.coarsestH);
        EXPECT_EQ(d.width(), c.outW) << c.w << "x" << c.h;
        EXPECT_EQ(d.height(), c.outH) << c.w << "x" << c.h;
    }
    EXPECT_NEAR(OrvexDraw::decodeFactor(10000, 10000, 3), 0.28867513459481287, 1e-15);
    EXPECT_DOUBLE_EQ(OrvexDraw::decodeFactor(300, 200, 3), 1.0);
    // The product of huge device sizes neither overflows nor wraps.
    EXPECT_GT(OrvexDraw::decodeFactor(int64_t(1) << 32, int64_t(1) << 32, 3), 0.0);
    const Vantor::Dimension huge = OrvexDraw::outputSize(int64_t(1) << 32, 1, 3, 1, 1);
    EXPECT_LE(double(huge.width()) * huge.height() * 3, 1.0001e8);
    // A coarsest level beyond the cap (an image without levels) is shrunk the
    // same way: a 118 x 84 device on a 24784 x 3258592 grey image decoded
    // (magnified) 260 million samples.
    const Vantor::Dimension coarse = OrvexDraw::outputSize(118, 84, 1, 24784, 3258592);
    EXPECT_LE(double(coarse.width()) * coarse.height(), 1.0001e8);
    EXPECT_EQ(coarse.width(), 872);
    EXPECT_EQ(OrvexDraw::outputSize(118, 84, 3, 10000, 3000), Vantor::Dimension(10000, 3000));  // 9e7: kept
    EXPECT_EQ(OrvexDraw::outputSize(118, 84, 3, 10000, 6000), Vantor::Dimension(7453, 4472));
}

// A device rectangle smaller than the coarsest level in both directions (negative
// sizes included) decodes the coarsest level; otherwise a negative side is refused.
TEST(DrawSizing, NegativeDeviceSizesAreRefused) {
    EXPECT_EQ(OrvexDraw::outputSize(-3, -7, 3, 4, 4), Vantor::Dimension(4, 4));
    for (auto [w, h] : {std::pair<int64_t, int64_t>{-5, 10}, {10, -5}, {-1, 100}}) {
        try {
            OrvexDraw::outputSize(w, h, 3, 4, 4);
            ADD_FAILURE() << w << "x" << h << " was accepted";
        } catch (const Vantor::GeometryException& e) {
            EXPECT_STREQ(e.getMessage(), "Error construction a dimension object: Cannot have negative dimensions");
        }
    }
}

TEST(DrawSizing, CoarsestLevelHalvesRoundingUpOncePerLevel) {
    struct Case {
        int32_t w, h, levels, cw, ch;
    };
    const Case cases[] = {{1000, 800, 4, 63, 50}, {1000, 800, 0, 1000, 800}, {1, 1, 5, 1, 1},
                          {1024, 512, 10, 1, 1}, {101, 67, 3, 13, 9}, {7, 3, 40, 1, 1}};
    for (const Case& c : cases) {
        const Vantor::Dimension d = OrvexDraw::coarsestSize(c.w, c.h, c.levels);
        EXPECT_EQ(d.width(), c.cw);
        EXPECT_EQ(d.height(), c.ch);
    }
}

TEST(DrawSizing, TruncationOfHostNumbersIsDefinedForEveryDouble) {
    EXPECT_EQ(OrvexDraw::truncateToInt32(2.9), 2);
    EXPECT_EQ(OrvexDraw::truncateToInt32(-2.9), -2);
    EXPECT_EQ(OrvexDraw::truncateToInt32(1e300), INT32_MAX);
    EXPECT_EQ(OrvexDraw::truncateToInt32(-1e300), INT32_MIN);
    EXPECT_EQ(OrvexDraw::truncateToInt32(std::nan("")), 0);
}

// Rows of blue-green-red at the 24-bit stride become index rows at the width
// rounded up to 4, in the same memory, for widths around the rounding.
TEST(DrawSizing, PaletteMappingRunsInPlaceAtTheIndexStride) {
    for (int width : {1, 2, 3, 4, 5, 101}) {
        const int height = 5;
        const int rowBytes = int(OrvexDraw::dibStride(width, 24));
        std::vector<uint8_t> bits(size_t(rowBytes) * height + 16, 0xEE);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t* p = bits.data() + size_t(y) * rowBytes + size_t(x) * 3;
                p[0] = uint8_t(x);      // blue
                p[1] = uint8_t(y);      // green
                p[2] = uint8_t(x + y);  // red
            }
        int asked = 0;
        const int32_t stride = OrvexDraw::mapToPaletteInPlace(
            bits.data(), width, height, rowBytes, [&asked](uint8_t r, uint8_t g, uint8_t b) {
                ++asked;
                return uint8_t(r * 7 + g * 3 + b);
            });
        EXPECT_EQ(stride, (width + 3) / 4 * 4) << width;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                ASSERT_EQ(bits[size_t(y) * stride + size_t(x)], uint8_t((x + y) * 7 + y * 3 + x))
                    << "width " << width << " pixel " << x << "," << y;
        EXPECT_LE(asked, width * height);
        EXPECT_EQ(bits[bits.size() - 1], 0xEE);  // nothing written past the bitmap
    }
    EXPECT_EQ(OrvexDraw::dibStride(101, 8), 104);
    EXPECT_EQ(OrvexDraw::dibStride(101, 24), 304);
}

TEST(DrawSizing, PaletteMappingAsksOncePerColour) {
    const int width = 64, height = 64;
    std::vector<uint8_t> bits(size_t(OrvexDraw::dibStride(width, 24)) * height, 0);
    int asked = 0;
    OrvexDraw::mapToPaletteInPlace(bits.data(), width, height, int32_t(OrvexDraw::dibStride(width, 24)),
                                   [&asked](uint8_t, uint8_t, uint8_t) { return uint8_t(++asked); });
    EXPECT_EQ(asked, 1);
}

}  // namespace
