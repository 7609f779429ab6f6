// The encoder's own parts: forward colour forms, level counts, block tilings.
#include <gtest/gtest.h>

#include <random>

#include "buffer/exception.h"
#include "color/pixel_converters.h"
#include "encoder/block_layout.h"
#include "encoder/forward_color.h"
#include "encoder/level_plan.h"
#include "encoder/subband_gain.h"
#include "encoder/forward_transform.h"
#include "decoder/block_database.h"
#include "decoder/reference_synthesis.h"

using namespace Vantor;

namespace {

// The YIQ to RGB converter's coefficients applied in double.
void yiqToRgb(const float yiq[3], double rgb[3]) {
    using namespace pixel_detail;
    const float* rows[3] = {kYiqToR, kYiqToG, kYiqToB};
    for (int r = 0; r < 3; ++r)
        rgb[r] = double(yiq[0]) + rows[r][0] * double(yiq[1]) + rows[r][1] * double(yiq[2]);
}

}  // namespace

TEST(ForwardColor, RgbToYiqIsTheExactInverseOfTheDecodersMatrix) {
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const float r = float(rng() % 256), g = float(rng() % 256), b = float(rng() % 256);
        float yiq[3];
        rgbToYiq(r, g, b, yiq);
        double back[3];
        yiqToRgb(yiq, back);
        EXPECT_NEAR(back[0], r, 1e-4);
        EXPECT_NEAR(back[1], g, 1e-4);
        EXPECT_NEAR(back[2], b, 1e-4);
    }
    // Grey carries no chroma; the luma weights are those of the forward converter.
    float yiq[3];
    rgbToYiq(100, 100, 100, yiq);
    EXPECT_NEAR(yiq[0], 100.0, 1e-4);
    EXPECT_NEAR(yiq[1], 0.0, 1e-4);
    EXPECT_NEAR(yiq[2], 0.0, 1e-4);
    rgbToYiq(0, 0, 255, yiq);
    EXPECT_NEAR(yiq[0], 25.5, 1e-3);
    EXPECT_NEAR(yiq[1], -81.6, 1e-3);
    EXPECT_NEAR(yiq[2], 81.6, 1e-3);
}

TEST(ForwardColor, CmykToYiqkUndoneByTheDecodersForm) {
    // The decoder: c' = 255 - RGB(YIQ), n = min(c', m', y'), k = min(max(K, 0), 2n),
    // t = 2n - k, CMYK = (2c' - t, 2m' - t, 2y' - t, t).
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; ++i) {
        const float in[4] = {float(rng() % 256), float(rng() % 256), float(rng() % 256),
                             float(rng() % 256)};
        float v[4];
        // For CMYK (10, 20, 30, 40) the YIQ part has to give c', m', y' = 25, 30, 35, each being
        // (ink + K) / 2. Then n = 25, and v[3] must be 10, the smallest ink, so that t = 50 - 10 =
        // 40 and 2 x 25 - 40 = 10 restores C.
        cmykToYiqk(in[0], in[1], in[2], in[3], v);
        double rgb[3];
        yiqToRgb(v, rgb);
        double cp[3];
        for (int j = 0; j < 3; ++j) cp[j] = 255.0 - rgb[j];
        const double n = std::min({cp[0], cp[1], cp[2]});
        const double k = std::min(std::max(double(v[3]), 0.0), 2 * n);
        const double t = 2 * n - k;
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(2 * cp[j] - t, in[j], 1e-3);
        EXPECT_NEAR(t, in[3], 1e-3);
    }
}

TEST(ForwardColor, PlanesHonourStrideAndBandCount) {
    // 2 x 2 RGB with a padded stride of 8 bytes.
    const uint8_t px[16] = {255, 0, 0, 0, 255, 0, 9, 9, 0, 0, 255, 10, 10, 10, 9, 9};
    // Each row is 6 bytes of pixels and 2 bytes of padding with value 9. Sample 2 of a plane is
    // the blue pixel that opens the second row, so an ignored stride would show up there.
    FloatPlanes p = toFilePlanes(px, 2, 2, 3, 8);
    ASSERT_EQ(p.size(), 3u);
    float expect[3];
    rgbToYiq(0, 0, 255, expect);
    EXPECT_FLOAT_EQ(p[0][2], expect[0]);
    EXPECT_FLOAT_EQ(p[2][2], expect[2]);
    EXPECT_NEAR(p[0][3], 10.0, 1e-4);
    EXPECT_NEAR(p[1][3], 0.0, 1e-4);

    const uint8_t grey[3] = {1, 2, 3};
    FloatPlanes g = toFilePlanes(grey, 3, 1, 1, 3);
    EXPECT_EQ(g[0], (std::vector<float>{1, 2, 3}));

    EXPECT_THROW(toFilePlanes(grey, 1, 1, 2, 2), InvalidArgumentException);
    EXPECT_THROW(toFilePlanes(grey, 0, 1, 1, 1), InvalidArgumentException);
}

TEST(LevelPlan, DefaultsAndLimits) {
    struct Case {
        int64_t w, h;
        int32_t most, preferred;
    };
    // The column most counts the halvings, rounding up, that start with both sides at 5 or more:
    // 129 x 64 passes 64, 32, 16 and 8 and stops at 4, so it has 4. The preferred counts here fit
    // halving the longer side until it is 128 or less, capped by most: 2268 takes 5 steps to 71,
    // while 300 x 5 would take 2 but may have 1.
    const Case cases[] = {
        {1, 1, 0, 0},       {1, 1000, 0, 0},     {4, 4, 0, 0},   {5, 5, 1, 0},
        {9, 9, 2, 0},       {128, 128, 5, 0},    {129, 64, 4, 1}, {256, 256, 6, 1},
        {2268, 1512, 9, 5}, {4096, 2048, 9, 5},  {300, 5, 1, 1}, {100000, 7, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(maxExactLevels(c.w, c.h), c.most);
        EXPECT_EQ(defaultLevels(c.w, c.h), c.preferred);
        // Every level below the coarsest is long enough for an exact synthesis.
        for (int32_t l = 0; l < c.most; ++l) {
            // Level l is the input of the next split, so the check stops before c.most, whose size
            // may be below 5.
            EXPECT_GE(sizeAtLevel(c.w, l), 5);
            EXPECT_GE(sizeAtLevel(c.h, l), 5);
        }
    }
    EXPECT_EQ(sizeAtLevel(2268, 5), 71);

    // Subbands 0 (low-pass) and 1-3 belong to the coarsest level, 3L-2 .. 3L to the finest.
    const std::pair<int32_t, int32_t> above[] = {{0, 4}, {1, 4}, {3, 4}, {4, 3}, {12, 1}, {13, 0}, {15, 0}};
    // From subband 1 on, the result is the level count minus a third of the subband number,
    // rounded up: subband 4 of 5 levels gives 5 - 2 = 3. Subband 0 shares the level of 1 to 3.
    for (auto [subband, expected] : above) EXPECT_EQ(levelsAboveFinest(subband, 5), expected) << subband;
    EXPECT_EQ(levelsAboveFinest(0, 0), 0);
}

TEST(BlockLayout, DefaultCodeBlocksAreWholeBlocksAtTheFinestLevelAndRowsAbove) {
    struct Case {
        int32_t above, blockW, blockH, w, h, subbandW = 0;
    };
    // A block at the finest level stays whole, at 1 and 2 levels above it the height is at most
    // 128, and in the rows for 3 and 6 the width is at most 128 and the height at most 32. Smaller
    // blocks are not enlarged, as 100 x 20 shows. The width limit at 1 and 2 sets in between
    // subband widths 2047 and 2048.
    for (const Case& c : {Case{0, 256, 256, 256, 256}, Case{0, 512, 128, 512, 128},
                          Case{1, 256, 256, 256, 128}, Case{2, 512, 512, 512, 128},
                          Case{3, 256, 256, 128, 32}, Case{6, 512, 128, 128, 32},
                          Case{3, 100, 40, 100, 32}, Case{3, 100, 20, 100, 20}, Case{2, 128, 40, 128, 40},
                          // Large subbands one and two levels above the finest:
                          // at most 128 wide; the finest level stays whole.
                          Case{1, 512, 512, 512, 128, 2047}, Case{1, 512, 512, 128, 128, 2048},
                          Case{2, 256, 256, 128, 128, 4096}, Case{2, 100, 40, 100, 40, 4096},
                          Case{0, 512, 512, 512, 512, 8192}}) {
        const CodeBlockSize cb = defaultCodeBlockSize(c.above, c.blockW, c.blockH, c.subbandW);
        EXPECT_EQ(cb.width, c.w) << c.above << " " << c.blockW << " " << c.subbandW;
        EXPECT_EQ(cb.height, c.h) << c.above << " " << c.blockW << " " << c.subbandW;
    }
    // Images read in regions (8192 wide or more) have code blocks half as
    // high above the finest level; narrower images keep theirs.
    struct ImageCase {
        int32_t above, blockW, blockH, subbandW, imageW, w, h;
    };
    // The switch lies between image widths 8191 and 8192: one level above the finest, the height
    // is 128 before it and 64 after. A block already below the limit, such as one of 10 rows, is
    // left alone.
    for (const ImageCase& c : {ImageCase{0, 256, 256, 8192, 16384, 256, 256},
                               ImageCase{1, 256, 256, 4096, 16384, 128, 64},
                               ImageCase{2, 512, 128, 2048, 16384, 128, 64},
                               ImageCase{3, 256, 256, 1024, 16384, 128, 16},
                               ImageCase{6, 128, 128, 128, 16384, 128, 16},
                               ImageCase{3, 100, 10, 1024, 16384, 100, 10},
                               ImageCase{1, 256, 256, 2047, 8191, 256, 128},
                               ImageCase{3, 256, 256, 511, 8191, 128, 32},
                               ImageCase{1, 256, 256, 2048, 8192, 128, 64}}) {
        const CodeBlockSize cb = defaultCodeBlockSize(c.above, c.blockW, c.blockH, c.subbandW, c.imageW);
        EXPECT_EQ(cb.width, c.w) << c.above << " " << c.imageW;
        EXPECT_EQ(cb.height, c.h) << c.above << " " << c.imageW;
    }
}

TEST(BlockLayout, OffsetTilesMoveEveryBoundaryBackAndKeepTheBlockCount) {
    EXPECT_EQ(blockGridOffset(8191), 0);
    EXPECT_EQ(blockGridOffset(8192), 3);
    struct Case {
        int32_t w, h, bw, bh, offset;
    };
    for (const Case& c : {Case{8192, 300, 256, 128, 3}, Case{256, 256, 256, 256, 3}, Case{257, 10, 256, 256, 3},
                          Case{1, 1, 256, 256, 3}, Case{513, 514, 256, 256, 7}}) {
        const std::vector<Region> plain = tileBlocks(c.w, c.h, c.bw, c.bh);
        const std::vector<Region> moved = tileBlocks(c.w, c.h, c.bw, c.bh, c.offset);
        // The loop below pairs the two tilings by index, so their counts must be known to agree
        // before plain[k] is read; ASSERT leaves the test otherwise.
        ASSERT_EQ(moved.size(), plain.size()) << c.w << " x " << c.h;
        std::vector<int> covered(size_t(c.w) * c.h, 0);
        for (size_t k = 0; k < moved.size(); ++k) {
            const Region& b = moved[k];
            const Region& p = plain[k];
            // Starts after the first move back by the offset; ends before the
            // last likewise; the image's edges stay where they are.
            EXPECT_EQ(b.x0, p.x0 == 0 ? 0 : p.x0 - c.offset);
            EXPECT_EQ(b.y0, p.y0 == 0 ? 0 : p.y0 - c.offset);
            EXPECT_EQ(b.x1, p.x1 == c.w - 1 ? c.w - 1 : p.x1 - c.offset);
            EXPECT_EQ(b.y1, p.y1 == c.h - 1 ? c.h - 1 : p.y1 - c.offset);
            for (int32_t y = b.y0; y <= b.y1; ++y)
                for (int32_t x = b.x0; x <= b.x1; ++x) ++covered[size_t(y) * c.w + x];
        }
        // A count of 1 everywhere rules out both gaps and overlaps.
        for (int v : covered) ASSERT_EQ(v, 1);
    }
    EXPECT_TRUE(tileBlocks(0, 5, 256, 256, 3).empty());
    // The offset must stay below the block size: with 8 and 8 the first block would end at 7 - 8 =
    // -1.
    EXPECT_THROW(tileBlocks(100, 100, 8, 8, 8), InvalidArgumentException);
    EXPECT_THROW(tileBlocks(100, 100, 8, 8, -1), InvalidArgumentException);
}

TEST(BlockLayout, TilesFormATensorGridAndCoverEverything) {
    struct Case {
        int32_t w, h, size;
    };
    for (const Case& c : {Case{1, 1, 256}, Case{300, 200, 256}, Case{512, 512, 256},
                          Case{17, 33, 8}}) {
        std::vector<Region> blocks = tileBlocks(c.w, c.h, c.size);
        std::vector<int> covered(size_t(c.w) * c.h, 0);
        for (const Region& b : blocks) {
            EXPECT_EQ(b.x0 % c.size, 0);
            EXPECT_EQ(b.y0 % c.size, 0);
            // A block is either full size or cut off by the image edge: 300 columns at 256 give
            // 0..255 and 256..299.
            EXPECT_TRUE(b.x1 == b.x0 + c.size - 1 || b.x1 == c.w - 1);
            EXPECT_TRUE(b.y1 == b.y0 + c.size - 1 || b.y1 == c.h - 1);
            for (int32_t y = b.y0; y <= b.y1; ++y)
                for (int32_t x = b.x0; x <= b.x1; ++x) ++covered[size_t(y) * c.w + x];
        }
        for (int v : covered) ASSERT_EQ(v, 1);
    }
    EXPECT_TRUE(tileBlocks(0, 5, 256).empty());

    // Code blocks of a 100-column block at 32: four columns, the last 4 wide.
    std::vector<Region> cbs = codeBlocksOf(Region(256, 355, 0, 9), 32, 8);
    // Four columns times two rows, the second row just 2 high because the block has 10 rows. The
    // list runs row by row, so entry 4 opens the second row.
    ASSERT_EQ(cbs.size(), 8u);
    EXPECT_EQ(cbs[3], Region(352, 355, 0, 7));
    EXPECT_EQ(cbs[4], Region(256, 287, 8, 9));
    EXPECT_THROW(codeBlocksOf(Region(0, 9, 0, 9), 0, 8), InvalidArgumentException);
}

TEST(ForwardColor, ErrorCouplingMinimisesTheRgbError) {
    const YiqErrorCoupling& k = yiqErrorCoupling();
    // The conversion is linear without a constant term, so an error in YIQ can go through the same
    // matrix as a colour. The result is the mean of the three squared RGB errors.
    auto rgbError = [](double eY, double eI, double eQ) {
        const float e[3] = {float(eY), float(eI), float(eQ)};
        double rgb[3];
        yiqToRgb(e, rgb);
        return (rgb[0] * rgb[0] + rgb[1] * rgb[1] + rgb[2] * rgb[2]) / 3;
    };
    for (double eQ : {-1.0, 0.3, 2.0}) {
        for (double eI : {-0.7, 0.0, 1.5}) {
            const double eY = k.yFromI * eI + k.yFromQ * eQ;
            // The error is a parabola in eY, so being lower than both points 0.1 away puts the
            // true minimum within 0.05 of the tested value.
            for (double d : {-0.1, 0.1}) EXPECT_LT(rgbError(eY, eI, eQ), rgbError(eY + d, eI, eQ));
        }
        // With Y following, I aimed at iFromQ x eQ leaves the least error.
        auto best = [&](double eI) { return rgbError(k.yFromI * eI + k.yFromQ * eQ, eI, eQ); };
        const double eI = k.iFromQ * eQ;
        for (double d : {-0.1, 0.1}) EXPECT_LT(best(eI), best(eI + d));
        EXPECT_NEAR(best(eI), k.weight[2] * eQ * eQ, 1e-6);
    }
    EXPECT_NEAR(rgbError(1, 0, 0), k.weight[0], 1e-6);
    EXPECT_NEAR(rgbError(k.yFromI, 1, 0), k.weight[1], 1e-6);
}

TEST(SubbandGain, SeparableGainsMatchTheTwoDimensionalSynthesis) {
    const int32_t w = 96, h = 80, levels = 3;
    for (int32_t s = 0; s <= 3 * levels; ++s) {
        SCOPED_TRACE(s);
        std::vector<ReferenceBand> bands;
        for (int32_t n = 0; n <= 3 * levels; ++n) {
            const SubbandSize sz = subbandSize(w, h, levels, n);
            bands.emplace_back(sz.width, sz.height);
        }
        // One unit coefficient in the middle of the band, where border handling matters least; the
        // smallest bands here are 12 x 10.
        bands[size_t(s)].at(bands[size_t(s)].width / 2, bands[size_t(s)].height / 2) = 1.0f;
        double e = 0;
        for (float v : referenceSynthesis(bands, levels, 0).data) e += double(v) * v;
        // Stored coefficients carry the weight and the decoder divides by it, so a unit step in a
        // stored value is 1 / weight before synthesis, and its energy falls by the weight squared.
        const double weight = subbandWeight(s, levels);
        const double g = weightedSynthesisGain(s, levels);
        EXPECT_NEAR(g, e / (weight * weight), 1e-4 * g);
        EXPECT_GT(g, 0.8);  // the stored weights nearly equalise the subbands
        EXPECT_LT(g, 1.3);
    }
    EXPECT_EQ(weightedSynthesisGain(0, 0), 1.0);
}
