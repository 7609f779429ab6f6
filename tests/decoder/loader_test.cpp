// Loading subband coefficients: strips through one cache continue code blocks
// where they stopped, regions load only what they meet, and bands without
// data or beyond the file's levels stay zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>

#include "buffer/exception.h"
#include "decoder/loader.h"
#include "decoder/subband.h"
#include "file/orvex_file.h"
#include "tests/support/decode_fixture.h"
#include "tests/support/test_paths.h"

namespace {

using namespace Vantor;

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        orvex_test::DecodeFixtureOptions o;
        // Level-1 low-pass band of 130 x 150 coefficients in blocks of 96;
        // code blocks of 48 rows straddle rows 63 / 64.
        o.width = 260;
        o.height = 300;
        o.bands = 2;
        o.levels = 1;
        o.blockSize = 96;
        o.codeBlockWidth = 24;
        o.codeBlockHeight = 48;
        o.absentBandEvery = 4;
        o.metadata.addValue<uint32_t>("IMAGE::COLOR_SCHEME", 3000);  // two multispectral bands
        fixture = orvex_test::makeDecodeFixture(o, orvex_test::scratchDir().string());
        file = std::make_unique<OrvexFile>(FileSpecification(fixture.path));
        stream = file->fileSpec().openForRead();
    }

    // Subband 0 (the low-pass band at the coarsest level) for the given rows
    // and columns.
    std::unique_ptr<Subband> lowPass(int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
        return std::make_unique<Subband>(file->width(), file->height(), file->numBands(),
                                         file->numLevels(), file->numLevels(),
                                         Region(x0, x1, y0, y1), false, nullptr, 0, 0);
    }

    // Both bands of a whole low-pass load equal the reference decode.
    void expectWholeLowPass(const Subband& sb) const {
        for (int32_t b = 0; b < 2; ++b) {
            const ReferenceBand want = fixture.reference(b, file->numLevels());
            for (int32_t y = 0; y < 150; ++y)
                for (int32_t x = 0; x < 130; ++x)
                    ASSERT_EQ(sb.at(x, y, b), want.at(x, y)) << "band " << b << " at " << x << "," << y;
        }
    }

    orvex_test::DecodeFixture fixture;
    std::unique_ptr<OrvexFile> file;
    std::unique_ptr<std::istream> stream;
};

TEST_F(Loader, TwoStripsThroughOneCacheEqualOneLoad) {
    CodeBlockCache once;
    auto whole = lowPass(0, 129, 0, 127);
    load(*whole, *file, 0, *stream, once, nullptr);

    CodeBlockCache cache;
    auto top = lowPass(0, 129, 0, 63);
    auto bottom = lowPass(0, 129, 64, 127);
    load(*top, *file, 0, *stream, cache, nullptr);
    EXPECT_GT(cache.size(), 0u) << "code blocks cut at row 63 keep a resume point";
    load(*bottom, *file, 0, *stream, cache, nullptr);
    EXPECT_GT(cache.statistics().codeBlocksResumed, 0);

    for (int32_t b = 0; b < 2; ++b)
        for (int32_t y = 0; y < 128; ++y)
            for (int32_t x = 0; x < 130; ++x) {
                const Subband& part = y < 64 ? *top : *bottom;
                ASSERT_EQ(part.at(x, y < 64 ? y : y - 64, b), whole->at(x, y, b))
                    << "band " << b << " at " << x << "," << y;
            }
    EXPECT_EQ(cache.statistics().coefficientsDecoded, once.statistics().coefficientsDecoded);
}

TEST_F(Loader, LoadedValuesAreTheDequantisedIndicesAndAbsentBandsStayZero) {
    // At the coarsest scale the low-pass band is the image: the reference
    // synthesis at that scale is the dequantised band itself.
    CodeBlockCache cache;
    auto sb = lowPass(0, 129, 0, 149);
    load(*sb, *file, file->numLevels(), *stream, cache, nullptr);
    expectWholeLowPass(*sb);
    bool sawAbsent = false;
    for (size_t k = 0; k < fixture.blocks[0].size(); ++k)
        if (!fixture.present[0][k][1]) {
            sawAbsent = true;
            const Region& r = fixture.blocks[0][k];
            EXPECT_EQ(sb->at(r.x0, r.y0, 1), 0.0f);
            EXPECT_EQ(sb->at(r.x1, r.y1, 1), 0.0f);
        }
    EXPECT_TRUE(sawAbsent);
}

// Storage that already holds values (a leaf of the decoder's current tree)
// comes out as a fresh load: the reference values where blocks have data and
// zeros elsewhere. After an interrupt, every sample is either what the load
// gave it or zero.
TEST_F(Loader, EverySampleIsWrittenOrZeroedWhateverTheStorageHeld) {
    const float garbage = std::numeric_limits<float>::quiet_NaN();
    CodeBlockCache cache;
    auto sb = lowPass(0, 129, 0, 149);
    sb->allocate();
    for (int32_t b = 0; b < 2; ++b) std::fill_n(sb->band(b), 130 * 150, garbage);
    load(*sb, *file, file->numLevels(), *stream, cache, nullptr);
    expectWholeLowPass(*sb);

    for (int stopAt : {2, 7, 40}) {
        CodeBlockCache interrupted;
        auto part = lowPass(0, 129, 0, 149);
        part->allocate();
        for (int32_t b = 0; b < 2; ++b) std::fill_n(part->band(b), 130 * 150, garbage);
        int checks = 0;
        EXPECT_THROW(load(*part, *file, file->numLevels(), *stream, interrupted,
                          [&] { return ++checks == stopAt ? 1 : 0; }),
                     Interrupt);
        int64_t loaded = 0;
        for (int32_t b = 0; b < 2; ++b)
            for (int32_t y = 0; y < 150; ++y)
                for (int32_t x = 0; x < 130; ++x) {
                    const float v = part->at(x, y, b);
                    ASSERT_TRUE(v == 0.0f || v == sb->at(x, y, b))
                        << "stop " << stopAt << " band " << b << " at " << x << "," << y << ": " << v;
                    loaded += v != 0.0f;
                }
        if (stopAt > 3) {
            EXPECT_GT(loaded, 0) << stopAt;
        }
    }
}

// Hundreds of small blocks in one support, some bands without data: past the
// few dozen rectangles the loader keeps, what it has written must stay and
// every gap must be zero.
TEST(LoaderManyBlocks, EveryBlockKeepsItsValuesAndEveryGapIsZero) {
    orvex_test::DecodeFixtureOptions o;
    o.width = 520;
    o.height = 60;
    o.bands = 2;
    o.levels = 1;
    o.blockSize = 4;
    o.codeBlockWidth = 4;
    o.codeBlockHeight = 4;
    o.absentBandEvery = 3;
    o.metadata.addValue<uint32_t>("IMAGE::COLOR_SCHEME", 3000);
    const orvex_test::DecodeFixture fixture =
        orvex_test::makeDecodeFixture(o, orvex_test::scratchDir().string(), "many_blocks.orx");
    const OrvexFile file{FileSpecification(fixture.path)};
    auto stream = file.fileSpec().openForRead();
    Subband sb(file.width(), file.height(), file.numBands(), file.numLevels(), file.numLevels(),
               Region(0, 259, 0, 29), false, nullptr, 0, 0);
    sb.allocate();
    for (int32_t b = 0; b < 2; ++b)
        std::fill_n(sb.band(b), 260 * 30, std::numeric_limits<float>::quiet_NaN());
    CodeBlockCache cache;
    load(sb, file, file.numLevels(), *stream, cache, nullptr);
    ASSERT_GT(fixture.blocks[0].size(), 400u);
    for (int32_t b = 0; b < 2; ++b) {
        const ReferenceBand want = fixture.reference(b, file.numLevels());
        for (int32_t y = 0; y < 30; ++y)
            for (int32_t x = 0; x < 260; ++x)
                ASSERT_EQ(sb.at(x, y, b), want.at(x, y)) << "band " << b << " at " << x << "," << y;
    }
}

TEST_F(Loader, HuffmanDecodersAreKeptOnlyForBlocksLaterStripsNeed) {
    CodeBlockCache cache;
    auto top = lowPass(0, 129, 0, 63);
    load(*top, *file, 0, *stream, cache, nullptr);
    EXPECT_GT(cache.huffmanCount(), 0u) << "blocks of rows 0 ... 95 go on below row 63";
    auto bottom = lowPass(0, 129, 64, 149);
    load(*bottom, *file, 0, *stream, cache, nullptr);
    EXPECT_EQ(cache.huffmanCount(), 0u) << "every block ends within rows 64 ... 149";

    // A load that no other follows keeps none, and gives the same values.
    CodeBlockCache last;
    last.setLaterLoads(false);
    auto alone = lowPass(0, 129, 0, 63);
    load(*alone, *file, 0, *stream, last, nullptr);
    EXPECT_EQ(last.huffmanCount(), 0u);
    for (int32_t b = 0; b < 2; ++b)
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 130; ++x)
                ASSERT_EQ(alone->at(x, y, b), top->at(x, y, b)) << "band " << b << " at " << x << "," << y;
    last.clear();
    EXPECT_TRUE(last.laterLoads()) << "a cleared cache starts over";
}

TEST_F(Loader, ASingleColumnDecodesOnlyUpToItsLastCoefficient) {
    CodeBlockCache cache;
    auto column = lowPass(30, 30, 0, 9);  // code block columns 24..47, rows 0..47
    load(*column, *file, 0, *stream, cache, nullptr);
    // Both bands of block 0 are present: at least 9 full rows of 24 plus 7
    // coefficients of row 9 in each (a final zero run may reach further), far
    // from the whole code block.
    EXPECT_GE(cache.statistics().coefficientsDecoded, 2 * (9 * 24 + 7));
    EXPECT_LT(cache.statistics().coefficientsDecoded, 2 * (12 * 24));
    EXPECT_EQ(cache.statistics().codeBlocksStarted, 2);
    CodeBlockCache fresh;
    auto wide = lowPass(24, 47, 0, 47);
    load(*wide, *file, 0, *stream, fresh, nullptr);
    for (int32_t y = 0; y < 10; ++y) EXPECT_EQ(column->at(0, y, 0), wide->at(6, y, 0));
}

TEST_F(Loader, SubbandsBeyondTheFileAreZeroAndReadNothing) {
    // A magnifying tree at scale -1 has detail leaves above full resolution.
    auto tree = Subband::build_tree(file->width(), file->height(), file->numBands(),
                                    file->numLevels(), Rectangle(0, 0, 9, 9), -1);
    CodeBlockCache cache;
    load_tree(*tree, *file, -1, *stream, cache, nullptr);
    int beyond = 0;
    for (Subband* leaf = tree->first_leaf(); leaf; leaf = leaf->next_leaf()) {
        if (leaf->number <= 3 * file->numLevels()) continue;
        ++beyond;
        for (int32_t b = 0; b < leaf->num_bands; ++b)
            for (int32_t y = 0; y < leaf->height; ++y)
                for (int32_t x = 0; x < leaf->width; ++x) ASSERT_EQ(leaf->at(x, y, b), 0.0f);
    }
    EXPECT_EQ(beyond, 3);
}

TEST_F(Loader, InterruptIsRaisedAtTheNextCheck) {
    CodeBlockCache cache;
    auto sb = lowPass(0, 129, 0, 149);
    int checks = 0;
    EXPECT_THROW(load(*sb, *file, 0, *stream, cache, [&] { return ++checks == 2 ? 1 : 0; }),
                 Interrupt);
    EXPECT_EQ(checks, 2);
}

TEST_F(Loader, AResumePointBeforeItsCodeBlockIsRefused) {
    // A cached state for code block 0 of band 0 of the first block that
    // points into the file header instead of behind the code block's start.
    CodeBlockCache cache;
    cache.store(CodeBlockKey{0, 1, 0, 0}, std::make_unique<CodeBlockState>(CodeBlockState{10, 0, 0, 24}));
    auto sb = lowPass(0, 129, 0, 40);
    try {
        load(*sb, *file, 0, *stream, cache, nullptr);
        FAIL() << "a resume point outside its code block was used";
    } catch (const Exception& e) {
        const std::string m = messageOf(e);
        EXPECT_NE(m.find("lies outside the code block"), std::string::npos) << m;
        EXPECT_NE(m.find(fixture.path), std::string::npos) << m;
    }
}

TEST_F(Loader, CacheKeysCompareAllFourNumbers) {
    CodeBlockCache cache;
    const CodeBlockKey a{0, 1, 2, 3};
    cache.store(a, std::make_unique<CodeBlockState>(CodeBlockState{10, 0xAB, 3, 7}));
    for (const CodeBlockKey& other : {CodeBlockKey{1, 1, 2, 3}, CodeBlockKey{0, 2, 2, 3},
                                      CodeBlockKey{0, 1, 3, 3}, CodeBlockKey{0, 1, 2, 4}})
        EXPECT_EQ(cache.find(other), nullptr);
    ASSERT_NE(cache.find(a), nullptr);
    EXPECT_EQ(cache.find(a)->count, 7);
    cache.store(a, std::make_unique<CodeBlockState>(CodeBlockState{12, 0, 0, 9}));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.find(a)->count, 9);
    cache.erase(a);
    EXPECT_EQ(cache.find(a), nullptr);
}

// Code blocks large enough to be decoded two at a time, with narrow ones at
// the right edge that are decoded alone in between.
class LoaderPairs : public ::testing::Test {
protected:
    static constexpr int32_t kWidth = 392;  // of the low-pass band

    void SetUp() override {
        orvex_test::DecodeFixtureOptions o;
        // Level-1 low-pass band of 392 x 200 in blocks of 96: code blocks of
        // 96 x 96, 8 wide at the right edge and 8 high at the bottom (too
        // small to pair).
        o.width = 2 * kWidth;
        o.height = 400;
        o.bands = 2;
        o.levels = 1;
        o.blockSize = 96;
        o.codeBlockWidth = 96;
        o.codeBlockHeight = 96;
        o.absentBandEvery = 4;
        o.metadata.addValue<uint32_t>("IMAGE::COLOR_SCHEME", 3000);
        fixture = orvex_test::makeDecodeFixture(o, orvex_test::scratchDir().string(), "pairs.orx");
        std::ifstream f(fixture.path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        const OrvexFile file{FileSpecification(fixture.path)};
        // The code blocks in the order the loader decodes them.
        auto it = file.database().create_iterator(0, Region(0, kWidth - 1, 0, 199));
        for (; it->current(); it->next())
            for (int32_t b = 0; b < it->current()->numBands(); ++b)
                if (it->current()->binWidth(b) != 0.0f && it->current()->numCodeBlocks(b) > 0)
                    starts.push_back(it->current()->codeBlockOffset(b, 0));
    }

    std::unique_ptr<Subband> lowPass(const OrvexFile& file, int32_t y0, int32_t y1) const {
        auto sb = std::make_unique<Subband>(file.width(), file.height(), file.numBands(),
                                            file.numLevels(), file.numLevels(),
                                            Region(0, kWidth - 1, y0, y1), false, nullptr, 0, 0);
        sb->allocate();
        for (int32_t b = 0; b < 2; ++b)
            std::fill_n(sb->band(b), kWidth * (y1 - y0 + 1), std::numeric_limits<float>::quiet_NaN());
        return sb;
    }

    // A copy of the file with `damage` applied, and the loader's message for it.
    std::string loadDamaged(const std::function<void(std::string&)>& damage, Subband& sb,
                            const std::string& name) const {
        std::string copy = bytes;
        damage(copy);
        const std::string path = (orvex_test::scratchDir() / name).string();
        std::ofstream(path, std::ios::binary).write(copy.data(), std::streamsize(copy.size()));
        const OrvexFile file{FileSpecification(path)};
        auto stream = file.fileSpec().openForRead();
        CodeBlockCache cache;
        try {
            load(sb, file, file.numLevels(), *stream, cache, nullptr);
        } catch (const Exception& e) {
            return messageOf(e);
        }
        return "";
    }

    orvex_test::DecodeFixture fixture;
    std::string bytes;
    std::vector<int64_t> starts;
};

TEST_F(LoaderPairs, PairedLoadsEqualTheReferenceInOneLoadAndInStrips) {
    const OrvexFile file{FileSpecification(fixture.path)};
    auto stream = file.fileSpec().openForRead();
    CodeBlockCache once;
    auto whole = lowPass(file, 0, 199);
    load(*whole, file, file.numLevels(), *stream, once, nullptr);
    EXPECT_GT(once.statistics().codeBlocksPaired, 8);

    CodeBlockCache cache;
    std::vector<std::unique_ptr<Subband>> strips;
    for (int32_t y0 : {0, 37, 96, 150}) {
        const int32_t y1 = y0 == 0 ? 36 : y0 == 37 ? 95 : y0 == 96 ? 149 : 199;
        strips.push_back(lowPass(file, y0, y1));
        load(*strips.back(), file, file.numLevels(), *stream, cache, nullptr);
    }
    EXPECT_GT(cache.statistics().codeBlocksResumed, 0);
    EXPECT_GT(cache.statistics().codeBlocksPaired, 8);
    for (int32_t b = 0; b < 2; ++b) {
        const ReferenceBand want = fixture.reference(b, file.numLevels());
        for (int32_t y = 0; y < 200; ++y) {
            const Subband& strip = *strips[y < 37 ? 0 : y < 96 ? 1 : y < 150 ? 2 : 3];
            const int32_t y0 = strip.support->y0;
            for (int32_t x = 0; x < kWidth; ++x) {
                ASSERT_EQ(whole->at(x, y, b), want.at(x, y)) << "band " << b << " at " << x << "," << y;
                ASSERT_EQ(strip.at(x, y - y0, b), want.at(x, y)) << "strip, band " << b << " at " << x << "," << y;
            }
        }
    }
}

TEST_F(LoaderPairs, TheFirstDamagedCodeBlockIsReportedAndThoseBeforeItStay) {
    ASSERT_GT(starts.size(), 12u);
    const std::string badMarker = "Invalid marker sequence";
    const std::string endsEarly = "ends before its last coefficient";
    using Damage = std::function<void(std::string&)>;
    auto markerAt = [](int64_t start) -> Damage {
        return [start](std::string& b) { b[size_t(start) + 1] = '\x00'; };
    };
    // The data ends three quarters of the way into the code block: a decode
    // left part way meets it only when it goes on.
    auto endAt = [&](int64_t start) -> Damage {
        int64_t end = int64_t(bytes.size());
        for (int64_t other : starts)
            if (other > start) end = std::min(end, other);
        const int64_t at = std::max<int64_t>(start + 6, start + (end - start) * 3 / 4);
        return [at](std::string& b) { b.replace(size_t(at), 2, "\xFF\xD9"); };
    };
    const OrvexFile file{FileSpecification(fixture.path)};
    // Every pair of neighbours in decoding order and the next but one:
    // paired ones, those decoded alone while one waits, and both mixed.
    for (size_t first = 0; first + 2 < starts.size(); ++first) {
        for (size_t gap : {size_t(1), size_t(2)}) {
            const size_t second = first + gap;
            // Two damages of different kinds: the message is that of the
            // code block the loader comes to first, either way round.
            for (bool markerFirst : {true, false}) {
                auto sb = lowPass(file, 0, 199);
                const Damage a = markerFirst ? markerAt(starts[first]) : endAt(starts[first]);
                const Damage b = markerFirst ? endAt(starts[second]) : markerAt(starts[second]);
                const std::string message = loadDamaged(
                    [&](std::string& bytes) {
                        b(bytes);  // the later one first: the replacement keeps offsets
                        a(bytes);
                    },
                    *sb, "pairs_damaged.orx");
                const std::string what = "code blocks " + std::to_string(first) + " and " +
                                         std::to_string(second) + (markerFirst ? " marker first" : " end first");
                EXPECT_NE(message.find(markerFirst ? badMarker : endsEarly), std::string::npos)
                    << what << ": " << message;
                // Every sample is either loaded or zero; nothing is left as it was.
                int64_t loaded = 0;
                for (int32_t band = 0; band < 2; ++band) {
                    const ReferenceBand want = fixture.reference(band, file.numLevels());
                    for (int32_t y = 0; y < 200; ++y)
                        for (int32_t x = 0; x < kWidth; ++x) {
                            const float v = sb->at(x, y, band);
                            ASSERT_TRUE(v == 0.0f || v == want.at(x, y))
                                << what << " band " << band << " at " << x << "," << y << ": " << v;
                            loaded += v != 0.0f;
                        }
                }
                if (first > 0) {
                    EXPECT_GT(loaded, 0) << what;
                }
            }
        }
    }
}

TEST_F(LoaderPairs, EverySampleIsWrittenOrZeroedWhenInterrupted) {
    const OrvexFile file{FileSpecification(fixture.path)};
    auto stream = file.fileSpec().openForRead();
    for (int stopAt : {2, 3, 4, 5, 8, 13, 21}) {
        CodeBlockCache cache;
        auto sb = lowPass(file, 0, 199);
        int checks = 0;
        EXPECT_THROW(load(*sb, file, file.numLevels(), *stream, cache,
                          [&] { return ++checks == stopAt ? 1 : 0; }),
                     Interrupt);
        for (int32_t band = 0; band < 2; ++band) {
            const ReferenceBand want = fixture.reference(band, file.numLevels());
            for (int32_t y = 0; y < 200; ++y)
                for (int32_t x = 0; x < kWidth; ++x) {
                    const float v = sb->at(x, y, band);
                    ASSERT_TRUE(v == 0.0f || v == want.at(x, y))
                        << "stop " << stopAt << " band " << band << " at " << x << "," << y << ": " << v;
                }
        }
    }
}

}  // namespace
