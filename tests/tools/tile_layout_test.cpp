// How `orvex decode` cuts a view into tiles for its threads: stripes and bands
// that cover the view exactly once, with boundaries placed where the tiles
// after them decode least of the code blocks before them (a boundary on a
// code-block edge makes the tile after it decode the whole block before it
// for the few coefficients its filters reach back).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/decode_fixture.h"
#include "tests/support/test_paths.h"
#include "tools/decode_plan.h"
#include "tools/decode_runner.h"

namespace {

using orvex::tool::CodeBlockGrid;
using orvex::tool::layoutTiles;
using orvex::tool::TileLayout;

// Starts from 0 up to `size`, strictly increasing.
void expectCover(const std::vector<int32_t>& starts, int32_t size, const std::string& what) {
    ASSERT_GE(starts.size(), 2u) << what;
    EXPECT_EQ(starts.front(), 0) << what;
    EXPECT_EQ(starts.back(), size) << what;
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_LT(starts[i - 1], starts[i]) << what << " " << i;
}

TEST(TileLayout, TilesCoverTheViewExactlyOnce) {
    struct Case {
        const char* name;
        int32_t width, height, pixelBytes, threads;
        bool bandsInMemory;
        CodeBlockGrid grid;
    };
    const Case cases[] = {
        {"mosaic in place", 16384, 16384, 3, 15, false, {512, 512, 0, 0, 2}},
        {"mosaic in order", 16384, 16384, 3, 15, true, {512, 512, 0, 0, 2}},
        {"region past an edge", 9000, 3000, 3, 8, false, {512, 512, -100, -100, 2}},
        {"grey", 4096, 2048, 1, 15, false, {512, 256, 0, 0, 2}},
        {"few rows", 5000, 70, 1, 12, true, {1024, 256, 0, 0, 2}},
        {"enlarged", 8800, 720, 3, 9, false, {2048, 1024, 0, 0, 16}},
        {"no grid", 10000, 999, 3, 15, true, {}},
    };
    for (const Case& c : cases) {
        const TileLayout layout =
            layoutTiles(c.width, c.height, c.pixelBytes, c.threads, 0, c.bandsInMemory, c.grid);
        expectCover(layout.stripeStarts, c.width, std::string(c.name) + " stripes");
        expectCover(layout.bandStarts, c.height, std::string(c.name) + " bands");
        for (size_t i = 1; i + 1 < layout.stripeStarts.size(); ++i)
            EXPECT_EQ(layout.stripeStarts[i] % 16, 0) << c.name;
        int32_t tallest = 0;
        for (int32_t b = 0; b < layout.bands(); ++b)
            tallest = std::max(tallest, layout.bandStarts[size_t(b) + 1] - layout.bandStarts[size_t(b)]);
        EXPECT_EQ(layout.bandRows, tallest) << c.name;
        EXPECT_GE(layout.threads, 1) << c.name;
        EXPECT_LE(layout.threads, std::min(c.threads, layout.tiles())) << c.name;
        if (c.bandsInMemory) EXPECT_LE(layout.slots, layout.bands()) << c.name;
        else EXPECT_EQ(layout.slots, layout.bands()) << c.name;
    }
}

// Even splits of 16384 columns into eight stripes fall on code-block edges of
// every level; each moves to just past the filters' reach of the three finest
// levels (32 pixels), or of four (64) on the edges that 4096-pixel code blocks
// share.
TEST(TileLayout, StripeBoundariesMoveOffCodeBlockEdges) {
    const CodeBlockGrid grid{512, 512, 0, 0, 2};
    const std::vector<int32_t> even{0, 2048, 4096, 6144, 8192, 10240, 12288, 14336, 16384};
    EXPECT_EQ(layoutTiles(16384, 16384, 3, 15, 0, false).stripeStarts, even);
    EXPECT_EQ(layoutTiles(16384, 16384, 3, 15, 0, false, grid).stripeStarts,
              (std::vector<int32_t>{0, 2080, 4160, 6176, 8256, 10272, 12352, 14368, 16384}));
    // Where the view begins 64 pixels past an edge, the splits that are then
    // past the reach of four levels stay; the others move back to 32 pixels
    // past the edge before them.
    EXPECT_EQ(layoutTiles(16384, 16384, 3, 15, 0, false, {512, 512, -64, -64, 2}).stripeStarts,
              (std::vector<int32_t>{0, 2016, 4096, 6112, 8192, 10208, 12288, 14304, 16384}));
    // Code blocks hardly wider than the filters' reach: nothing moves.
    EXPECT_EQ(layoutTiles(16384, 16384, 3, 15, 0, false, {16, 16, 0, 0, 2}).stripeStarts, even);
    // Views up to 4096 pixels wide stay one stripe; wider ones get stripes
    // of about 2048.
    for (const auto& [width, stripes] : {std::pair{4096, 1}, {4097, 2}, {5119, 2}, {5120, 3}, {6000, 3}})
        EXPECT_EQ(layoutTiles(width, 16384, 3, 15, 0, false, grid).stripes(), stripes) << width;
}

// Bands move by at most an eighth of a code block, and keep the same count;
// bands held in memory for an in-order writer keep their height.
TEST(TileLayout, BandBoundariesMoveLittle) {
    for (const int32_t rows : {256, 512}) {
        const CodeBlockGrid grid{512, rows, 0, 0, 2};
        const TileLayout even = layoutTiles(4096, 8192, 1, 15, 0, false);
        const TileLayout moved = layoutTiles(4096, 8192, 1, 15, 0, false, grid);
        ASSERT_EQ(moved.bands(), even.bands()) << rows;
        for (int32_t b = 1; b < even.bands(); ++b)
            EXPECT_LE(std::abs(moved.bandStarts[size_t(b)] - even.bandStarts[size_t(b)]), rows / 8)
                << rows << " band " << b;
        EXPECT_EQ(layoutTiles(4096, 8192, 1, 15, 0, true, grid).bandStarts,
                  layoutTiles(4096, 8192, 1, 15, 0, true).bandStarts)
            << rows;
    }
}

// A small view is decoded on one thread unless a count is asked for; a
// count asked for is kept.
TEST(DecodeThreads, SmallViewsTakeOneThreadUnlessACountIsAsked) {
    orvex_test::DecodeFixtureOptions o;
    o.width = 90;
    o.height = 200;
    o.bands = 3;
    const std::string dir = orvex_test::scratchDir().string();
    const orvex_test::DecodeFixture fixture = orvex_test::makeDecodeFixture(o, dir, "small.orx");
    orvex::tool::DecodeOptions options;
    options.input = fixture.path;
    options.output = dir + "/small.ppm";
    options.quiet = true;
    EXPECT_EQ(orvex::tool::runDecode(options, nullptr).threads, 1);
    options.threads = 3;
    EXPECT_EQ(orvex::tool::runDecode(options, nullptr).threads, 3);
}

}  // namespace
