// Whole files from OrvexWriter: what a plain decode makes of them, the rate
// control, the file's structure and metadata, and refused input.
#include "encoder/orvex_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "buffer/exception.h"
#include "decoder/block_database.h"
#include "file/file_specification.h"
#include "file/metadata_value.h"
#include "file/orvex_metadata.h"
#include "file/tag_set.h"
#include "tests/support/decode_harness.h"
#include "tests/support/encoder_oracle.h"
#include "tests/support/test_paths.h"

using namespace Vantor;
using orvex_test::oracleDecode;
using orvex_test::psnr;

namespace {

// A photo-like test picture: smooth shading, edges, texture and a little noise;
// for colour, channels that differ but correlate.
std::vector<uint8_t> picture(int32_t w, int32_t h, int32_t bands, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<uint8_t> px(size_t(w) * size_t(h) * size_t(bands));
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const double base = 110 + 70 * std::sin(x * 0.05) * std::cos(y * 0.031) +
                                ((x / 23 + y / 17) % 2 ? 25 : -25) + 12 * std::sin(x * 0.9 + y * 0.4);
            for (int32_t b = 0; b < bands; ++b) {
                const double v = base * (1.0 - 0.15 * b) + 20 * b * std::cos(y * 0.07) + noise(rng);
                px[(size_t(y) * size_t(w) + size_t(x)) * size_t(bands) + size_t(b)] =
                    uint8_t(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return px;
}

struct Encoded {
    std::string path;
    EncodeResult result;
};

Encoded encodeTo(const std::string& name, const std::vector<uint8_t>& px, int32_t w, int32_t h,
                 int32_t bands, EncodeOptions opt, OrvexWriter* configured = nullptr) {
    Encoded e;
    e.path = (orvex_test::scratchDir() / name).string();
    OrvexWriter local(opt);
    OrvexWriter& writer = configured ? *configured : local;
    EncodeSource src;
    src.pixels = px.data();
    src.width = w;
    src.height = h;
    src.bands = bands;
    std::ofstream out(e.path, std::ios::binary);
    e.result = writer.write(src, out);
    out.close();
    return e;
}

EncodeOptions fine(float w = 0.25f) {
    EncodeOptions o;
    o.binWidth = w;
    return o;
}

// A region decoded in strips of `stripHeight` rows gives exactly the planes
// of the whole decode at that scale over the same area.
void expectRegionAsInWholeDecode(const OrvexFile& file, int32_t scale, const Rectangle& region,
                                 int32_t stripHeight) {
    SCOPED_TRACE("scale " + std::to_string(scale) + " region " + std::to_string(region.x0) + "," +
                 std::to_string(region.y0));
    orvex_test::DecodeRequest whole;
    whole.scale = scale;
    const orvex_test::DecodeResult all = orvex_test::runDecode(file, whole);
    orvex_test::DecodeRequest part;
    part.scale = scale;
    part.wholeImage = false;
    part.region = region;
    part.stripHeight = stripHeight;
    const orvex_test::DecodeResult got = orvex_test::runDecode(file, part);
    ASSERT_EQ(got.planes.size(), all.planes.size());
    int64_t differing = 0;
    for (size_t b = 0; b < got.planes.size(); ++b)
        for (int32_t y = got.area.y0; y <= got.area.y1; ++y)
            for (int32_t x = got.area.x0; x <= got.area.x1; ++x)
                differing += got.planes[b].at(x - got.area.x0, y - got.area.y0) !=
                             all.planes[b].at(x - all.area.x0, y - all.area.y0);
    EXPECT_EQ(differing, 0);
}

}  // namespace

TEST(OrvexWriter, FineBinWidthDecodesCloseToTheInput) {
    struct Case {
        int32_t w, h, bands;
        bool dither;
        int32_t levels;
    };
    const Case cases[] = {
        {64, 48, 1, true, -1},  {64, 48, 3, true, -1},  {64, 48, 4, true, -1},
        {97, 61, 3, false, -1}, {300, 190, 1, true, -1}, {300, 190, 3, true, 4},
        {13, 7, 1, true, -1},   {1, 40, 1, true, -1},    {40, 1, 3, true, -1},
        {1, 1, 4, false, -1},   {5, 5, 1, false, 1},     {260, 9, 3, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.bands) +
                     (c.dither ? " dither" : " no dither"));
        const std::vector<uint8_t> px = picture(c.w, c.h, c.bands);
        EncodeOptions o = fine();
        o.dither = c.dither;
        o.levels = c.levels;
        o.blockSize = 32;  // several blocks even for small images
        const Encoded e = encodeTo("fine.orx", px, c.w, c.h, c.bands, o);
        const orvex_test::OracleImage img = oracleDecode(e.path);
        EXPECT_EQ(img.width, c.w);
        EXPECT_EQ(img.height, c.h);
        EXPECT_EQ(img.bands, c.bands);
        EXPECT_EQ(img.dither, c.dither);
        if (c.levels >= 0) {
            EXPECT_EQ(img.levels, c.levels);
        }
        EXPECT_GT(psnr(img.pixels, px), 45.0);
    }
}

TEST(OrvexWriter, RateControlLandsWithinThreePercent) {
    struct Case {
        int32_t bands;
        double ratio;
        int32_t codeBlock;
    };
    const int32_t w = 320, h = 240;
    for (const Case& c : {Case{1, 6, 0}, Case{1, 25, 64}, Case{3, 12, 0}, Case{3, 40, 0},
                          Case{4, 20, 0}}) {
        SCOPED_TRACE("bands " + std::to_string(c.bands) + " ratio " + std::to_string(c.ratio));
        const std::vector<uint8_t> px = picture(w, h, c.bands, 5);
        EncodeOptions o;
        o.targetRatio = c.ratio;
        o.codeBlockWidth = o.codeBlockHeight = c.codeBlock;
        const Encoded e = encodeTo("rate.orx", px, w, h, c.bands, o);
        const double target = double(w) * h * c.bands / c.ratio;
        const double size = double(std::filesystem::file_size(e.path));
        EXPECT_EQ(uint64_t(size), e.result.fileBytes);
        EXPECT_NEAR(size / target, 1.0, 0.03);
        EXPECT_TRUE(e.result.targetReached);
        EXPECT_GT(psnr(oracleDecode(e.path).pixels, px), 20.0);
    }
}

TEST(OrvexWriter, UnreachableTargetsAreReportedNotHidden) {
    const std::vector<uint8_t> px = picture(64, 64, 1, 2);
    EncodeOptions o;
    o.targetRatio = 100000;  // below the size of the header and index alone
    const Encoded e = encodeTo("far.orx", px, 64, 64, 1, o);
    EXPECT_FALSE(e.result.targetReached);
    EXPECT_EQ(oracleDecode(e.path).width, 64);  // still a valid file
}

TEST(OrvexWriter, FileStructure) {
    // Left half constant, right half textured: the constant blocks of every detail
    // subband have nothing to store.
    const int32_t w = 256, h = 128;
    std::vector<uint8_t> px = picture(w, h, 3, 8);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < 100; ++x)
            for (int b = 0; b < 3; ++b) px[(size_t(y) * w + size_t(x)) * 3 + size_t(b)] = 77;
    for (bool dither : {true, false}) {
        SCOPED_TRACE(dither ? "dither" : "no dither");
        EncodeOptions o;
        o.targetRatio = 10;
        o.blockSize = 16;
        o.codeBlockWidth = o.codeBlockHeight = 8;
        o.dither = dither;
        const Encoded e = encodeTo("layout.orx", px, w, h, 3, o);
        const uint64_t fileSize = std::filesystem::file_size(e.path);
        const FileSpecification spec(e.path);
        for (int model : {kDBSmallModel, kDBLargeModel}) {
            std::unique_ptr<DBInfo> db = make_block_database(spec, model);
            int emptyBands = 0, keptBlocks = 0;
            std::set<int> ditherOffsets;
            for (int32_t s = 0; s < db->numSubbands(); ++s) {
                const DBInfo::SubbandHeader& sh = db->subband_header(s);
                if (dither) {
                    ditherOffsets.insert(sh.ditherX * 256 + sh.ditherY);
                } else {
                    EXPECT_EQ(sh.ditherX + sh.ditherY, 0);
                }
                const Region all(0, db->subbandWidth(s) - 1, 0, db->subbandHeight(s) - 1);
                int blocks = 0;
                // Each subband is tiled with one block shape, sides of 8, 16 or
                // 32 (the writer's choice around the nominal 16): the largest
                // block's.
                int32_t sideX = 0, sideY = 0;
                for (auto it = db->create_iterator(s, all); it->current(); it->next()) {
                    sideX = std::max(sideX, it->current()->support().width());
                    sideY = std::max(sideY, it->current()->support().height());
                }
                EXPECT_LE(std::max(sideX, sideY), 32) << "subband " << s;
                for (auto it = db->create_iterator(s, all); it->current(); it->next()) {
                    const DBInfo::BlockHeader& b = *it->current();
                    ++blocks;
                    // Tensor grid: every block starts on a multiple of the block's
                    // sides and is full size unless it touches the subband's edge.
                    EXPECT_EQ(b.support().x0 % sideX, 0);
                    EXPECT_EQ(b.support().y0 % sideY, 0);
                    EXPECT_TRUE(b.support().width() == sideX || b.support().x1 == all.x1);
                    EXPECT_TRUE(b.support().height() == sideY || b.support().y1 == all.y1);
                    bool any = false;
                    for (int32_t band = 0; band < 3; ++band) {
                        if (b.binWidth(band) == 0.0f) {
                            ++emptyBands;
                            EXPECT_EQ(b.band(band).recordOffset, 0u);
                            continue;
                        }
                        any = true;
                        EXPECT_LT(b.band(band).recordOffset, fileSize);
                        for (int32_t k = 0; k < b.numCodeBlocks(band); ++k)
                            EXPECT_LT(uint64_t(b.codeBlockOffset(band, k)) + 2, fileSize);
                    }
                    EXPECT_TRUE(any) << "an all-empty block was stored";
                }
                EXPECT_EQ(blocks, sh.numBlocks);
                keptBlocks += blocks;
            }
            EXPECT_GT(emptyBands, 0);
            EXPECT_GT(keptBlocks, 0);
            if (dither) {
                EXPECT_GT(ditherOffsets.size(), 1u);  // subbands do not share a pattern
            }
        }
        EXPECT_EQ(OrvexMetadata(spec, e.result.levels).contains("IMAGE::NO_DITHER"), !dither);
        EXPECT_GT(psnr(oracleDecode(e.path).pixels, px), 25.0);
    }
}

TEST(OrvexWriter, MetadataKeysTypesAndValues) {
    const std::vector<uint8_t> px = picture(40, 30, 3);
    OrvexWriter writer(fine(1.0f));
    WriterGeoreference geo;
    geo.ulX = 500000.5;
    geo.ulY = 4000000.25;
    geo.resX = 2.0;
    geo.resY = 3.0;
    geo.horizontalUnits = 9001;
    geo.epsg = 32633;
    writer.setGeoreference(geo);
    writer.setNoData({1, 2, 3});
    writer.setInput("PNG", "in.png", 1234.0);
    writer.setCreationDate("2024-01-02T03:04:05Z");
    const Encoded e = encodeTo("meta.orx", px, 40, 30, 3, fine(1.0f), &writer);
    const OrvexMetadata md(FileSpecification(e.path), e.result.levels);
    auto cell = [&](const char* key, int col = 0) { return md.get(key).value(0, col); };
    EXPECT_EQ(cell("IMAGE::WIDTH").uint32Value(), 40u);
    EXPECT_EQ(cell("IMAGE::HEIGHT").uint32Value(), 30u);
    EXPECT_EQ(cell("IMAGE::BITS_PER_SAMPLE").uint16Value(), 8);
    EXPECT_EQ(cell("IMAGE::DATA_TYPE").uint32Value(), 0u);
    EXPECT_EQ(cell("IMAGE::XY_ORIGIN", 0).doubleValue(), 500000.5);
    EXPECT_EQ(cell("IMAGE::XY_ORIGIN", 1).doubleValue(), 4000000.25);
    EXPECT_EQ(cell("IMAGE::X_RESOLUTION").doubleValue(), 2.0);
    EXPECT_EQ(cell("IMAGE::Y_RESOLUTION").doubleValue(), 3.0);
    EXPECT_EQ(cell("IMAGE::HORIZONTAL_UNITS").uint16Value(), 9001);
    EXPECT_EQ(cell("GEO::ProjectedCSTypeGeoKey").uint16Value(), 32633);
    EXPECT_EQ(md.get("IMAGE::NO_DATA_VALUE").width(), 3);
    EXPECT_EQ(cell("IMAGE::NO_DATA_VALUE", 2).uint8Value(), 3);
    EXPECT_EQ(cell("IMAGE::INPUT_FORMAT").stringValue(), "PNG");
    EXPECT_EQ(cell("IMAGE::INPUT_NAME").stringValue(), "in.png");
    EXPECT_EQ(cell("IMAGE::INPUT_FILE_SIZE").doubleValue(), 1234.0);
    EXPECT_EQ(cell("IMAGE::CREATION_DATE").stringValue(), "2024-01-02T03:04:05Z");
    EXPECT_EQ(md.get("IMAGE::COMPRESSION_VERSION").width(), 3);
    EXPECT_EQ(cell("IMAGE::COMPRESSION_VERSION").type(), TYPE_SLONG);
    EXPECT_EQ(cell("IMAGE::COMPRESSION_NLEV").uint32Value(), uint32_t(e.result.levels));
    EXPECT_EQ(cell("IMAGE::COMPRESSION_BLOCK_SIZE").uint32Value(), 256u);
    EXPECT_FALSE(md.contains("IMAGE::TARGET_COMPRESSION_RATIO"));  // a bin width was given
    EXPECT_FALSE(md.contains("IMAGE::NO_DITHER"));
    EXPECT_FALSE(md.contains("IMAGE::X_ROTATION"));

    EncodeOptions r;
    r.targetRatio = 5;
    const Encoded e2 = encodeTo("meta2.orx", px, 40, 30, 3, r);
    const OrvexMetadata md2(FileSpecification(e2.path), e2.result.levels);
    EXPECT_FLOAT_EQ(md2.get("IMAGE::TARGET_COMPRESSION_RATIO").value(0, 0).floatValue(), 5.0f);
    EXPECT_FALSE(md2.contains("IMAGE::XY_ORIGIN"));
}

TEST(OrvexWriter, RefusesBadInputBeforeWritingAnything) {
    const std::vector<uint8_t> px = picture(16, 16, 4);
    struct Case {
        const char* what;
        int32_t w, h, bands;
        EncodeOptions opt;
        std::vector<uint8_t> noData;
    };
    EncodeOptions tooDeep = fine();
    tooDeep.levels = 3;  // 16 -> 8 -> 4: the third split would merge a 4-sample band
    EncodeOptions both = fine();
    both.targetRatio = 10;
    EncodeOptions neither;
    EncodeOptions tinyBin = fine(1e-5f);
    EncodeOptions smallBlock = fine();
    smallBlock.blockSize = 4;
    EncodeOptions bigCodeBlock = fine();
    bigCodeBlock.blockSize = 32;
    bigCodeBlock.codeBlockWidth = 64;
    bigCodeBlock.codeBlockHeight = 8;
    EncodeOptions halfCodeBlock = fine();  // a side given, the other left to the levels
    halfCodeBlock.codeBlockWidth = 16;
    EncodeOptions halfWhole = fine();
    halfWhole.codeBlockWidth = EncodeOptions::kWholeBlock;
    halfWhole.codeBlockHeight = 16;
    const Case cases[] = {
        {"two bands", 16, 16, 2, fine(), {}},
        {"no pixels", 0, 16, 1, fine(), {}},
        {"too many levels", 16, 16, 1, tooDeep, {}},
        {"ratio and bin width", 16, 16, 1, both, {}},
        {"neither", 16, 16, 1, neither, {}},
        {"bin width too small for 16-bit indices", 16, 16, 1, tinyBin, {}},
        {"block too small", 16, 16, 1, smallBlock, {}},
        {"code block larger than block", 16, 16, 1, bigCodeBlock, {}},
        {"code-block width without a height", 16, 16, 1, halfCodeBlock, {}},
        {"one side of the code block whole", 16, 16, 1, halfWhole, {}},
        {"no-data of the wrong length", 16, 16, 3, fine(), {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrvexWriter writer(c.opt);
        if (!c.noData.empty()) writer.setNoData(c.noData);
        EncodeSource src{px.data(), c.w, c.h, c.bands, 0};
        std::ostringstream out;
        EXPECT_THROW(writer.write(src, out), InvalidArgumentException);
        EXPECT_TRUE(out.str().empty());
    }
}

TEST(OrvexWriter, ProgressAndInterrupt) {
    const std::vector<uint8_t> px = picture(200, 150, 3);
    EncodeSource src{px.data(), 200, 150, 3, 0};
    EncodeOptions o;
    o.targetRatio = 15;
    {
        OrvexWriter writer(o);
        std::vector<float> seen;
        writer.setProgress([&](float f) { seen.push_back(f); });
        std::ostringstream out;
        writer.write(src, out);
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen.front(), 0.0f);
        EXPECT_EQ(seen.back(), 1.0f);
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
    }
    // Only the calling thread polls, so with helpers the number of polls depends on
    // how many items the scheduler leaves it: count them on one thread.
    o.threads = 1;
    for (int after : {1, 5, 40}) {
        SCOPED_TRACE(after);
        OrvexWriter writer(o);
        int calls = 0;
        writer.setInterrupt([&] { return ++calls > after ? 1 : 0; });
        std::ostringstream out;
        EXPECT_THROW(writer.write(src, out), Interrupt);
        EXPECT_TRUE(out.str().empty());
    }
}

// Rows handed over by a source give the same file as pixels in memory. The
// source is asked for every row once, top to bottom (here in two batches),
// and released once, after the last row and before the transform; a source
// that fails ends the write with nothing written and no release.
TEST(OrvexWriter, RowSourceGivesTheSameFileAndIsReleasedOnce) {
    const int32_t w = 2100, h = 2100;
    const std::vector<uint8_t> px = picture(w, h, 1, 9);
    EncodeOptions o = fine(4.0f);
    float lastProgress = 0.0f;
    auto encode = [&](const EncodeSource& src) {
        OrvexWriter writer(o);
        writer.setCreationDate("2001-09-09T01:46:40Z");
        writer.setProgress([&](float f) { lastProgress = f; });
        std::ostringstream out;
        writer.write(src, out);
        return out.str();
    };
    EncodeSource inMemory{px.data(), w, h, 1, 0};
    const std::string expected = encode(inMemory);

    EncodeSource rows;
    rows.width = w;
    rows.height = h;
    rows.bands = 1;
    int32_t nextRow = 0, batches = 0, releases = 0;
    rows.readRows = [&](int32_t first, int32_t count, uint8_t* dst) {
        ASSERT_EQ(first, nextRow);
        ASSERT_GT(count, 0);
        ASSERT_LE(first + count, h);
        std::copy(px.data() + size_t(first) * w, px.data() + size_t(first + count) * w, dst);
        nextRow += count;
        ++batches;
    };
    rows.release = [&] {
        EXPECT_EQ(nextRow, h) << "released before every row was read";
        EXPECT_LE(lastProgress, 0.04f) << "released after the transform began";
        ++releases;
    };
    EXPECT_EQ(encode(rows), expected);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(batches, 2);

    rows.readRows = [](int32_t first, int32_t, uint8_t*) {
        if (first > 0) throw Exception("input.png: unexpected end of the image data");
    };
    releases = 0;
    OrvexWriter writer(o);
    std::ostringstream out;
    try {
        writer.write(rows, out);
        FAIL() << "a failing row source went unnoticed";
    } catch (const Exception& e) {
        EXPECT_EQ(messageOf(e), "input.png: unexpected end of the image data");
    }
    EXPECT_TRUE(out.str().empty());
    EXPECT_EQ(releases, 0);
}

// Block sides are chosen per subband by rate-distortion cost. A textured patch
// in a smooth dithered field: the finest subbands take blocks smaller than
// the nominal side, so that the smooth blocks can be left out (no data, no
// dither), and at the same target size the file decodes better than with the
// nominal side everywhere. Without a choice every subband keeps the nominal side.
TEST(OrvexWriter, BlockSidesChosenByCostBeatTheFixedSide) {
    const int32_t w = 512, h = 512;
    std::vector<uint8_t> px(size_t(w) * size_t(h));
    const std::vector<uint8_t> patch = picture(120, 120, 1, 4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            px[size_t(y) * w + size_t(x)] =
                x >= 40 && x < 160 && y >= 40 && y < 160 ? patch[size_t(y - 40) * 120 + size_t(x - 40)]
                                                         : uint8_t(60 + (x + y) / 16);
    auto finestSides = [](const std::string& path) {
        const FileSpecification spec(path);
        std::unique_ptr<DBInfo> db = make_block_database(spec, kDBLargeModel);
        std::set<int32_t> sides;
        for (int32_t s = 0; s < db->numSubbands(); ++s) {
            const Region all(0, db->subbandWidth(s) - 1, 0, db->subbandHeight(s) - 1);
            for (auto it = db->create_iterator(s, all); it->current(); it->next()) {
                const Region b = it->current()->support();
                if (s >= db->numSubbands() - 3) sides.insert(b.width());
                // No shape is taller than wide (strips would meet more code
                // blocks), except where the subband's right edge cuts a block.
                if (b.x1 < db->subbandWidth(s) - 1) {
                    EXPECT_GE(b.width(), b.height()) << "subband " << s;
                }
            }
        }
        return sides;
    };
    EncodeOptions chosen;
    chosen.targetRatio = 12;
    EncodeOptions fixed = chosen;
    fixed.chooseBlockSizes = false;
    // (Each encodeTo empties the scratch folder: look at one file before the next.)
    const Encoded a = encodeTo("sides_chosen.orx", px, w, h, 1, chosen);
    EXPECT_EQ(finestSides(a.path), (std::set<int32_t>{128}));
    const double pa = psnr(oracleDecode(a.path).pixels, px);
    const Encoded f = encodeTo("sides_fixed.orx", px, w, h, 1, fixed);
    EXPECT_EQ(finestSides(f.path), (std::set<int32_t>{256}));
    const double pf = psnr(oracleDecode(f.path).pixels, px);
    ASSERT_TRUE(a.result.targetReached);
    ASSERT_TRUE(f.result.targetReached);
    EXPECT_GT(pa, pf + 0.5) << "chosen " << a.result.fileBytes << " bytes, fixed " << f.result.fileBytes;
}

// The code-block layout the band headers carry: by default one code block per
// block at the finest level and block-wide code blocks of 128 rows above it,
// from three levels above the finest on 128 x 32; one per block everywhere, or
// one given size everywhere, on request. Every present band of every block is
// looked at.
TEST(OrvexWriter, CodeBlockSizesPerLevelOrAsAsked) {
    const int32_t w = 700, h = 600, levels = 4;
    const std::vector<uint8_t> px = picture(w, h, 3, 6);
    struct Case {
        const char* what;
        int32_t width, height;  // as asked
        // Expected per level above the finest (0 .. 3) for 256 x 256 blocks.
        std::array<std::pair<int32_t, int32_t>, levels> expected;
    };
    const int32_t whole = EncodeOptions::kWholeBlock;
    const Case cases[] = {
        {"default", 0, 0, {{{256, 256}, {256, 128}, {256, 128}, {128, 32}}}},
        {"one per block", whole, whole, {{{256, 256}, {256, 256}, {256, 256}, {256, 256}}}},
        {"given size", 40, 24, {{{40, 24}, {40, 24}, {40, 24}, {40, 24}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EncodeOptions o = fine(2.0f);
        o.levels = levels;
        o.chooseBlockSizes = false;  // 256 x 256 blocks in every subband
        o.codeBlockWidth = c.width;
        o.codeBlockHeight = c.height;
        const Encoded e = encodeTo("code_blocks.orx", px, w, h, 3, o);
        const FileSpecification spec(e.path);
        std::unique_ptr<DBInfo> db = make_block_database(spec, kDBLargeModel);
        std::set<int32_t> levelsSeen;
        for (int32_t s = 0; s < db->numSubbands(); ++s) {
            const int32_t above = s == 0 ? levels - 1 : levels - 1 - (s - 1) / 3;
            const Region all(0, db->subbandWidth(s) - 1, 0, db->subbandHeight(s) - 1);
            for (auto it = db->create_iterator(s, all); it->current(); it->next()) {
                const DBInfo::BlockHeader& b = *it->current();
                for (int32_t band = 0; band < b.numBands(); ++band) {
                    if (b.binWidth(band) == 0.0f) continue;
                    SCOPED_TRACE("subband " + std::to_string(s) + " band " + std::to_string(band));
                    EXPECT_EQ(b.codeBlockWidth(band), c.expected[size_t(above)].first);
                    EXPECT_EQ(b.codeBlockHeight(band), c.expected[size_t(above)].second);
                    levelsSeen.insert(above);
                }
            }
        }
        EXPECT_EQ(levelsSeen, (std::set<int32_t>{0, 1, 2, 3}));
    }
}

// Regions of a file in the default layout, decoded in small strips (so that
// code blocks of 64 rows are left and resumed from strip to strip), give
// exactly the planes of the whole decode over the same area, at full and at
// reduced resolution.
TEST(OrvexWriter, RegionsOfTheDefaultLayoutMatchTheWholeDecode) {
    const int32_t w = 900, h = 700;
    const std::vector<uint8_t> px = picture(w, h, 3, 7);
    EncodeOptions o = fine(1.5f);
    o.blockSize = 128;  // several blocks, and code blocks within them, at every level
    const Encoded e = encodeTo("regions.orx", px, w, h, 3, o);
    const OrvexFile file{FileSpecification(e.path)};
    struct Case {
        int32_t scale;
        Rectangle region;
        int32_t stripHeight;
    };
    const Case cases[] = {
        {0, Rectangle(300, 250, 555, 420), 16},  // inside, crossing block and code-block edges
        {0, Rectangle(0, 0, 899, 699), 24},      // everything, in strips off the code-block rows
        {0, Rectangle(640, 63, 899, 65), 128},   // three rows on a code-block boundary
        {1, Rectangle(100, 90, 300, 250), 8},
        {2, Rectangle(10, 30, 224, 174), 0},     // one strip
    };
    for (const Case& c : cases) expectRegionAsInWholeDecode(file, c.scale, c.region, c.stripHeight);
}

// Images 8192 or more pixels wide have every block boundary 3 coefficients
// early and lower code blocks; their regions, at tile-aligned places and
// elsewhere, still give exactly the planes of the whole decode.
TEST(OrvexWriter, WideImagesMoveTheirBlockGridAndDecodeTheSame) {
    const int32_t w = 8192, h = 72;
    const std::vector<uint8_t> px = picture(w, h, 3, 8);
    EncodeOptions o = fine(1.5f);
    o.levels = 3;
    o.chooseBlockSizes = false;
    const Encoded e = encodeTo("wide.orx", px, w, h, 3, o);
    {
        const FileSpecification spec(e.path);
        std::unique_ptr<DBInfo> db = make_block_database(spec, kDBLargeModel);
        // The finest level's first subband: 4096 wide, blocks of 256 from 0,
        // 253, 509, ... up to the last, 259 wide.
        const int32_t s = db->numSubbands() - 3;
        std::set<int32_t> starts, ends;
        for (auto it = db->create_iterator(s, Region(0, db->subbandWidth(s) - 1, 0, db->subbandHeight(s) - 1));
             it->current(); it->next()) {
            starts.insert(it->current()->support().x0);
            ends.insert(it->current()->support().x1);
        }
        EXPECT_TRUE(starts.count(0) && starts.count(253) && starts.count(509) && starts.count(3837));
        EXPECT_FALSE(starts.count(256));
        EXPECT_TRUE(ends.count(4095) && ends.count(252));
        // One level above the finest: code blocks 64 rows high.
        auto it = db->create_iterator(s - 3, Region(0, 0, 0, 0));
        ASSERT_NE(it->current(), nullptr);
        EXPECT_EQ(it->current()->codeBlockHeight(0), 64);
    }
    const OrvexFile file{FileSpecification(e.path)};
    struct Case {
        int32_t scale;
        Rectangle region;
    };
    const Case cases[] = {
        {0, Rectangle(1024, 8, 2047, 63)},  // on multiples of the block size
        {0, Rectangle(1020, 0, 1030, 71)},  // across a moved boundary
        {1, Rectangle(512, 4, 1023, 35)},
    };
    for (const Case& c : cases) expectRegionAsInWholeDecode(file, c.scale, c.region, 16);
}
