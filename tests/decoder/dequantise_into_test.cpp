// dequantiseInto, the loader's one-pass form, against dequantise (with its
// dither) followed by a copy: every value bit for bit, only the target
// rectangle written.
#include "decoder/sq_descriptor.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

using namespace Vantor;

namespace {
// Values compared bit for bit: a zero's sign counts.
uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
}  // namespace

TEST(DequantiseInto, MatchesDequantiseAndCopy) {
    std::mt19937 g(11);
    struct Case {
        uint8_t dither;
        float binWidth;
        uint8_t a, b;
        int32_t x0, y0;
    };
    const Case cases[] = {
        {0, 2.0f, 0, 0, 0, 0},     {1, 2.0f, 17, 99, 0, 0},   {1, 0.37f, 127, 1, 125, 250},
        {1, 13.5f, 200, 255, 64, 63}, {0, 0.0f, 0, 0, 3, 4}, {1, 0.0f, 5, 5, 3, 4},
    };
    std::uniform_int_distribution<int32_t> small(-50, 50), large(-40000, 40000);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    for (const Case& c : cases) {
        // Widths below, at and across the vector width and the dither
        // table's 128 columns.
        for (int32_t w : {1, 3, 4, 7, 130, 300}) {
            const int32_t h = 9;
            std::vector<int32_t> q(size_t(w) * h);
            for (int32_t& v : q)
                v = (g() % 10 == 0) ? large(g) : (g() % 50 == 0) ? any(g) : (g() % 2 ? small(g) : 0);

            SQDescriptor d;
            d.dither = c.dither;
            d.binWidth = c.binWidth;
            d.offsets[0] = c.a;
            d.offsets[1] = c.b;

            Array2D<int32_t> in(w, h, 1);
            std::memcpy(in.band(0), q.data(), q.size() * sizeof(int32_t));
            const Array2DFloat expected = d.dequantise(in, c.x0, c.y0);

            // The target is wider and taller than the rectangle: the margin
            // must stay as it was.
            const ptrdiff_t stride = w + 5;
            std::vector<float> target(size_t(stride) * (h + 2), -7.0f);
            d.dequantiseInto(q.data(), w, h, target.data() + stride + 2, stride, c.x0, c.y0);
            for (int32_t y = 0; y < h + 2; ++y)
                for (int32_t x = 0; x < stride; ++x) {
                    const float got = target[size_t(y) * stride + x];
                    if (y >= 1 && y <= h && x >= 2 && x < w + 2)
                        ASSERT_EQ(bitsOf(got), bitsOf(expected.at(x - 2, y - 1)))
                            << "w " << w << " dither " << int(c.dither) << " at " << x << "," << y;
                    else
                        ASSERT_EQ(got, -7.0f);
                }
        }
    }
}
