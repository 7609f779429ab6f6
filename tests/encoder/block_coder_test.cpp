// Quantising and coding one band of a block: what the decoder makes of the
// streams is the quantiser's reconstruction, dither and empty code blocks included.
#include "encoder/block_coder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "buffer/exception.h"
#include "decoder/huffman_decoder.h"
#include "decoder/sq_descriptor.h"
#include "encoder/block_layout.h"

using namespace Vantor;

namespace {

struct Plane {
    int32_t width, height;
    std::vector<float> data;
};

// Laplacian-like coefficients with a share of exact zeros, as detail bands have.
Plane randomPlane(int32_t w, int32_t h, float scale, double zeros, uint32_t seed) {
    std::mt19937 rng(seed);
    std::exponential_distribution<float> mag(1.0f);
    std::uniform_real_distribution<double> u(0, 1);
    Plane p{w, h, std::vector<float>(size_t(w) * size_t(h))};
    for (float& v : p.data) v = u(rng) < zeros ? 0.0f : (u(rng) < 0.5 ? -1 : 1) * scale * mag(rng);
    return p;
}

// Decodes every code block of a coded band back into block-local indices.
std::vector<int32_t> decodeBand(const BandCoding& band, const Region& block) {
    std::vector<int32_t> out(size_t(block.width()) * size_t(block.height()), 0);
    const BandContent& c = band.content;
    HuffmanDecoder dec(c.table.counts, c.table.values);
    const std::vector<Region> cbs = codeBlocksOf(block, c.codeBlockWidth, c.codeBlockHeight);
    EXPECT_EQ(cbs.size(), c.codeBlocks.size());
    for (size_t k = 0; k < cbs.size(); ++k) {
        const Region& cb = cbs[k];
        std::vector<int32_t> values(size_t(cb.width()) * size_t(cb.height()), 0);
        // A stream is followed by other data in a file; a marker stands in for it.
        std::string bytes(c.codeBlocks[k].begin(), c.codeBlocks[k].end());
        bytes += "\xFF\xD1\xFF\xD1";
        std::istringstream in(bytes);
        dec.decompress(in, "test", values.data(), cb, cb, nullptr);
        for (int32_t y = 0; y < cb.height(); ++y)
            for (int32_t x = 0; x < cb.width(); ++x)
                out[size_t(cb.y0 - block.y0 + y) * size_t(block.width()) + size_t(cb.x0 - block.x0 + x)] =
                    values[size_t(y) * size_t(cb.width()) + size_t(x)];
    }
    return out;
}

}  // namespace

TEST(BlockCoder, StreamsDecodeToTheQuantisedValuesWithinTheBin) {
    struct Case {
        const char* name;
        int32_t cbw, cbh;
        bool dither, rd;
        float w;
    };
    const Case cases[] = {
        {"one code block", 0, 0, false, false, 1.5f},
        {"small code blocks", 16, 8, false, false, 1.5f},
        {"dither", 32, 32, true, false, 0.8f},
        {"rate-distortion", 0, 0, false, true, 1.5f},
        {"dither and rate-distortion", 24, 40, true, true, 3.0f},
        {"wide escapes", 0, 0, false, false, 0.01f},
    };
    const Region block(64, 64 + 99, 0, 69);  // 100 x 70, off the plane's origin
    const Plane plane = randomPlane(200, 80, 6.0f, 0.4, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuantiserSettings s;
        s.rateDistortion = c.rd;
        const int32_t cbw = c.cbw ? c.cbw : block.width(), cbh = c.cbh ? c.cbh : block.height();
        std::optional<DitherOffsets> d;
        if (c.dither) d = DitherOffsets{100, 7};
        BlockScratch scratch;
        const BandCoding band =
            codeBand(plane.data.data(), plane.width, block, c.w, d, cbw, cbh, s, scratch);
        ASSERT_FALSE(band.empty());
        EXPECT_EQ(band.content.binWidth, c.w);
        const std::vector<int32_t> q = decodeBand(band, block);
        double err = 0;
        for (int32_t y = 0; y < block.height(); ++y) {
            for (int32_t x = 0; x < block.width(); ++x) {
                const int32_t X = block.x0 + x, Y = block.y0 + y;
                const double c0 = plane.data[size_t(Y) * size_t(plane.width) + size_t(X)];
                double v = reconstruct(q[size_t(y) * size_t(block.width()) + size_t(x)], c.w);
                if (d) v -= double(c.w) * ditherAt(*d, X, Y);
                // Within the zero bin or one bin of the value, plus the dither.
                const double bound = c.w * ((c.rd ? 2.0 : 1.0) + (d ? 0.25 : 0.0)) + 1e-3;
                ASSERT_LE(std::fabs(v - c0), bound) << "at " << X << "," << Y;
                err += (v - c0) * (v - c0);
            }
        }
        EXPECT_NEAR(band.squaredError, err, 1e-6 * err + 1e-9);
    }
}

TEST(BlockCoder, RateDistortionTradesErrorForBytes) {
    const Region block(0, 127, 0, 127);
    const Plane plane = randomPlane(128, 128, 2.0f, 0.5, 9);
    QuantiserSettings plain, rd;
    plain.rateDistortion = false;
    rd.rateDistortion = true;
    rd.lambda = 0.5f;
    BlockScratch scratch;
    const BandCoding a = codeBand(plane.data.data(), 128, block, 1.0f, {}, 128, 128, plain, scratch);
    const BandCoding b = codeBand(plane.data.data(), 128, block, 1.0f, {}, 128, 128, rd, scratch);
    EXPECT_LT(b.streamBytes(), a.streamBytes());
    EXPECT_GT(b.squaredError, a.squaredError);
}

TEST(BlockCoder, ZeroContentGivesAnEmptyBandOrSharedEmptyStreams) {
    // Nothing above the dead zone anywhere: the band is stored as record offset 0.
    Plane small = randomPlane(64, 64, 0.01f, 0.0, 5);
    BlockScratch scratch;
    const Region all(0, 63, 0, 63);
    BandCoding e = codeBand(small.data.data(), 64, all, 1.0f, {}, 64, 64, QuantiserSettings{}, scratch);
    EXPECT_TRUE(e.empty());
    EXPECT_TRUE(e.content.codeBlocks.empty());
    double sq = 0;
    for (float v : small.data) sq += double(v) * v;
    EXPECT_NEAR(e.squaredError, sq, 1e-9);

    // One strong coefficient in the last of four code blocks: the first three are
    // all-zero code blocks, stored as the bare marker pair the assembler shares.
    small.data[size_t(50) * 64 + 50] = 40.0f;
    BandCoding one = codeBand(small.data.data(), 64, all, 1.0f, {}, 32, 32, QuantiserSettings{}, scratch);
    ASSERT_FALSE(one.empty());
    const std::vector<uint8_t> bare = {0xFF, 0xA3};
    ASSERT_EQ(one.content.codeBlocks.size(), 4u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(one.content.codeBlocks[size_t(k)], bare);
    EXPECT_GT(one.content.codeBlocks[3].size(), 2u);
    const std::vector<int32_t> q = decodeBand(one, all);
    EXPECT_EQ(q[size_t(50) * 64 + 50], int32_t(40.0f + 0.35f));

    EXPECT_THROW(codeBand(small.data.data(), 64, all, 0.0f, {}, 64, 64, QuantiserSettings{}, scratch),
                 InvalidArgumentException);
}
