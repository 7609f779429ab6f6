// The region-limited synthesis against worked values and against the plain
// whole-band oracle, over awkward sizes, regions, level counts and scales.
#include "decoder/synthesis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "buffer/exception.h"
#include "decoder/array2d.h"
#include "decoder/reference_synthesis.h"
#include "tests/support/expect_throws.h"

using namespace Vantor;
using orvex_test::thrownMessage;

namespace {

std::vector<float> merged(const std::vector<float>& low, const std::vector<float>& high, int32_t lo,
                          int32_t hi) {
    std::vector<float> out(size_t(hi - lo + 1));
    merge_1d(out.data(), lo, hi, low.data(), high.data(), 1, int32_t(low.size()),
             int32_t(high.size()));
    return out;
}

int32_t ceilHalf(int32_t v) {
    return v >= 0 ? (v + 1) / 2 : -((-v) / 2);
}

std::vector<float> randomValues(size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-100.0f, 100.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Fills every leaf with its rectangle of the whole bands (numbers beyond the
// file's hold zeros, as the loader gives them).
void fill(Subband* root, const std::vector<ReferenceBand>& bands, int32_t nbands) {
    for (Subband* leaf = root->first_leaf(); leaf; leaf = leaf->next_leaf()) {
        leaf->allocate();
        if (size_t(leaf->number) >= bands.size()) continue;
        const ReferenceBand& whole = bands[size_t(leaf->number)];
        ASSERT_EQ(whole.width, leaf->fullWidth);
        ASSERT_EQ(whole.height, leaf->fullHeight);
        for (int32_t b = 0; b < nbands; ++b)
            for (int32_t j = 0; j < leaf->height; ++j)
                for (int32_t i = 0; i < leaf->width; ++i)
                    leaf->at(i, j, b) =
                        whole.at(leaf->support->x0 + i, leaf->support->y0 + j) + float(b);
    }
}

std::vector<ReferenceBand> randomDecomposition(int32_t w, int32_t h, int32_t nlev,
                                               std::mt19937& rng) {
    std::vector<ReferenceBand> bands(size_t(3 * nlev + 1));
    // Full sizes level by level, as the tree forms them.
    int32_t cw = w, ch = h;
    for (int32_t level = 1; level <= nlev; ++level) {
        const int32_t first = 3 * (nlev - level) + 1;
        const int32_t lw = (cw + 1) / 2, hw = cw / 2, lh = (ch + 1) / 2, hh = ch / 2;
        bands[size_t(first)] = ReferenceBand(hw, lh);
        bands[size_t(first + 1)] = ReferenceBand(lw, hh);
        bands[size_t(first + 2)] = ReferenceBand(hw, hh);
        cw = lw;
        ch = lh;
    }
    bands[0] = ReferenceBand(cw, ch);
    for (ReferenceBand& b : bands) b.data = randomValues(b.data.size(), rng);
    return bands;
}

}  // namespace

TEST(Merge1d, WorkedValues) {
    const std::vector<float> low{1, 2, 3, 4};
    const std::vector<float> high8{0.5f, -0.5f, 0.25f, 0};
    const std::vector<float> high7{0.5f, -0.5f, 0.25f};
    const double even8[] = {0.3703, 1.4336, 1.6413, 1.6056, 2.5311, 3.1775, 3.2111, 3.3189};
    const double odd7[] = {0.3703, 1.4336, 1.6413, 1.6139, 2.5363, 3.2030, 3.1602};

    std::vector<float> all = merged(low, high8, 0, 7);
    for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(all[i], even8[i], 5e-5) << i;
    std::vector<float> seven = merged(low, high7, 0, 6);
    for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(seven[i], odd7[i], 5e-5) << i;

    // A partial range reads from low-pass index 0 and high-pass index 0 and
    // gives exactly the corresponding part of the whole.
    std::vector<float> part = merged(low, high8, 3, 5);
    EXPECT_EQ(part, std::vector<float>(all.begin() + 3, all.begin() + 6));
    EXPECT_EQ(all, referenceSynthesis1d(low, high8));
    EXPECT_EQ(seven, referenceSynthesis1d(low, high7));
}

TEST(Merge1d, ConstantInputHasTheSynthesisGainAtBothEnds) {
    for (int32_t n : {1, 2, 3, 4, 5, 6, 9, 16}) {
        std::vector<float> low(size_t((n + 1) / 2), 10.0f), high(size_t(n / 2), 0.0f);
        for (float v : merged(low, high, 0, n - 1)) EXPECT_NEAR(v, 8.128931, 2e-5) << "N = " << n;
    }
}

// Every output range of every length reads only the child ranges: the inputs
// are exactly that long, so the sanitizer run catches any read beyond them.
TEST(Merge1d, EveryRangeMatchesTheWholeAndReadsOnlyChildRanges) {
    std::mt19937 rng(7);
    for (int32_t n = 1; n <= 24; ++n) {
        const int32_t nL = (n + 1) / 2, nH = n / 2;
        const std::vector<float> low = randomValues(size_t(nL), rng),
                                 high = randomValues(size_t(nH), rng);
        const std::vector<float> whole = referenceSynthesis1d(low, high);
        for (int32_t lo = 0; lo < n; ++lo) {
            for (int32_t hi = lo; hi < n; ++hi) {
                const int32_t l0 = std::max(0, ceilHalf(lo - 3)),
                              h0 = std::max(0, ceilHalf(lo - 5));
                const int32_t l1 = std::min(nL - 1, std::max((hi + 3) / 2, ceilHalf(lo - 3) + 4));
                const int32_t h1 = std::min(nH - 1, std::max((hi + 3) / 2, ceilHalf(lo - 5) + 4));
                auto lowPart = std::make_unique<float[]>(size_t(l1 - l0 + 1));
                auto highPart = std::make_unique<float[]>(size_t(std::max(h1 - h0 + 1, 1)));
                for (int32_t k = l0; k <= l1; ++k) lowPart[size_t(k - l0)] = low[size_t(k)];
                for (int32_t k = h0; k <= h1; ++k) highPart[size_t(k - h0)] = high[size_t(k)];
                std::vector<float> out(size_t(hi - lo + 1));
                merge_1d(out.data(), lo, hi, lowPart.get(), highPart.get(), 1, nL, nH);
                for (int32_t i = lo; i <= hi; ++i)
                    ASSERT_EQ(out[size_t(i - lo)], whole[size_t(i)])
                        << "N = " << n << " range " << lo << ".." << hi << " at " << i;
            }
        }
    }
    // Two samples by hand: (L, H) extends to L H L H ..., so each step sees its
    // neighbour twice.
    const float L = 3.0f, H = -1.5f;
    const float e1 = float(double(L) - double(0.4435068368911743f) * (double(H) + double(H)));
    const float o2 = float(double(H) - double(0.8829110860824585f) * (double(e1) + double(e1)));
    const float e3 = float(double(e1) + double(0.05298011749982834f) * (double(o2) + double(o2)));
    const float o4 = float(double(o2) + double(1.586134433746338f) * (double(e3) + double(e3)));
    EXPECT_EQ(merged({L}, {H}, 0, 1), (std::vector<float>{e3, o4}));
}

TEST(Merge1d, RefusesRangesOutsideTheSequence) {
    const std::vector<float> low{1, 2, 3}, high{1, 2};
    std::vector<float> out(8);
    EXPECT_THROW(merge_1d(out.data(), 0, 5, low.data(), high.data(), 1, 3, 2), Exception);
    EXPECT_THROW(merge_1d(out.data(), 3, 2, low.data(), high.data(), 1, 3, 2), Exception);
    EXPECT_THROW(merge_1d(out.data(), 0, 2, low.data(), high.data(), 1, 1, 2), Exception);
}

struct TreeCase {
    int32_t width, height, nlev;
};

// Every kernel set the merge can run with; each must give the oracle's bits.
const SynthesisKernels kKernelSets[] = {SynthesisKernels::scalar, SynthesisKernels::sse2,
                                        SynthesisKernels::avx};

const char* kernelName(SynthesisKernels k) {
    switch (k) {
        case SynthesisKernels::scalar:
            return "scalar";
        case SynthesisKernels::sse2:
            return "sse2";
        case SynthesisKernels::avx:
            return "avx";
        default:
            return "best";
    }
}

class SynthesisVsOracle : public ::testing::TestWithParam<std::tuple<TreeCase, SynthesisKernels>> {
  protected:
    void SetUp() override {
        if (!selectSynthesisKernels(std::get<1>(GetParam())))
            GTEST_SKIP() << kernelName(std::get<1>(GetParam())) << " not available here";
    }
    void TearDown() override { selectSynthesisKernels(SynthesisKernels::best); }
};

// A tree for any region at any scale, filled from a whole-band decomposition
// and synthesised, equals bit for bit that rectangle of the oracle's image.
TEST_P(SynthesisVsOracle, RegionsAtEveryScale) {
    const TreeCase c = std::get<0>(GetParam());
    std::mt19937 rng(uint32_t(c.width * 1000 + c.height * 10 + c.nlev));
    const std::vector<ReferenceBand> bands = randomDecomposition(c.width, c.height, c.nlev, rng);
    for (int32_t scale = -1; scale <= c.nlev; ++scale) {
        const ReferenceBand image = referenceSynthesis(bands, c.nlev, scale);
        const int32_t W = image.width, H = image.height;
        // Whole image, corners, edges, single pixels and a random interior.
        std::uniform_int_distribution<int32_t> rx(0, W - 1), ry(0, H - 1);
        int32_t ax = rx(rng), ay = ry(rng);
        const Rectangle regions[] = {
            Rectangle(0, 0, W - 1, H - 1),
            Rectangle(0, 0, 0, 0),
            Rectangle(W - 1, H - 1, W - 1, H - 1),
            Rectangle(W - 1, 0, W - 1, H - 1),
            Rectangle(0, H - 1, W - 1, H - 1),
            Rectangle(W / 3, H / 4, std::min(W - 1, W / 3 + 6), std::min(H - 1, H / 4 + 127)),
            Rectangle(std::min(ax, W - 1 - (W - 1 - ax) / 2),
                      std::min(ay, H - 1 - (H - 1 - ay) / 2), ax + (W - 1 - ax) / 2,
                      ay + (H - 1 - ay) / 2),
        };
        for (const Rectangle& r : regions) {
            SCOPED_TRACE(::testing::Message()
                         << c.width << "x" << c.height << " nlev " << c.nlev << " scale " << scale
                         << " region " << r.x0 << "," << r.y0 << "-" << r.x1 << "," << r.y1);
            auto root = Subband::build_tree(c.width, c.height, 2, c.nlev, r, scale);
            fill(root.get(), bands, 2);
            synthesize(root.get(), InterruptFunction());
            ASSERT_FALSE(root->hasChildren());
            ASSERT_EQ(root->width, r.width());
            ASSERT_EQ(root->height, r.height());
            const ReferenceBand shifted = [&] {
                // Band 1 holds every coefficient + 1: its image is the oracle's
                // of the shifted bands.
                std::vector<ReferenceBand> plus = bands;
                for (ReferenceBand& b : plus)
                    for (float& v : b.data) v += 1.0f;
                return referenceSynthesis(plus, c.nlev, scale);
            }();
            for (int32_t y = r.y0; y <= r.y1; ++y) {
                for (int32_t x = r.x0; x <= r.x1; ++x) {
                    ASSERT_EQ(root->at(x - r.x0, y - r.y0, 0), image.at(x, y)) << x << "," << y;
                    ASSERT_EQ(root->at(x - r.x0, y - r.y0, 1), shifted.at(x, y)) << x << "," << y;
                }
            }
        }
    }
}

// Wide rows (several thousand columns), also over heights below 5, which
// take the short-column path.
INSTANTIATE_TEST_SUITE_P(
    AwkwardSizes, SynthesisVsOracle,
    ::testing::Combine(::testing::Values(TreeCase{5, 5, 1}, TreeCase{5, 5, 2}, TreeCase{7, 9, 2},
                                         TreeCase{8, 8, 3}, TreeCase{33, 17, 3},
                                         TreeCase{128, 128, 4}, TreeCase{533, 401, 5},
                                         TreeCase{300, 6, 1}, TreeCase{2, 3, 1},
                                         TreeCase{4500, 14, 2}, TreeCase{6145, 9, 1},
                                         TreeCase{4500, 4, 1}),
                       ::testing::ValuesIn(kKernelSets)),
    [](const ::testing::TestParamInfo<std::tuple<TreeCase, SynthesisKernels>>& i) {
        const TreeCase& c = std::get<0>(i.param);
        return std::to_string(c.width) + "x" + std::to_string(c.height) + "_L" +
               std::to_string(c.nlev) + "_" + kernelName(std::get<1>(i.param));
    });

// Coefficients as compressed files have them: long runs of zeros, mixed +0
// and -0, in every band (the low-pass one too, so that whole neighbourhoods
// are zero), with runs starting and ending at every offset within a vector
// and at the band edges. Every kernel set must give the oracle's bits,
// signs of zeros included.
TEST(Synthesis, SparseCoefficientsGiveTheOraclesBitsWithEveryKernelSet) {
    const TreeCase cases[] = {{67, 41, 3}, {300, 20, 2}, {1031, 9, 1}};
    auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
    for (const TreeCase& c : cases) {
        std::mt19937 rng(uint32_t(c.width + c.height));
        std::vector<ReferenceBand> bands = randomDecomposition(c.width, c.height, c.nlev, rng);
        std::uniform_int_distribution<int32_t> runLength(1, 40);
        std::bernoulli_distribution negative(0.5);
        for (size_t n = 0; n < bands.size(); ++n) {
            ReferenceBand& b = bands[n];
            // Whole rows of zeros now and then; otherwise zero and dense runs.
            for (int32_t y = 0; y < b.height; ++y) {
                bool zero = (y % 5 == 0) || negative(rng);
                const bool allZero = n != 0 && y % 7 == 3;
                for (int32_t x = 0; x < b.width;) {
                    const int32_t end = std::min(b.width, x + runLength(rng));
                    for (; x < end; ++x)
                        if (zero || allZero) b.at(x, y) = negative(rng) ? -0.0f : 0.0f;
                    zero = !zero;
                }
            }
        }
        for (SynthesisKernels set : kKernelSets) {
            if (!selectSynthesisKernels(set)) continue;
            for (int32_t scale : {0, 1}) {
                const ReferenceBand image = referenceSynthesis(bands, c.nlev, scale);
                const Rectangle regions[] = {
                    Rectangle(0, 0, image.width - 1, image.height - 1),
                    Rectangle(image.width / 3, 1, image.width - 2, image.height - 1)};
                for (const Rectangle& r : regions) {
                    SCOPED_TRACE(::testing::Message()
                                 << kernelName(set) << " " << c.width << "x" << c.height
                                 << " scale " << scale << " region x " << r.x0 << "-" << r.x1);
                    // The plane's block most likely comes back from the pool:
                    // poisoned first, so that any sample not written shows.
                    {
                        float* poison = Array2DFloat::newUninitialisedBlock(r.width(), r.height());
                        std::fill(poison, poison + int64_t(r.width()) * r.height(),
                                  std::bit_cast<float>(0x7fc12345u));
                        Array2DFloat::freeBlock(poison);
                    }
                    auto root = Subband::build_tree(c.width, c.height, 1, c.nlev, r, scale);
                    // As fill() does, but keeping the signs of zeros.
                    for (Subband* leaf = root->first_leaf(); leaf; leaf = leaf->next_leaf()) {
                        leaf->allocate();
                        const ReferenceBand& whole = bands[size_t(leaf->number)];
                        for (int32_t j = 0; j < leaf->height; ++j)
                            for (int32_t i = 0; i < leaf->width; ++i)
                                leaf->at(i, j) =
                                    whole.at(leaf->support->x0 + i, leaf->support->y0 + j);
                    }
                    synthesize(root.get(), InterruptFunction());
                    for (int32_t y = r.y0; y <= r.y1; ++y)
                        for (int32_t x = r.x0; x <= r.x1; ++x)
                            ASSERT_EQ(bits(root->at(x - r.x0, y - r.y0)), bits(image.at(x, y)))
                                << x << "," << y;
                }
            }
        }
        selectSynthesisKernels(SynthesisKernels::best);
    }
}

// Detail bands that are all +0 and held as shared zeros (as the decoder
// holds bands no block stores anything for): both of a level's
// horizontally high-pass children, so that its right column pair is skipped,
// or only one of them, read as zeros. Short columns (fewer than five rows)
// take the column-by-column path. Every kernel set gives the oracle's bits.
TEST(Synthesis, DetailBandsOfSharedZerosGiveTheOraclesBits) {
    if (!sharedZeros(1)) GTEST_SKIP() << "no shared zeros on this system";
    auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
    const TreeCase cases[] = {{67, 41, 3}, {300, 4, 1}, {1031, 9, 2}};
    for (const TreeCase& c : cases) {
        for (int variant = 0; variant < 2; ++variant) {
            std::mt19937 rng(uint32_t(7 * c.width + c.height + variant));
            std::vector<ReferenceBand> bands = randomDecomposition(c.width, c.height, c.nlev, rng);
            // The numbers of every level's children (1, 0) and (1, 1).
            std::vector<bool> zero(bands.size(), false);
            auto shape = Subband::build_tree(c.width, c.height, 1, c.nlev,
                                             Rectangle(0, 0, c.width - 1, c.height - 1), 0);
            for (Subband* n = shape.get(); n && n->hasChildren(); n = n->child(0, 0)) {
                zero[size_t(n->child(1, 1)->number)] = true;
                if (variant == 0) zero[size_t(n->child(1, 0)->number)] = true;
            }
            for (size_t n = 0; n < bands.size(); ++n)
                if (zero[n])
                    for (int32_t y = 0; y < bands[n].height; ++y)
                        for (int32_t x = 0; x < bands[n].width; ++x) bands[n].at(x, y) = 0.0f;
            for (SynthesisKernels set : kKernelSets) {
                if (!selectSynthesisKernels(set)) continue;
                const ReferenceBand image = referenceSynthesis(bands, c.nlev, 0);
                const Rectangle r(c.width / 4, 0, c.width - 1, c.height - 1);
                SCOPED_TRACE(::testing::Message() << kernelName(set) << " " << c.width << "x"
                                                  << c.height << " variant " << variant);
                auto root = Subband::build_tree(c.width, c.height, 1, c.nlev, r, 0);
                for (Subband* leaf = root->first_leaf(); leaf; leaf = leaf->next_leaf()) {
                    const bool shared = zero[size_t(leaf->number)];
                    if (shared) leaf->setZeroView(0);
                    leaf->allocate();
                    ASSERT_EQ(isSharedZeros(leaf->band(0)), shared) << leaf->number;
                    if (shared) continue;
                    const ReferenceBand& whole = bands[size_t(leaf->number)];
                    for (int32_t j = 0; j < leaf->height; ++j)
                        for (int32_t i = 0; i < leaf->width; ++i)
                            leaf->at(i, j) = whole.at(leaf->support->x0 + i, leaf->support->y0 + j);
                }
                synthesize(root.get(), InterruptFunction());
                for (int32_t y = r.y0; y <= r.y1; ++y)
                    for (int32_t x = r.x0; x <= r.x1; ++x)
                        ASSERT_EQ(bits(root->at(x - r.x0, y - r.y0)), bits(image.at(x, y))) << x << "," << y;
            }
            selectSynthesisKernels(SynthesisKernels::best);
        }
    }
}

// The decoder's strip sharing: loading the first strip, keeping the overlap,
// loading only the rest for the second, gives the oracle's rows for both.
TEST(Synthesis, ConsecutiveStripsThroughIntersectDifferenceAndCopy) {
    std::mt19937 rng(3);
    const int32_t w = 150, h = 300, nlev = 3;
    const std::vector<ReferenceBand> bands = randomDecomposition(w, h, nlev, rng);
    const ReferenceBand image = referenceSynthesis(bands, nlev, 0);
    const Rectangle strips[] = {Rectangle(10, 0, 140, 127), Rectangle(10, 128, 140, 255),
                                Rectangle(10, 256, 140, 299)};
    std::unique_ptr<Subband> current = Subband::build_tree(w, h, 1, nlev, strips[0], 0);
    fill(current.get(), bands, 1);
    for (size_t s = 0; s < 3; ++s) {
        std::unique_ptr<Subband> next, overlap;
        if (s + 1 < 3) {
            next = Subband::build_tree(w, h, 1, nlev, strips[s + 1], 0);
            overlap = Subband::intersect(current.get(), next.get(), nullptr);
            ASSERT_TRUE(overlap);
        }
        synthesize(current.get(), InterruptFunction());
        const Rectangle& r = strips[s];
        for (int32_t y = r.y0; y <= r.y1; ++y)
            for (int32_t x = r.x0; x <= r.x1; ++x)
                ASSERT_EQ(current->at(x - r.x0, y - r.y0), image.at(x, y)) << "strip " << s;
        if (!next) break;
        auto rest = Subband::difference(next.get(), overlap.get(), nullptr);
        // "Load" only the rest, then bring both parts into the next tree.
        for (Subband* leaf = rest->first_leaf(); leaf; leaf = leaf->next_leaf()) {
            if (!leaf->support) continue;
            leaf->allocate();
            const ReferenceBand& whole = bands[size_t(leaf->number)];
            for (int32_t j = 0; j < leaf->height; ++j)
                for (int32_t i = 0; i < leaf->width; ++i)
                    leaf->at(i, j) = whole.at(leaf->support->x0 + i, leaf->support->y0 + j);
        }
        next->copy(rest.get());
        next->copy(overlap.get());
        current = std::move(next);
    }
}

TEST(Synthesis, TreeShapesAndInterrupt) {
    // A root at level nlev is already complete.
    auto top = Subband::build_tree(40, 40, 1, 2, Rectangle(0, 0, 9, 9), 2);
    top->allocate();
    top->at(3, 3) = 5.0f;
    synthesize(top.get(), InterruptFunction());
    EXPECT_EQ(top->at(3, 3), 5.0f);

    auto root = Subband::build_tree(64, 32, 2, 2, Rectangle(10, 0, 19, 4), 0);
    for (Subband* l = root->first_leaf(); l; l = l->next_leaf()) l->allocate();
    synthesize(root.get(), InterruptFunction());
    EXPECT_FALSE(root->hasChildren());
    EXPECT_EQ(root->num_bands, 2);
    for (int32_t b = 0; b < 2; ++b) {
        ASSERT_NE(root->band(b), nullptr);
        EXPECT_TRUE(root->ownsBand(b));
    }
    EXPECT_EQ(root->width, 10);
    EXPECT_EQ(root->height, 5);
    EXPECT_EQ(root->row_step, 10);

    // An interrupt that fires at once stops after the first column of the
    // root's first vertical pass; the level below is merged by then.
    auto big = Subband::build_tree(64, 64, 1, 2, Rectangle(0, 0, 63, 63), 0);
    for (Subband* l = big->first_leaf(); l; l = l->next_leaf()) l->allocate();
    int calls = 0;
    EXPECT_THROW(synthesize(big.get(), [&] { return ++calls; }), Interrupt);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(big->child(0, 0)->hasChildren());
    EXPECT_EQ(big->child(0, 0)->band(0), nullptr);  // consumed by the root's merge
}

// The interrupt function is asked once per column of both column pairs of
// every band of the root's merge, spread over the merge; the first nonzero
// answer stops it at once with Interrupt, leaving a tree that can only be
// deleted (which must not leak or crash).
TEST(Synthesis, InterruptIsAskedOncePerColumnAndStopsAtTheFirstYes) {
    const int32_t bands = 2;
    auto build = [&] {
        auto t = Subband::build_tree(300, 40, bands, 2, Rectangle(7, 3, 290, 36), 0);
        for (Subband* l = t->first_leaf(); l; l = l->next_leaf()) l->allocate();
        return t;
    };
    auto tree = build();
    const int32_t perBand = tree->child(0, 0)->width + tree->child(1, 0)->width;
    int calls = 0;
    synthesize(tree.get(), [&] {
        ++calls;
        return 0;
    });
    EXPECT_EQ(calls, bands * perBand);
    for (int stopAt : {1, 2, perBand - 1, perBand + 5, bands * perBand}) {
        auto t = build();
        int asked = 0;
        EXPECT_THROW(synthesize(t.get(), [&] { return ++asked == stopAt ? 1 : 0; }), Interrupt)
            << "stop at " << stopAt;
        EXPECT_EQ(asked, stopAt);
    }
}

TEST(Synthesis, MalformedTreesAreRefused) {
    auto tree = [] {
        auto t = Subband::build_tree(32, 32, 1, 1, Rectangle(0, 0, 31, 31), 0);
        for (Subband* l = t->first_leaf(); l; l = l->next_leaf()) l->allocate();
        return t;
    };
    auto t = tree();
    t->organisation = 2;
    EXPECT_EQ(thrownMessage([&] { synthesize(t.get(), InterruptFunction()); }),
              "Unknown data organization encountered during subband synthesis.");
    t = tree();
    t->child(0, 1)->support->x1 -= 1;
    EXPECT_EQ(thrownMessage([&] { synthesize(t.get(), InterruptFunction()); }),
              "Error 1 in subroutine merge2.");
    t = tree();
    t->child(1, 1)->support->x0 += 1;
    EXPECT_EQ(thrownMessage([&] { synthesize(t.get(), InterruptFunction()); }),
              "Error 3 in subroutine merge2.");
    // Supports that no longer reach what the filters need fail instead of
    // reading beyond the coefficients.
    t = tree();
    t->child(0, 0)->support->y1 -= 3;
    t->child(0, 0)->height -= 3;
    EXPECT_NE(thrownMessage([&] { synthesize(t.get(), InterruptFunction()); }).find("do not cover"),
              std::string::npos);
    // Leaves that were never filled are refused, not dereferenced.
    auto empty = Subband::build_tree(32, 32, 1, 1, Rectangle(0, 0, 31, 31), 0);
    EXPECT_THROW(synthesize(empty.get(), InterruptFunction()), NullPointerException);
}
