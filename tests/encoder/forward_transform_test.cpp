// The forward 9/7 decomposition is undone by the decoder's synthesis.
#include "encoder/forward_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "buffer/exception.h"
#include "decoder/reference_synthesis.h"
#include "decoder/subband.h"

using namespace Vantor;

namespace {

// Rows are stride floats apart and the gap is filled with -1e30, so a transform that reads past a
// row's end gives huge errors, and one that writes there can be caught by comparing with the same
// value.
std::vector<float> randomImage(int32_t w, int32_t h, int32_t stride, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(0.0f, 255.0f);
    std::vector<float> v(size_t(stride) * size_t(h), -1e30f);  // padding must never be read
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) v[size_t(y) * size_t(stride) + size_t(x)] = d(rng);
    return v;
}

// The planes as the decoder sees them after dividing by the weights.
std::vector<ReferenceBand> unweighted(const std::vector<SubbandPlane>& planes, int32_t levels) {
    std::vector<ReferenceBand> bands;
    for (const SubbandPlane& p : planes) {
        // The synthesis takes the bands by position, so the planes must arrive in order of subband
        // number.
        EXPECT_EQ(p.number, int32_t(bands.size()));
        ReferenceBand b(p.width, p.height);
        const double w = subbandWeight(p.number, levels);
        for (size_t i = 0; i < p.data.size(); ++i) b.data[i] = float(double(p.data[i]) / w);
        bands.push_back(std::move(b));
    }
    return bands;
}

}  // namespace

TEST(ForwardLift, UndoneByTheSynthesisForEveryLength) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-50.0f, 50.0f);
    // Lengths from 2 to 40 cover odd and even signals, including ones so short that both ends
    // affect the same samples.
    for (int32_t n = 2; n <= 40; ++n) {
        std::vector<float> x(static_cast<size_t>(n));
        for (float& v : x) v = d(rng);
        std::vector<float> s = x;
        forwardLift1d(s);
        std::vector<float> low, high;
        // The lifting works in place and leaves the halves interleaved, low-pass at even and
        // high-pass at odd positions. With n = 5, low gets samples 0, 2, 4 and high gets 1, 3.
        for (int32_t i = 0; i < n; ++i) (i % 2 ? high : low).push_back(s[size_t(i)]);
        std::vector<float> back = referenceSynthesis1d(low, high);
        for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(back[size_t(i)], x[size_t(i)], 2e-4) << "N = " << n;
    }
}

struct ImageCase {
    int32_t width, height, levels;
};

class ForwardTransformRoundTrip : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ForwardTransformRoundTrip, SynthesisRestoresTheImage) {
    const ImageCase c = GetParam();
    // The seed comes from the case itself, so its image does not depend on which other cases run
    // or in what order.
    std::mt19937 rng(uint32_t(c.width * 31 + c.height * 7 + c.levels));
    const int32_t stride = c.width + 3;
    const std::vector<float> image = randomImage(c.width, c.height, stride, rng);
    const std::vector<SubbandPlane> planes =
        forwardTransform(image.data(), c.width, c.height, stride, c.levels);
    // Three subbands per level and the final low-pass band: 6 levels give 19 planes, 0 levels give
    // one. The check must stop the test on failure, as the planes are indexed by leaf number
    // below.
    ASSERT_EQ(planes.size(), size_t(3 * c.levels + 1));

    // Every plane has the full size the decoder's tree gives that subband.
    auto tree = Subband::build_tree(c.width, c.height, 1, c.levels,
                                    Rectangle(0, 0, c.width - 1, c.height - 1), 0);
    for (Subband* leaf = tree->first_leaf(); leaf; leaf = leaf->next_leaf()) {
        const SubbandPlane& p = planes[size_t(leaf->number)];
        EXPECT_EQ(p.width, leaf->fullWidth) << leaf->number;
        EXPECT_EQ(p.height, leaf->fullHeight) << leaf->number;
        EXPECT_EQ(subbandWeight(leaf->number, c.levels), leaf->weight);
    }

    const ReferenceBand back = referenceSynthesis(unweighted(planes, c.levels), c.levels, 0);
    ASSERT_EQ(back.width, c.width);
    ASSERT_EQ(back.height, c.height);
    double worst = 0;
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x)
            worst = std::max(worst, std::fabs(double(back.at(x, y)) -
                                              image[size_t(y) * size_t(stride) + size_t(x)]));
    EXPECT_LT(worst, 1e-3) << "largest error on samples of 0..255 (float precision is about 1.5e-5)";
}

INSTANTIATE_TEST_SUITE_P(AwkwardSizes, ForwardTransformRoundTrip,
                         ::testing::Values(ImageCase{5, 5, 1}, ImageCase{9, 7, 1},
                                           ImageCase{10, 10, 1}, ImageCase{33, 17, 2},
                                           ImageCase{128, 128, 4}, ImageCase{533, 401, 6},
                                           ImageCase{20, 300, 2}, ImageCase{40, 40, 0}),
                         [](const ::testing::TestParamInfo<ImageCase>& i) {
                             return std::to_string(i.param.width) + "x" +
                                    std::to_string(i.param.height) + "_L" +
                                    std::to_string(i.param.levels);
                         });

TEST(ForwardTransform, ConstantImageHasOnlyALowPassBand) {
    // Odd sizes also come up on the way down (77, 39, 20, 10 and 45, 23, 12, 6), so edges of both
    // parities are covered.
    const int32_t w = 77, h = 45, levels = 3;
    const std::vector<float> image(size_t(w) * size_t(h), 128.0f);
    const std::vector<SubbandPlane> planes = forwardTransform(image.data(), w, h, w, levels);
    for (const SubbandPlane& p : planes) {
        if (p.number == 0) continue;
        for (float v : p.data) ASSERT_NEAR(v, 0.0f, 1e-4f) << "subband " << p.number;
    }
    // The low-pass band is constant: the inverse of the synthesis gain per
    // level, which the weights then scale back to the sample value.
    const float first = planes[0].data[0];
    for (float v : planes[0].data) EXPECT_EQ(v, first);
    // 3 levels in 2 directions give 6 factors, about 0.2885 in total, so the unweighted low-pass
    // value is near 128 / 0.2885 = 444 before the gain brings it back to 128.
    const double gain = std::pow(0.8128931, 2 * levels);  // per level and direction
    EXPECT_NEAR(first / subbandWeight(0, levels) * gain, 128.0, 0.01);
}

TEST(ForwardTransform, RefusesWhatTheDecoderCouldNotRead) {
    const std::vector<float> image(64, 1.0f);
    // The shorter side sets the limit: 8 halves to 4, 2 and 1 in three steps, and a side of 1
    // allows no split however long the other is.
    EXPECT_EQ(maxLevelsFor(8, 8), 3);
    EXPECT_EQ(maxLevelsFor(1, 100), 0);
    try {
        forwardTransform(image.data(), 8, 8, 8, 4);
        FAIL() << "four levels of an 8 x 8 image were accepted";
    } catch (const Exception& e) {
        EXPECT_NE(messageOf(e).find("8 x 8 pixels cannot be split into 4 levels (at most 3)"),
                  std::string::npos)
            << messageOf(e);
    }
    EXPECT_THROW(forwardTransform(image.data(), 8, 8, 7, 1), InvalidArgumentException);
    EXPECT_THROW(forwardTransform(nullptr, 8, 8, 8, 1), NullPointerException);

    std::vector<float> seen;
    forwardTransform(image.data(), 8, 8, 8, 2, [&](float f) { seen.push_back(f); });
    // The callback gets the finished fraction, here once per level; 0.5 and 1 are exact in float,
    // so plain equality works.
    EXPECT_EQ(seen, (std::vector<float>{0.5f, 1.0f}));
}

// One level is the 1-D lifting applied to every row and then to every column
// of each half, exactly (the column steps run a row at a time internally).
TEST(ForwardTransform, OneLevelIsRowsThenColumnsOfTheOneDimensionalLifting) {
    std::mt19937 rng(5);
    for (auto [w, h] : {std::pair{9, 7}, std::pair{16, 2}, std::pair{3, 11}}) {
        const std::vector<float> image = randomImage(w, h, w, rng);
        const std::vector<SubbandPlane> planes = forwardTransform(image.data(), w, h, w, 1);
        const int32_t lw = (w + 1) / 2;
        std::vector<float> rows(image);
        for (int32_t y = 0; y < h; ++y) {
            std::vector<float> s(rows.begin() + y * w, rows.begin() + (y + 1) * w);
            forwardLift1d(s);
            // With w = 9, lw is 5, so x = 3 moves to column 5 + 1 = 6 and x = 4 to column 2.
            for (int32_t x = 0; x < w; ++x)  // low-pass half first, then high-pass
                rows[size_t(y * w + (x % 2 ? lw + x / 2 : x / 2))] = s[size_t(x)];
        }
        // Rows must come before columns: the two orders agree in exact arithmetic, but float
        // rounding can differ and the comparison below allows no tolerance.
        for (int32_t x = 0; x < w; ++x) {
            std::vector<float> s(static_cast<size_t>(h));
            for (int32_t y = 0; y < h; ++y) s[size_t(y)] = rows[size_t(y * w + x)];
            forwardLift1d(s);
            const bool highX = x >= lw;
            const int32_t col = highX ? x - lw : x;
            for (int32_t y = 0; y < h; ++y) {
                const bool highY = y % 2 == 1;
                // Subband 1 is high-pass across and low-pass down, 2 the other way round, 3
                // high-pass in both. In the 9 x 7 image, column 6 of the sorted rows with row 3
                // belongs to subband 3, at column 1 and row 1.
                const int32_t number = highX ? (highY ? 3 : 1) : (highY ? 2 : 0);
                const SubbandPlane& p = planes[size_t(number)];
                // The weight is applied once, after both passes, in double and then rounded to
                // float; another order could change the last bits.
                const float expected = float(double(s[size_t(y)]) * subbandWeight(number, 1));
                ASSERT_EQ(p.data[size_t((y / 2) * p.width + col)], expected)
                    << w << "x" << h << " at " << x << "," << y;
            }
        }
    }
}

// The in-place form leaves every subband in the nested quadrant layout with
// the copying form's values bit for bit, whatever the thread count, and keeps
// off the padding beyond each row. The tall plane is lifted in column stripes
// narrower than itself.
TEST(ForwardTransformInPlace, CopyingFormsValuesInTheQuadrantLayout) {
    struct Case {
        int32_t width, height, levels, threads;
    };
    std::mt19937 rng(17);
    for (const Case c : {Case{533, 401, 6, 4}, Case{9, 7, 1, 3}, Case{7, 300000, 2, 2},
                         Case{40, 40, 0, 2}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const int32_t stride = c.width + 3;
        std::vector<float> image = randomImage(c.width, c.height, stride, rng);
        // The copying form has to run first, because the in-place call overwrites image with the
        // subbands.
        const std::vector<SubbandPlane> expected =
            forwardTransform(image.data(), c.width, c.height, stride, c.levels);
        // The views point into image rather than holding copies, so the vector must not be resized
        // or destroyed while they are in use.
        const std::vector<SubbandView> views = forwardTransformInPlace(
            image.data(), c.width, c.height, size_t(stride), c.levels, c.threads);
        ASSERT_EQ(views.size(), expected.size());

        int32_t w = c.width, h = c.height;
        for (int32_t level = 1; level <= c.levels; ++level) {
            const int32_t lw = (w + 1) / 2, lh = (h + 1) / 2;
            // Level 1 is the finest and has the highest numbers: with 6 levels it starts at 3 x 5
            // + 1 = 16, and level 6 starts at 1.
            const int32_t first = 3 * (c.levels - level) + 1;
            // Seen from the top left corner, the three bands lie to the right, below and
            // diagonally. For 533 x 401 with stride 536, lw = 267 and lh = 201 put them at 267,
            // 107736 and 108003.
            const size_t at[3] = {size_t(lw), size_t(lh) * size_t(stride),
                                  size_t(lh) * size_t(stride) + size_t(lw)};
            for (int k = 0; k < 3; ++k) EXPECT_EQ(views[size_t(first + k)].data, image.data() + at[k]);
            // The next level splits just the low-pass quadrant, which stays at the top left, so
            // the sizes shrink while the origin and the stride stay the same.
            w = lw;
            h = lh;
        }
        EXPECT_EQ(views[0].data, image.data());
        for (size_t n = 0; n < views.size(); ++n) {
            const SubbandView& v = views[n];
            const SubbandPlane& p = expected[n];
            ASSERT_EQ(v.number, p.number);
            ASSERT_EQ(v.width, p.width);
            ASSERT_EQ(v.height, p.height);
            ASSERT_EQ(v.stride, size_t(stride));
            for (int32_t y = 0; y < v.height; ++y)
                for (int32_t x = 0; x < v.width; ++x)
                    ASSERT_EQ(v.row(y)[x], p.data[size_t(y) * size_t(p.width) + size_t(x)])
                        << "subband " << n << " at " << x << "," << y;
        }
        // The fill value must survive in the 3 columns after each row; stripes or threads that ran
        // too wide would overwrite it.
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = c.width; x < stride; ++x)
                ASSERT_EQ(image[size_t(y) * size_t(stride) + size_t(x)], -1e30f);
    }
}
