// Dequantisation values, the dither pattern's anchoring, and the fixed table.
#include "decoder/sq_descriptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "buffer/exception.h"
#include "decoder/dither_table.h"
#include "tests/support/expect_throws.h"
#include "tests/support/test_paths.h"

using namespace Vantor;
using orvex_test::thrownMessage;

namespace {

// Takes the values row by row into a single band: with w = 3 the fourth value (i = 3) lands at x =
// 0, y = 1.
Array2D<int32_t> indices(std::initializer_list<int32_t> values, int32_t w, int32_t h) {
    Array2D<int32_t> a(w, h, 1);
    int32_t i = 0;
    for (int32_t v : values) a.at(i % w, i / w) = v, ++i;
    return a;
}

// Does not wrap: r and c must lie in 0..127, so the tests reduce larger positions by hand.
float T(int r, int c) { return kDitherTable[r * 128 + c]; }

}  // namespace

TEST(Dequantise, ReconstructionValues) {
    // At width 2 the expected size is (|q| + 0.06) * 2 with the sign of q, and 0 stays 0: q = 45
    // gives 90.12. The pair 45 and 46 stands on both sides of the end of the tabulated indices.
    // For 100000 the nearest float to 200000.12 is 200000.125.
    struct Case { int32_t q; double expected; } cases[] = {
        {0, 0.0}, {1, 2.119999885559082}, {-1, -2.119999885559082}, {2, 4.119999885559082},
        {45, 90.12000274658203}, {46, 92.12000274658203}, {-46, -92.12000274658203},
        {100000, 200000.125}};
    for (const Case& c : cases) {
        Array2D<int32_t> in = indices({c.q}, 1, 1);
        SQDescriptor sq;
        sq.binWidth = 2.0f;
        Array2DFloat out = sq.dequantise(in, 0, 0);
        // The expected value is narrowed to float first, so the comparison is exact and allows no
        // tolerance.
        EXPECT_EQ(double(out.at(0, 0)), double(float(c.expected))) << "q = " << c.q;
        EXPECT_EQ(in.band(0), nullptr);
    }
    // The table path and the direct formula agree for every tabulated index.
    for (int32_t q = -45; q <= 45; ++q) {
        // Built anew for each index, because dequantise takes the storage away from its input.
        Array2D<int32_t> in = indices({q}, 1, 1);
        SQDescriptor sq;
        sq.binWidth = 0.37f;
        EXPECT_EQ(sq.dequantise(in, 0, 0).at(0, 0), reconstruct(q, 0.37f));
    }
}

TEST(Dequantise, StorageIsTakenOverInPlace) {
    Array2D<int32_t> in = indices({1, 2, 3, 4, 5, 6}, 3, 2);
    // Noted before the call, since the input gives up its pointer. Reusing the block works because
    // an int32_t and a float are both four bytes here.
    void* block = in.band(0);
    SQDescriptor sq;
    sq.binWidth = 1.0f;
    Array2DFloat out = sq.dequantise(in, 0, 0);
    EXPECT_EQ(static_cast<void*>(out.band(0)), block);
    EXPECT_TRUE(out.ownsBand(0));
    EXPECT_FALSE(in.ownsBand(0));
    EXPECT_EQ(out.width, 3);
    EXPECT_EQ(out.height, 2);
    EXPECT_EQ(out.at(2, 1), reconstruct(6, 1.0f));
}

// The reconstruction and the dither both scale with the bin width, so a width of 0 must wipe out
// both, for large indices and non-zero offsets too.
TEST(Dequantise, ZeroBinWidthGivesZerosEvenWithDither) {
    Array2D<int32_t> in = indices({5, -7, 0, 300}, 2, 2);
    SQDescriptor sq;
    sq.dither = 1;
    sq.binWidth = 0.0f;
    sq.offsets[0] = 3;
    Array2DFloat out = sq.dequantise(in, 10, 20);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 2; ++x) EXPECT_EQ(out.at(x, y), 0.0f);
}

// The pattern is tied to subband coordinates: rectangles decoded apart join
// without seams, and offsets plus position wrap at 128.
TEST(Dequantise, DitherIsAnchoredToSubbandPosition) {
    const float w = 1.5f;
    auto ditheredZeros = [&](int32_t width, int32_t x0, int32_t y0, uint8_t a, uint8_t b) {
        // No index is set: the expectations below rest on a new array holding zeros, which leaves
        // the dither term alone in the output.
        Array2D<int32_t> in(width, 2, 1);
        SQDescriptor sq;
        sq.dither = 1;
        sq.binWidth = w;
        sq.offsets[0] = a;
        sq.offsets[1] = b;
        return sq.dequantise(in, x0, y0);
    };
    // The two rectangles meet between columns 63 and 64. Each must read the table at its own
    // subband column, not at its local one, or the pattern would start again at the join.
    Array2DFloat left = ditheredZeros(2, 62, 5, 0, 0);   // columns 62, 63
    Array2DFloat right = ditheredZeros(2, 64, 5, 0, 0);  // columns 64, 65
    for (int32_t j = 0; j < 2; ++j) {
        EXPECT_EQ(left.at(1, j), float(-double(w) * T(5 + j, 63)));
        EXPECT_EQ(right.at(0, j), float(-double(w) * T(5 + j, 64)));
    }
    Array2DFloat wrapped = ditheredZeros(3, 120, 126, 10, 3);  // a + x0 = 130, b + y0 = 129
    // The first offset goes with x and picks the table column, the second with y and picks the
    // row: 130 mod 128 = 2 and 129 mod 128 = 1. Two columns and one row further on, that is T(2,
    // 4).
    EXPECT_EQ(wrapped.at(0, 0), float(-double(w) * T(1, 2)));
    EXPECT_EQ(wrapped.at(2, 1), float(-double(w) * T(2, 4)));

    // Dither is applied on top of the reconstruction, in double.
    Array2D<int32_t> in = indices({3}, 1, 1);
    SQDescriptor sq;
    sq.dither = 1;
    sq.binWidth = w;
    sq.offsets[1] = 7;
    // The difference is formed in double and rounded to float once. Rounding the product first
    // could change the last bit, which this exact comparison would notice.
    EXPECT_EQ(sq.dequantise(in, 0, 0).at(0, 0),
              float(double(reconstruct(3, w)) - double(w) * double(T(7, 0))));
    // Without the flag nothing is subtracted.
    Array2D<int32_t> plain = indices({3}, 1, 1);
    sq.dither = 0;
    // The offsets are still set here, so it is the flag alone that turns the dither off.
    EXPECT_EQ(sq.dequantise(plain, 0, 0).at(0, 0), reconstruct(3, w));
}

TEST(Dither, DthArguments) {
    Array2DFloat two(2, 2, 2);
    const uint8_t ab[2] = {0, 0};
    // An array of two bands is refused even though the offsets are valid.
    EXPECT_EQ(thrownMessage([&] { dth(two, 1.0f, ab, -1, 0, 0); }), "Error 1 in dth.");
    Array2DFloat one(2, 1, 1);
    // Null offsets and a sign of 0 are both accepted and change nothing, which the check of the
    // still zero sample confirms.
    dth(one, 1.0f, nullptr, -1, 0, 0);
    dth(one, 1.0f, ab, 0, 0, 0);
    EXPECT_EQ(one.at(0, 0), 0.0f);
    dth(one, 2.0f, ab, 1, 0, 0);  // sign 1 adds
    EXPECT_EQ(one.at(1, 0), float(2.0 * double(T(0, 1))));
}

TEST(DitherTable, MatchesTheFormatData) {
    const float starts[][6] = {
        {-0.164586f, 0.124951f, -0.201814f, 0.185233f, 0.038652f, 0.142900f},
        {0.178876f, 0.144467f, 0.039238f, -0.200255f, 0.164084f, 0.123598f}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 6; ++c) EXPECT_EQ(T(r, c), starts[r][c]);
    const float row127[6] = {-0.170580f, -0.049587f, 0.011963f, 0.203462f, 0.084265f, -0.155961f};
    for (int c = 0; c < 6; ++c) EXPECT_EQ(T(127, c), row127[c]);
    EXPECT_EQ(T(127, 125), 0.228459f);
    EXPECT_EQ(T(127, 126), 0.132776f);
    EXPECT_EQ(T(127, 127), 0.188835f);

    double sum = 0, sq = 0;
    for (float v : kDitherTable) {
        EXPECT_LE(std::fabs(v), 0.25f);
        sum += v;
        sq += double(v) * v;
    }
    const double mean = sum / kDitherTableSize;
    EXPECT_NEAR(mean, 0.0, 0.005);
    // The variance is the mean square less the squared mean. An even spread over -0.25 to 0.25 has
    // a deviation of 0.5 / sqrt(12) = 0.1443.
    EXPECT_NEAR(std::sqrt(sq / kDitherTableSize - mean * mean), 0.1443, 0.002);

    // The generated source is in step with the data file, value for value.
    std::ifstream text(orvex_test::sourceDir() / "data" / "dither-table.txt");
    ASSERT_TRUE(text) << "data/dither-table.txt is missing";
    std::string token;
    int i = 0;
    while (text >> token) {
        // Must stop the test at once: with too many entries in the text, the next line would read
        // past the end of the table. Too few entries show up in the count after the loop.
        ASSERT_LT(i, kDitherTableSize);
        EXPECT_EQ(kDitherTable[i], std::strtof(token.c_str(), nullptr)) << "entry " << i;
        ++i;
    }
    EXPECT_EQ(i, kDitherTableSize);
}
