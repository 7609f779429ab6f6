// The block database over real files: the three memory models agree, grid
// queries touch only their cells, code blocks decode back to their indices,
// and damaged files are refused with messages naming them.
#include "decoder/block_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "buffer/exception.h"
#include "decoder/huffman_decoder.h"
#include "tests/support/byte_builder.h"
#include "tests/support/entropy_fixture.h"
#include "tests/support/expect_throws.h"
#include "tests/support/test_paths.h"

namespace Vantor {
namespace {

using orvex_test::be32At;
using orvex_test::EntropyFixture;
using orvex_test::EntropyFixtureOptions;
using orvex_test::makeEntropyFixture;
using orvex_test::thrownMessage;

// Tests loop over this list to hold the models to one behaviour, and RandomDamage picks from it
// with trial % 4, so a fifth model would need that divisor changed too.
const int kModels[] = {kDBSmallModel, kDBMediumModel, kDBMediumModel2, kDBLargeModel};

struct Seen {
    int32_t index;
    const DBInfo::BlockHeader* header;  // valid only while the iterator is at it
};

// Walks an iterator to its end, calling `visit` for each block.
void walk(const DBInfo& db, int32_t subband, const Region& region,
          const std::function<void(int32_t, const DBInfo::BlockHeader&)>& visit) {
    // A null current() marks the end, so a subband without blocks never reaches `visit`. The
    // header reference is good only during the call, because the next step may replace the header.
    // Callers therefore copy what they need, as text or as a tuple of coordinates.
    auto it = db.create_iterator(subband, region);
    for (; it->current(); it->next()) visit(it->blockIndex(), *it->current());
}

// Region takes x0, x1, y0, y1 with both ends included, hence the - 1: a subband of 25 x 20 gives
// {0, 24, 0, 19}.
Region wholeSubband(const DBInfo& db, int32_t s) {
    return {0, db.subbandWidth(s) - 1, 0, db.subbandHeight(s) - 1};
}

// Everything a header says, comparable across models.
using HeaderKey = std::tuple<int32_t, int32_t, int32_t, int32_t>;
// Flattens the header to text so that headers from different databases compare by content and not
// by address. The support is left out because callers use it as the map key or compare in order.
// The separators keep neighbouring numbers apart, so that 1 then 12 cannot read like 11 then 2.
std::string describe(const DBInfo::BlockHeader& h) {
    std::string d;
    for (int32_t b = 0; b < h.numBands(); ++b) {
        d += std::to_string(h.binWidth(b)) + "/" + std::to_string(h.codeBlockWidth(b)) + "x" +
             std::to_string(h.codeBlockHeight(b)) + ":";
        for (uint8_t c : h.huffmanCounts(b)) d += std::to_string(c) + ",";
        for (uint8_t v : h.huffmanValues(b)) d += std::to_string(v) + ",";
        for (int32_t k = 0; k < h.numCodeBlocks(b); ++k) d += std::to_string(h.codeBlockOffset(b, k)) + ";";
        d += "|";
    }
    return d;
}

class BlockDatabaseFile : public ::testing::Test {
protected:
    // Subband 2 is written without blocks, so the tests that loop over all subbands also pass
    // through an empty one. The other options stay at their defaults, which the tests rely on: 100
    // x 80, two bands, two levels, blocks of 16 and code blocks of 8.
    void SetUp() override {
        EntropyFixtureOptions opt;
        opt.emptySubbands = {2};
        fixture_ = makeEntropyFixture(opt);
        path_ = fixture_.writeTo(orvex_test::scratchDir().string());
    }
    // Kept beside the file as the reference: `content` says what was written, `indices` the
    // coefficients before coding, and `bytes` the raw file for reading offsets.
    EntropyFixture fixture_;
    std::string path_;
};

// The small model serves as reference for the other three. Headers are matched by support and not
// by position, since the small model follows file order while the grid models go column by column.
TEST_F(BlockDatabaseFile, ModelsAgreeOnWholeSubbands) {
    std::map<int, std::unique_ptr<DBInfo>> dbs;
    for (int m : kModels) dbs[m] = make_block_database(FileSpecification(path_), m);
    const DBInfo& sm = *dbs[kDBSmallModel];
    // Two levels give 3 * 2 + 1 = 7 subbands. This is an ASSERT because the loop below indexes the
    // fixture with the same count.
    ASSERT_EQ(sm.numSubbands(), 7);
    for (int32_t s = 0; s < sm.numSubbands(); ++s) {
        SCOPED_TRACE("subband " + std::to_string(s));
        // The small model yields file order with indices 1..N.
        std::map<HeaderKey, std::string> expected;
        int32_t n = 0;
        walk(sm, s, wholeSubband(sm, s), [&](int32_t index, const DBInfo::BlockHeader& h) {
            EXPECT_EQ(index, ++n);
            const Region& r = h.support();
            // The key is ordered x0, y0, x1, y1, unlike Region's own x0, x1, y0, y1. Both maps
            // have to be filled in the same order for the comparison to mean anything.
            expected[{r.x0, r.y0, r.x1, r.y1}] = describe(h);
        });
        // The count is checked against the header in the file and then against the fixture, so a
        // walk that stops early cannot pass just because all models stop at the same place.
        EXPECT_EQ(n, sm.subband_header(s).numBlocks);
        EXPECT_EQ(size_t(n), fixture_.content.subbands[size_t(s)].blocks.size());

        // The grid models yield the same headers, column interval first, with
        // indices ny * ix + iy + 1 (blocks tile the subband in 16 x 16 steps).
        const int32_t ny = (sm.subbandHeight(s) + 15) / 16;
        for (int m : {kDBMediumModel, kDBMediumModel2, kDBLargeModel}) {
            SCOPED_TRACE("model " + std::to_string(m));
            std::map<HeaderKey, std::string> got;
            std::vector<std::pair<int32_t, int32_t>> order;
            walk(*dbs[m], s, wholeSubband(*dbs[m], s), [&](int32_t index, const DBInfo::BlockHeader& h) {
                const Region& r = h.support();
                got[{r.x0, r.y0, r.x1, r.y1}] = describe(h);
                // In a 50 x 40 subband ny is (40 + 15) / 16 = 3, so the block at x0 = 16, y0 = 32
                // has index 3 * 1 + 2 + 1 = 6. In file order, row by row with four columns, the
                // same block is number 10.
                EXPECT_EQ(index, ny * (r.x0 / 16) + r.y0 / 16 + 1);
                order.push_back({r.x0, r.y0});
            });
            EXPECT_EQ(got, expected);
            // Pairs compare x0 first and y0 second, so a sorted list is exactly the order of
            // column intervals with the rows running inside each.
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        }
    }
}

// Uses the small model because it yields blocks in file order, which lets a plain counter pair
// each header with the block the fixture wrote.
TEST_F(BlockDatabaseFile, HeadersHoldWhatWasWritten) {
    auto db = make_block_database(FileSpecification(path_), kDBSmallModel);
    EXPECT_EQ(db->numBands(), 2);
    EXPECT_EQ(db->numLevels(), 2);
    EXPECT_EQ(db->width(), 100);
    EXPECT_EQ(db->height(), 80);
    for (int32_t s = 0; s < db->numSubbands(); ++s) {
        const auto& content = fixture_.content.subbands[size_t(s)];
        const DBInfo::SubbandHeader& sh = db->subband_header(s);
        EXPECT_EQ(sh.ditherX, content.ditherX);
        EXPECT_EQ(sh.ditherY, content.ditherY);
        EXPECT_EQ(sh.numSubbands, 7);
        // The table of subband offsets starts at byte 23, after a 4-byte tag, 3 more bytes and
        // four 32-bit numbers. Each entry takes 4 bytes, so subband 1 is looked up at byte 27.
        EXPECT_EQ(sh.position, be32At(fixture_.bytes, size_t(23 + 4 * s)));
        // Restarts for each subband and moves once per visited block; a skipped or repeated block
        // would shift every later comparison.
        size_t k = 0;
        walk(*db, s, wholeSubband(*db, s), [&](int32_t, const DBInfo::BlockHeader& h) {
            const BlockContent& block = content.blocks[k++];
            EXPECT_EQ(h.support(), block.support);
            for (int32_t b = 0; b < 2; ++b) {
                const BandContent& band = block.bands[size_t(b)];
                // A block may lack data for one band while it has data for another, so presence is
                // checked per band and the remaining checks are skipped for the absent one.
                if (!band.present) {
                    // Offset 0: no data, bin width 0, nothing to decode.
                    EXPECT_EQ(h.band(b).recordOffset, 0u);
                    EXPECT_EQ(h.binWidth(b), 0.0f);
                    EXPECT_EQ(h.numCodeBlocks(b), 0);
                    EXPECT_TRUE(h.huffmanValues(b).empty());
                    continue;
                }
                EXPECT_EQ(h.binWidth(b), band.binWidth);
                EXPECT_EQ(h.codeBlockWidth(b), 8);
                EXPECT_EQ(h.huffmanCounts(b), band.table.counts);
                EXPECT_EQ(h.huffmanValues(b), band.table.values);
                EXPECT_EQ(size_t(h.numCodeBlocks(b)), band.codeBlocks.size());
            }
        });
    }
}

// Follows the offsets and tables in the headers down to the coefficients: each code block is
// located, decoded with its band's table and compared with the indices the fixture encoded.
TEST_F(BlockDatabaseFile, CodeBlocksDecodeBackToTheirIndices) {
    auto db = make_block_database(FileSpecification(path_), kDBMediumModel);
    // A stream of the test's own, so that seeking to code blocks does not move a position the
    // database's iterator may depend on.
    std::ifstream in(path_, std::ios::binary);
    int decoded = 0, empty = 0;
    for (int32_t s = 0; s < db->numSubbands(); ++s) {
        const auto& blocks = fixture_.indices[size_t(s)];
        walk(*db, s, wholeSubband(*db, s), [&](int32_t index, const DBInfo::BlockHeader& h) {
            // Index ny * ix + iy + 1 back to the file-order block number.
            const int32_t ny = (db->subbandHeight(s) + 15) / 16;
            const int32_t cols = (db->subbandWidth(s) + 15) / 16;
            // Undoes the column-first numbering. With ny = 3 and cols = 4, index 6 gives (5 % 3) *
            // 4 + 5 / 3 = 9, the tenth block in file order, counted from zero as `blocks` is.
            const int32_t k = ((index - 1) % ny) * cols + (index - 1) / ny;
            const Region& sup = h.support();
            for (int32_t b = 0; b < h.numBands(); ++b) {
                // A bin width of zero marks an absent band, whose Huffman table is empty, so no
                // decoder is built for it.
                if (h.binWidth(b) == 0.0f) continue;
                // One table serves all code blocks of a band in this block, so the decoder is
                // built once outside the inner loop.
                HuffmanDecoder dec(h.huffmanCounts(b), h.huffmanValues(b), path_);
                for (int32_t j = 0; j < h.numCodeBlocks(b); ++j) {
                    const Region cb = h.codeBlockRegion(b, j);
                    // Zero-filled, so an all-zero code block compares correctly even if the
                    // decoder leaves the buffer untouched.
                    std::vector<int32_t> out(size_t(cb.width()) * size_t(cb.height()), 0);
                    // The previous decode may have run into the end of the file. A stream with its
                    // fail bit set refuses to seek, so the state is cleared first.
                    in.clear();
                    in.seekg(h.codeBlockOffset(b, j));
                    // A false result counts the block as empty but does not skip it: its
                    // coefficients are still compared below, and have to be zero in the fixture as
                    // well.
                    if (!dec.decompress(in, path_, out.data(), cb, cb, nullptr)) ++empty;
                    ++decoded;
                    const std::vector<int32_t>& ix = blocks[size_t(k)][size_t(b)];
                    // x and y are subband coordinates, and the two buffers have different origins
                    // and row lengths. For support 0..15 by 0..15 and code block 8..15 by 0..7,
                    // the coefficient at (9, 1) is out[1 * 8 + 1] and ix[1 * 16 + 9].
                    for (int32_t y = cb.y0; y <= cb.y1; ++y)
                        for (int32_t x = cb.x0; x <= cb.x1; ++x)
                            ASSERT_EQ(out[size_t(y - cb.y0) * size_t(cb.width()) + size_t(x - cb.x0)],
                                      ix[size_t(y - sup.y0) * size_t(sup.width()) + size_t(x - sup.x0)])
                                << "subband " << s << " block " << k << " band " << b << " at " << x
                                << ", " << y;
                }
            }
        });
    }
    // Guards against an empty pass: if the walk or the band check skipped everything, the
    // comparisons above would never run and the test would still succeed.
    EXPECT_GT(decoded, 100);
    EXPECT_GT(empty, 10);  // shared all-zero streams decode as none
}

TEST_F(BlockDatabaseFile, SmallRegionsTouchOnlyTheirCells) {
    // Subband 4 is 50 x 40 coefficients: blocks of 16 in a 4 x 3 grid.
    const Region regions[] = {
        {20, 20, 5, 5},       // one coefficient
        {15, 16, 31, 32},     // corners of four blocks
        {40, 5000, 0, 0},     // beyond the last boundary: the last interval
        {0, 49, 17, 17},      // one row through every column
    };
    // Stands in for the file system so that opened streams can be counted. The specification holds
    // a copy while the counts are read from this object, so copies of the source have to share
    // their contents and counters.
    orvex_test::MemoryStreamSource source;
    source.put(path_, fixture_.bytes);
    auto spec = FileSpecification(path_, std::make_shared<orvex_test::MemoryStreamSource>(source));
    for (const Region& q : regions) {
        std::set<HeaderKey> overlapping;
        for (const BlockContent& b : fixture_.content.subbands[4].blocks)
            if (b.support.overlaps(q))
                overlapping.insert({b.support.x0, b.support.y0, b.support.x1, b.support.y1});
        for (int m : kModels) {
            auto db = make_block_database(spec, m);
            // Taken after construction, because the large model may read the file while it is
            // being built; only the query itself must leave the count unchanged.
            const int opened = source.opened();
            std::set<HeaderKey> got;
            int32_t n = 0;
            walk(*db, 4, q, [&](int32_t, const DBInfo::BlockHeader& h) {
                const Region& r = h.support();
                got.insert({r.x0, r.y0, r.x1, r.y1});
                ++n;
            });
            if (m == kDBSmallModel) {
                // The small model leaves filtering to the caller: all 4 x 3 blocks come back,
                // including those outside the region.
                EXPECT_EQ(n, 12);  // the small model reads every block whatever the region
            } else {
                EXPECT_EQ(got, overlapping) << "model " << m << " region " << q.x0 << ".." << q.x1;
            }
            if (m == kDBLargeModel) {
                EXPECT_EQ(source.opened(), opened);  // answered without touching the file
            }
        }
    }
    // The databases and iterators were locals of the loops and are gone by now, so a stream still
    // counted here would have been leaked.
    EXPECT_EQ(source.openStreams(), 0);
}

// The subband has an ordinary size and the region covers it; only its block list is empty.
// current() has to be null straight after creation, before any next(), which is the condition
// walk() tests first.
TEST_F(BlockDatabaseFile, SubbandWithoutBlocksEndsAtOnce) {
    for (int m : kModels) {
        auto db = make_block_database(FileSpecification(path_), m);
        EXPECT_EQ(db->subband_header(2).numBlocks, 0);
        auto it = db->create_iterator(2, wholeSubband(*db, 2));
        EXPECT_EQ(it->current(), nullptr) << "model " << m;
    }
}

// Two iterators from one database are advanced in turn, so each needs its own position and header.
// Subbands 4 and 5 are both 50 x 40 and so share one layout, which makes supports and indices
// match step by step.
TEST_F(BlockDatabaseFile, IteratorsLiveSideBySide) {
    auto db = make_block_database(FileSpecification(path_), kDBMediumModel);
    auto a = db->create_iterator(4, wholeSubband(*db, 4));
    auto b = db->create_iterator(5, wholeSubband(*db, 5));
    int n = 0;
    for (; a->current() && b->current(); a->next(), b->next()) {
        EXPECT_EQ(a->current()->support(), b->current()->support());
        EXPECT_EQ(a->blockIndex(), b->blockIndex());
        ++n;
    }
    // The loop ends as soon as either iterator does, so the full count of 4 x 3 shows that neither
    // was cut short by the other.
    EXPECT_EQ(n, 12);
    // Dropped before its end: the header it owns goes with it (checked under ASan).
    auto c = db->create_iterator(4, wholeSubband(*db, 4));
    // Leaves the iterator in the middle of the subband. Locals are destroyed in reverse order, so
    // the iterators go before the database they came from.
    c->next();
}

// Headers kept in a cache are the headers a query reads: the next query
// shows the kept ones themselves, and a dropped one is read again.
TEST_F(BlockDatabaseFile, QueriesThroughACacheReuseTheHeadersTheyRead) {
    // Each model is walked three times: without a cache for reference, with an empty cache that
    // fills up, and with that cache after one header was dropped.
    for (int m : kModels) {
        auto db = make_block_database(FileSpecification(path_), m);
        const Region all = wholeSubband(*db, 4);
        std::vector<std::string> plain;
        walk(*db, 4, all, [&](int32_t, const DBInfo::BlockHeader& h) { plain.push_back(describe(h)); });
        ASSERT_FALSE(plain.empty());

        // Declared outside the iterator loops because it owns the headers that `first` points to;
        // the pointers have to outlive the iterator that delivered them.
        BlockHeaderCache cache;
        std::vector<const DBInfo::BlockHeader*> first;
        std::vector<int32_t> indices;
        for (auto it = db->create_iterator(4, all, &cache); it->current(); it->next()) {
            // first.size() is the number of blocks seen so far, so it indexes the reference before
            // the push below raises it.
            EXPECT_EQ(describe(*it->current()), plain[first.size()]) << "model " << m;
            first.push_back(it->current());
            indices.push_back(it->blockIndex());
        }
        ASSERT_EQ(first.size(), plain.size());
        // The large model already holds its headers in memory and puts none in the cache. Its
        // pointers stay the same from one query to the next for that reason.
        const bool reads = m != kDBLargeModel;
        EXPECT_EQ(cache.size(), reads ? plain.size() : 0u) << "model " << m;

        // For the models that read, this frees the header behind first[0], so that pointer must
        // not be followed any more. For the large model there is nothing to drop and the second
        // walk shows the same headers.
        cache.drop(4, indices[0]);
        size_t k = 0;
        for (auto it = db->create_iterator(4, all, &cache); it->current(); it->next(), ++k) {
            EXPECT_EQ(describe(*it->current()), plain[k]);
            // The header read again is compared with the cache's new entry and not with first[0]:
            // that one is gone, and the new one could land at the same address or another. The
            // remaining blocks have to show the very same pointers.
            if (reads && k == 0)
                EXPECT_EQ(cache.find(4, indices[0]), it->current()) << "read again and kept";
            else
                EXPECT_EQ(it->current(), first[k]) << "model " << m << " block " << k;
        }
        EXPECT_EQ(k, plain.size());
    }
}

// The grid by the plain construction: every support's x0 and x1 + 1 (and y0
// and y1 + 1) sorted and made distinct, each block's cell found by search,
// the cells in column-interval then row-interval order, a later block in a
// cell replacing an earlier one.
BlockGrid plainGrid(const std::vector<Region>& supports, const std::vector<uint32_t>& payloads) {
    // A slow but simple reference. Supports 0..15 and 16..24 give the boundaries {0, 16, 25}, the
    // starts {0, 16} and a step of 16.
    BlockGrid g;
    // Zero is a boundary even when no support begins there, so the first interval starts at the
    // subband's edge.
    std::set<int32_t> xs{0}, ys{0};
    for (const Region& r : supports) {
        // x1 is the last column included, so x1 + 1 is where the next block would start.
        // Neighbouring blocks thus share one boundary instead of leaving an interval one column
        // wide.
        xs.insert({r.x0, r.x1 + 1});
        ys.insert({r.y0, r.y1 + 1});
    }
    // The largest boundary only ends the last interval and starts none, so it is left out of the
    // starts. It stays in the set, where the step below still needs it.
    g.xStarts.assign(xs.begin(), std::prev(xs.end()));
    g.yStarts.assign(ys.begin(), std::prev(ys.end()));
    // The step is the widest interval, the last one included, which is why the walk goes over the
    // full set of boundaries and not over the starts.
    for (auto [starts, step, bounds] : {std::tuple{&g.xStarts, &g.stepX, &xs}, std::tuple{&g.yStarts, &g.stepY, &ys}})
        for (auto it = bounds->begin(); std::next(it) != bounds->end(); ++it)
            *step = std::max(*step, *std::next(it) - *it);
    // A map keyed by (ix, iy) does the ordering: iterating over it gives the column interval first
    // and then the row interval, whatever order the supports came in.
    std::map<std::pair<int32_t, int32_t>, uint32_t> cells;
    for (size_t k = 0; k < supports.size(); ++k) {
        const auto ix = std::find(g.xStarts.begin(), g.xStarts.end(), supports[k].x0);
        const auto iy = std::find(g.yStarts.begin(), g.yStarts.end(), supports[k].y0);
        // A support with x1 >= x0 and y1 >= y0 is always found, since its end boundary lies beyond
        // its start and so the start cannot be the one left out.
        if (ix == g.xStarts.end() || iy == g.yStarts.end()) continue;
        // Plain assignment makes the last block in a cell win; insert or emplace would keep the
        // first.
        cells[{int32_t(ix - g.xStarts.begin()), int32_t(iy - g.yStarts.begin())}] = payloads[k];
    }
    for (const auto& [at, payload] : cells) g.cells.push_back({at.first, at.second, payload});
    return g;
}

// The database's own grid construction, for supports made up by the test.
class GridProbe : public DBInfoMM {
public:
    using DBInfoMM::DBInfoMM;
    using DBInfo::buildGrid;
};

// Runs the database's grid and plainGrid over 300 made-up layouts and compares them field by
// field. The file supplies only a valid database and the subband's size; its own blocks play no
// part.
TEST(BlockGridBuild, GridsOfAnyLayoutEqualThePlainConstruction) {
    // Subbands of 500 x 150: boundaries over several words of a bitmap.
    EntropyFixtureOptions opt;
    opt.width = 1000;
    opt.height = 300;
    opt.levels = 1;
    opt.bands = 1;
    opt.blockSize = 64;
    opt.codeBlockSize = 32;
    const std::string path = makeEntropyFixture(opt).writeTo(orvex_test::scratchDir().string(), "grid.orx");
    const GridProbe probe{FileSpecification(path)};
    // With one level there are four subbands, so this is subband 3, half the image each way: 500 x
    // 150.
    const int32_t s = probe.numSubbands() - 1;
    const int32_t w = probe.subbandWidth(s), h = probe.subbandHeight(s);
    // A fixed seed repeats the same layouts on every run with the same standard library, so the
    // trial number in a failure message is enough to find the case again.
    std::mt19937 rng(7);
    auto uniform = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::vector<Region> supports;
        const int kind = trial % 4;
        if (kind < 2) {
            // Tiles of one size, row by row or column by column, some left
            // out, some stored twice, some swapped with their neighbour.
            const int32_t tw = uniform(1, w), th = uniform(1, h);
            for (int32_t y = 0; y < h; y += th)
                for (int32_t x = 0; x < w; x += tw)
                    supports.push_back({x, std::min(x + tw, w) - 1, y, std::min(y + th, h) - 1});
            // The sort is stable and compares x0 alone, so the tiles of one column keep their
            // order from top to bottom.
            if (kind == 1)
                std::stable_sort(supports.begin(), supports.end(),
                                 [](const Region& a, const Region& b) { return a.x0 < b.x0; });
            // The list grows and shrinks inside the loop, so its size is read again on each pass,
            // and k + 1 < size keeps the neighbour valid. Inserting puts a copy of the next tile
            // before the present one, so one cell occurs twice with another tile between.
            for (size_t k = 0; k + 1 < supports.size(); ++k) {
                const int32_t r = uniform(0, 9);
                if (r == 0) std::swap(supports[k], supports[k + 1]);
                if (r == 1) supports.insert(supports.begin() + ptrdiff_t(k), supports[k + 1]);
                if (r == 2) supports.erase(supports.begin() + ptrdiff_t(k));
            }
        } else {
            // Rectangles anywhere; with kind 3 also beyond the subband (which
            // the grid does not check: reading the records does).
            const int32_t n = uniform(1, 40), reach = kind == 3 ? 4 * w : w;
            for (int32_t k = 0; k < n; ++k) {
                // The far edges are drawn from x0 and y0 upwards, so a rectangle is never
                // inverted. Kind 3 reaches up to column 1999 in a subband 500 wide, while rows
                // stay within the subband.
                const int32_t x0 = uniform(0, reach - 1), y0 = uniform(0, h - 1);
                supports.push_back({x0, uniform(x0, reach - 1), y0, uniform(y0, h - 1)});
            }
        }
        if (supports.empty()) continue;
        std::vector<uint32_t> payloads(supports.size());
        // Each payload is distinct, so when two supports share a cell the result shows which of
        // them was kept.
        for (size_t k = 0; k < payloads.size(); ++k) payloads[k] = uint32_t(1000 + k);
        const BlockGrid got = probe.buildGrid(s, supports, payloads);
        const BlockGrid want = plainGrid(supports, payloads);
        EXPECT_EQ(got.xStarts, want.xStarts);
        EXPECT_EQ(got.yStarts, want.yStarts);
        EXPECT_EQ(got.stepX, want.stepX);
        EXPECT_EQ(got.stepY, want.stepY);
        // Has to stop the test on a mismatch, since the loop below indexes both lists by the
        // length of one.
        ASSERT_EQ(got.cells.size(), want.cells.size());
        for (size_t k = 0; k < got.cells.size(); ++k) {
            EXPECT_EQ(got.cells[k].ix, want.cells[k].ix) << k;
            EXPECT_EQ(got.cells[k].iy, want.cells[k].iy) << k;
            EXPECT_EQ(got.cells[k].payload, want.cells[k].payload) << k;
        }
    }
}

TEST(BlockHeaderLayout, CodeBlocksCutTheSupportRowByRow) {
    // 100 columns in code blocks of 32: four columns, the last 4 wide; 40 rows
    // in code blocks of 16: three rows, the last 8 high.
    DBInfo::BlockHeader::Band band;
    band.codeBlockWidth = 32;
    band.codeBlockHeight = 16;
    // Four columns by three rows make 12 entries. The number of offsets sets the valid range of
    // code-block numbers, and the zero offsets themselves are not read here.
    band.codeBlockOffsets.assign(12, 0);
    const DBInfo::BlockHeader h({200, 299, 60, 99}, {band});
    EXPECT_EQ(h.codeBlockRegion(0, 0), Region(200, 231, 60, 75));
    EXPECT_EQ(h.codeBlockRegion(0, 3), Region(296, 299, 60, 75));
    // Code block 4 is the first of the second row: its rows start at 60 + 16 = 76. Code block 11
    // is row 2, column 3, so it starts at 200 + 96 = 296 and 60 + 32 = 92 and is clipped to the
    // support.
    EXPECT_EQ(h.codeBlockRegion(0, 4), Region(200, 231, 76, 91));
    EXPECT_EQ(h.codeBlockRegion(0, 11), Region(296, 299, 92, 99));
    EXPECT_THROW(h.codeBlockRegion(0, 12), Exception);
    // The header was given a single band, so band 1 is out of range even though code block 0 would
    // exist.
    EXPECT_THROW(h.codeBlockOffset(1, 0), Exception);
}

TEST(FindInterval, EstimatesAndWalks) {
    const int32_t equal[] = {0, 16, 32, 48};
    // The gaps are 3, 37, 1 and 49, so the step passed below is 49. For a value inside the grid,
    // value / step cannot overshoot: 89 / 49 gives 1 while the answer is 3, and the rest has to be
    // walked.
    const int32_t unequal[] = {0, 3, 40, 41, 90};
    struct Case {
        const int32_t* starts;
        int32_t n, step, value, expected;
    };
    // Values past the last start belong to the last interval however large they are, and values
    // before the first start to interval 0, so a caller's region may reach beyond the grid.
    const Case cases[] = {
        {equal, 4, 16, 0, 0},     {equal, 4, 16, 15, 0},   {equal, 4, 16, 16, 1},
        {equal, 4, 16, 47, 2},    {equal, 4, 16, 48, 3},   {equal, 4, 16, 100000, 3},
        {unequal, 5, 49, 2, 0},   {unequal, 5, 49, 3, 1},  {unequal, 5, 49, 39, 1},
        {unequal, 5, 49, 40, 2},  {unequal, 5, 49, 41, 3}, {unequal, 5, 49, 89, 3},
        {unequal, 5, 49, 90, 4},  {unequal, 5, 49, -5, 0},  // before the first start
        {equal, 1, 16, 7, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_interval(c.value, c.starts, c.n, c.step), c.expected) << c.value;
    // With no intervals there is no index to return, so the call throws.
    EXPECT_EQ(thrownMessage([&] { find_interval(3, equal, 0, 16); }),
              "Error encountered in find_interval.");
}

TEST(SubbandSize, FollowsTheNumbering) {
    // 11 x 9 with one level: 6 x 5, 5 x 5, 6 x 4, 5 x 4.
    const std::pair<int32_t, int32_t> oneLevel[] = {{6, 5}, {5, 5}, {6, 4}, {5, 4}};
    // Odd sizes split with the larger part in the lower numbers: 11 becomes 6 and 5, and 9 becomes
    // 5 and 4. The width alternates fastest, the height changes after two subbands.
    for (int32_t n = 0; n < 4; ++n) {
        SubbandSize s = subbandSize(11, 9, 1, n);
        EXPECT_EQ(std::make_pair(s.width, s.height), oneLevel[n]) << n;
    }
    // 100 x 80 with two levels: level 2 (25 x 20 each), then level 1 (50 x 40 each).
    for (int32_t n = 0; n < 7; ++n) {
        SubbandSize s = subbandSize(100, 80, 2, n);
        EXPECT_EQ(s.width, n < 4 ? 25 : 50) << n;
        EXPECT_EQ(s.height, n < 4 ? 20 : 40) << n;
    }
    // Without levels there is nothing to split, and subband 0 is the whole image.
    EXPECT_EQ(subbandSize(7, 3, 0, 0).width, 7);
}

// Damaged copies of a fixture, each refused with its own message.
class DamagedFile : public ::testing::Test {
protected:
    // One level of a 40 x 32 image gives four subbands of 20 x 16. Each holds two blocks side by
    // side, columns 0..15 and 16..19, and the expected messages below depend on these numbers.
    void SetUp() override {
        EntropyFixtureOptions opt;
        opt.levels = 1;
        opt.width = 40;
        opt.height = 32;
        fixture_ = makeEntropyFixture(opt);
    }
    // Offsets of the fixture's structures.
    size_t subbandAt(int s) const { return be32At(fixture_.bytes, size_t(23 + 4 * s)); }
    // A subband header takes 8 bytes and is followed by the records. A record is six 32-bit words:
    // two band offsets, then x0, y0, x1, y1. The 6 is right only for a fixture with two bands.
    size_t recordAt(int s, int k) const { return subbandAt(s) + 8 + size_t(k) * 6 * 4; }
    size_t bandHeaderAt(int s, int k, int b) const {
        return be32At(fixture_.bytes, recordAt(s, k) + 4 * size_t(b));
    }
    // The 16 count bytes follow the 2-byte marker, and their sum is the number of value bytes
    // after them. What comes next therefore has no fixed offset and must be found through this
    // sum.
    size_t huffmanValueCount(size_t bandHeader) const {
        size_t v = 0;
        for (size_t i = 0; i < 16; ++i) v += fixture_.bytes[bandHeader + 2 + i];
        return v;
    }

    // Opens the bytes in `model` and walks every subband; the message of the
    // first failure, or "" when none.
    std::string openAndWalk(const std::vector<uint8_t>& bytes, int model) const {
        orvex_test::MemoryStreamSource source;
        source.put(kPath, bytes);
        FileSpecification spec(kPath, std::make_shared<orvex_test::MemoryStreamSource>(source));
        // The database lives inside the lambda, so it is destroyed before the streams are counted
        // below, whether or not something was thrown. Both opening and walking are covered because
        // the models need not meet the damage at the same moment.
        const std::string message = thrownMessage([&] {
            auto db = make_block_database(spec, model);
            for (int32_t s = 0; s < db->numSubbands(); ++s)
                walk(*db, s, wholeSubband(*db, s), [](int32_t, const DBInfo::BlockHeader&) {});
        });
        if (message == orvex_test::kNothingThrown) return "";
        EXPECT_EQ(source.openStreams(), 0) << "a failure left a stream open";
        return message;
    }

    // Just a key in the memory source, with no file behind it. The backslashes check that the path
    // reaches the messages unchanged.
    static constexpr const char* kPath = "D:\\data\\damaged.orx";
    EntropyFixture fixture_;
};

TEST_F(DamagedFile, RefusedWithMessagesNamingTheFile) {
    const std::string p = kPath;
    using orvex_test::ByteBuilder;
    const ByteBuilder good(fixture_.bytes);
    const size_t band = bandHeaderAt(1, 0, 0);
    // Skips the marker and counts (18 bytes), the values and the 4-byte bin width, which leaves
    // the offset of the code-block width; the height follows 4 bytes later.
    const size_t sizes = band + 18 + huffmanValueCount(band) + 4;
    // The check on the number of code blocks compares with what the file still holds, so the case
    // needs a header near the end. This block is 4 x 16, and code blocks of 1 x 1 make 64 of them.
    const size_t lastBand = bandHeaderAt(3, 1, 0);  // the last block of the file
    const size_t lastSizes = lastBand + 18 + huffmanValueCount(lastBand) + 4;
    struct Case {
        const char* name;
        ByteBuilder bytes;
        std::string expected;
    };
    // Each case patches its own copy of the good bytes, so damage does not add up. The numbers are
    // read as signed: 0xFFFFFFFF comes back as -1 and 0xFFFFFFF0 as -16. In a record, + 8 skips
    // the band offsets and + 8 more reaches x1, so 20 is one column too far and 10 lies before x0
    // = 16.
    const Case cases[] = {
        {"subband marker", ByteBuilder(good).patch8(subbandAt(0) + 1, 0xAB),
         "Marker problem in " + p + ". Possible file corruption."},
        {"subband header beyond the end", ByteBuilder(good).patchBE32(23 + 4, 0x00FFFFFF),
         "File read error."},
        {"block count beyond the file", ByteBuilder(good).patchBE32(subbandAt(1) + 4, 0x7FFFFFFF),
         "Error: subband 1 of " + p + " declares 2147483647 blocks, more than the file holds."},
        {"negative block count", ByteBuilder(good).patchBE32(subbandAt(0) + 4, 0xFFFFFFFF),
         "Error: subband 0 of " + p + " declares -1 blocks, more than the file holds."},
        {"support beyond the subband", ByteBuilder(good).patchBE32(recordAt(1, 0) + 8 + 8, 20),
         "Error: block support columns 0..20, rows 0..15 in subband 1 of " + p +
             " lies outside the subband's 20 x 16 coefficients."},
        {"inverted support", ByteBuilder(good).patchBE32(recordAt(0, 1) + 8 + 8, 10),
         "Error: block support columns 16..10, rows 0..15 in subband 0 of " + p +
             " lies outside the subband's 20 x 16 coefficients."},
        {"zero code-block width", ByteBuilder(good).patchBE32(sizes, 0),
         "Error: band header at offset " + std::to_string(band) + " of " + p +
             " gives a code-block size of 0 x 8."},
        {"negative code-block height", ByteBuilder(good).patchBE32(sizes + 4, 0xFFFFFFF0),
         "Error: band header at offset " + std::to_string(band) + " of " + p +
             " gives a code-block size of 8 x -16."},
        {"more code blocks than the file holds",
         ByteBuilder(good).patchBE32(lastSizes, 1).patchBE32(lastSizes + 4, 1),
         "Error: band header at offset " + std::to_string(lastBand) + " of " + p +
             " declares 64 code blocks, more than the file holds."},
        {"band header marker", ByteBuilder(good).patch8(band + 1, 0xAB),
         "Error reading " + p + ". Possible file corruption."},
        {"band header beyond the end", ByteBuilder(good).patchBE32(recordAt(2, 1), 0x00FFFFFF),
         "Error reading " + p + ". Possible file corruption."},
        {"cut inside the band headers", ByteBuilder(good).truncate(band + 20),
         "Error reading " + p + ". Possible file corruption."},
        {"cut inside the header", ByteBuilder(good).truncate(20), "Error reading " + p + "."},
        {"no bands", ByteBuilder(good).patchBE32(7, 0),
         "Error: " + p + " declares 0 bands; between 1 and 255 are supported."},
        {"absurd level count", ByteBuilder(good).patchBE32(11, 1000000),
         "Error: " + p + " declares 1000000 resolution levels; between 0 and 30 are supported."},
    };
    // The same text is expected from all four models, so a check added to one reading path has to
    // be matched in the others.
    for (const Case& c : cases)
        for (int m : kModels)
            EXPECT_EQ(openAndWalk(c.bytes.data(), m), c.expected) << c.name << ", model " << m;
    // The undamaged file has to pass in each model, which shows that the refusals above come from
    // the patches and not from the fixture.
    for (int m : kModels) EXPECT_EQ(openAndWalk(fixture_.bytes, m), "") << "model " << m;
}

TEST_F(DamagedFile, ModelsSubbandsAndMissingFiles) {
    // 4 and -1 lie just outside the known models. The test writes no x.orx, and the message
    // expected is about the model, so the model has to be checked before the file is opened.
    for (int bad : {4, -1})
        EXPECT_EQ(thrownMessage([&] { make_block_database(FileSpecification("x.orx"), bad); }),
                  "Unknown DBMemoryModel: " + std::to_string(bad));
    const std::string missing = (orvex_test::scratchDir() / "missing.orx").string();
    EXPECT_EQ(
        thrownMessage([&] { make_block_database(FileSpecification(missing), kDBMediumModel); }),
        "Error opening " + missing + " for read.");
    // One level gives subbands 0 to 3, so -1 and 4 are the nearest numbers outside the range on
    // either side.
    const std::string path = fixture_.writeTo(orvex_test::scratchDir().string());
    auto db = make_block_database(FileSpecification(path), kDBSmallModel);
    for (int32_t s : {-1, 4})
        EXPECT_EQ(thrownMessage([&] { db->subband_header(s); }),
                  "Internal error in DBInfo::SubbandHeader::subband_header.")
            << s;
}

}  // namespace
}  // namespace Vantor

namespace Vantor {
namespace {

TEST(LargeModel, RecordsRepeatingOneBandHeaderAreRefused) {
    // One 1024 x 1024 subband whose six records all name the same band header
    // of 2^20 one-coefficient code blocks: 4 MiB in the file, 24 MiB if the
    // large model copied it for every record.
    using orvex_test::ByteBuilder;
    // Header of 23 bytes, one 4-byte subband offset and 6 filler bytes put the records' subband at
    // 33. The band header then starts at 33 + 8 + 6 * 5 * 4 = 161; a record has five words here
    // because there is one band.
    const uint32_t records = 23 + 4 + 6;
    const uint32_t bandHeader = records + 8 + 6 * 5 * 4;
    // The band header has 30 bytes before its offsets: marker 2, counts 16, no values, bin width
    // 4, width and height 8. Then come 2^20 offsets of 4 bytes, so the stream starts at 4194495.
    // The offsets must agree with what is appended below.
    const uint32_t stream = bandHeader + 30 + (1u << 22);
    ByteBuilder b;
    b.str("orvx").bytes({1, 0, 0}).be32(1).be32(0).be32(1024).be32(1024);
    b.be32(records).fill(6);
    b.bytes({0xFF, 0xAC, 0, 0}).be32(6);
    for (int k = 0; k < 6; ++k) b.be32(bandHeader).be32(0).be32(0).be32(1023).be32(1023);
    // All 16 counts are zero, so no value bytes follow and the bin width comes directly after
    // them.
    b.bytes({0xFF, 0xAA}).fill(16).beFloat(1.0f).be32(1).be32(1);
    for (uint32_t k = 0; k < (1u << 20); ++k) b.be32(stream);
    b.bytes({0xFF, 0xA3, 0xFF, 0xD2});

    orvex_test::MemoryStreamSource source;
    source.put("big.orx", b.data());
    FileSpecification spec("big.orx", std::make_shared<orvex_test::MemoryStreamSource>(source));
    // Taken alone, each record is valid, since its 4 MiB of offsets are in the file. The refusal
    // has to come from the total over the records, and already at construction, because no block
    // is asked for here.
    EXPECT_EQ(thrownMessage([&] { make_block_database(spec, kDBLargeModel); }),
              "Error: the block records of big.orx name more code blocks than the file holds.");
    // The medium model holds one header at a time and serves the same file.
    auto db = make_block_database(spec, kDBMediumModel);
    auto it = db->create_iterator(0, {0, 1023, 0, 1023});
    ASSERT_TRUE(it->current());
    // 1024 x 1024 coefficients in code blocks of 1 x 1 make 2^20, so the header is served in full
    // and not cut down.
    EXPECT_EQ(it->current()->numCodeBlocks(0), 1 << 20);
}

}  // namespace
}  // namespace Vantor

namespace Vantor {
namespace {

// Random damage to a small file: opening, walking and decoding every code
// block either succeeds or raises a Vantor::Exception, never anything worse
// (the suite runs under the sanitizers too).
TEST(RandomDamage, EndsInResultsOrVantorExceptions) {
    EntropyFixtureOptions opt;
    opt.levels = 1;
    opt.width = 40;
    opt.height = 32;
    // Five does not divide the block size, so a block 16 wide is cut into 5, 5, 5 and 1, and the
    // damage also meets clipped code blocks.
    opt.codeBlockSize = 5;
    const EntropyFixture fixture = makeEntropyFixture(opt);
    std::mt19937 g(2024);
    int failures = 0, successes = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<uint8_t> bytes = fixture.bytes;
        const int hits = std::uniform_int_distribution<int>(1, 4)(g);
        for (int h = 0; h < hits; ++h) {
            // Mostly the index (where sizes and offsets live), sometimes anywhere.
            const size_t limit = std::bernoulli_distribution(0.7)(g) ? std::min<size_t>(bytes.size(), 400)
                                                                     : bytes.size();
            // A random byte may equal the one it replaces, and two hits may fall on the same
            // place, so some trials leave the file as good as whole.
            bytes[std::uniform_int_distribution<size_t>(0, limit - 1)(g)] = uint8_t(g());
        }
        orvex_test::MemoryStreamSource source;
        source.put("hurt.orx", bytes);
        FileSpecification spec("hurt.orx", std::make_shared<orvex_test::MemoryStreamSource>(source));
        const int model = kModels[trial % 4];
        try {
            auto db = make_block_database(spec, model);
            // Opened through the same specification, so this stream is counted too and has to be
            // closed again when an exception leaves the block.
            auto in = spec.openForRead(std::ios::binary);
            for (int32_t s = 0; s < db->numSubbands(); ++s) {
                walk(*db, s, wholeSubband(*db, s), [&](int32_t, const DBInfo::BlockHeader& h) {
                    for (int32_t b = 0; b < h.numBands(); ++b) {
                        // Bands without data have no code blocks and no table to build a decoder
                        // from.
                        if (h.numCodeBlocks(b) == 0) continue;
                        HuffmanDecoder dec(h.huffmanCounts(b), h.huffmanValues(b), "hurt.orx");
                        for (int32_t k = 0; k < h.numCodeBlocks(b); ++k) {
                            const Region cb = h.codeBlockRegion(b, k);
                            std::vector<int32_t> out(size_t(cb.width()) * size_t(cb.height()));
                            in->clear();
                            in->seekg(h.codeBlockOffset(b, k));
                            // The result is ignored: damaged data may decode to other coefficients
                            // without any error, and the test asks only how the call ends. The
                            // buffer has the size of the region, so a write past it would show
                            // under a sanitizer.
                            dec.decompress(*in, "hurt.orx", out.data(), cb, cb, nullptr);
                        }
                    }
                });
            }
            ++successes;
        } catch (const Exception&) {
            ++failures;
        }
        // The database and the stream were locals of the try block, so both ways out have closed
        // them by now.
        ASSERT_EQ(source.openStreams(), 0);
    }
    // Both outcomes have to occur often among the 2000 trials. Too few failures would mean the
    // damage misses what is checked, too few successes that hardly any trial reaches the decoder's
    // end.
    EXPECT_GT(failures, 200);
    EXPECT_GT(successes, 50);
}

}  // namespace
}  // namespace Vantor
