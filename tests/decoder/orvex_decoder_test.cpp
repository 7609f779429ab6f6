// Whole decodes against the reference decode, strip against single-strip
// decodes, regions against crops, the at-most-once rule for coefficients, and
// the decoder's request handling (clipping, progress, interrupts, clean-up).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "buffer/exception.h"
#include "buffer/image_buffer.h"
#include "decoder/orvex_decoder.h"
#include "file/orvex_file.h"
#include "tests/support/decode_fixture.h"
#include "tests/support/decode_harness.h"
#include "tests/support/test_paths.h"

namespace {

using namespace Vantor;
using orvex_test::DecodeFixture;
using orvex_test::DecodeFixtureOptions;
using orvex_test::DecodeRequest;
using orvex_test::DecodeResult;
using orvex_test::runDecode;

// One row of the layout table. The name becomes the suffix of the generated test names, so it must
// be unique and use only letters, digits and underscores.
struct FileLayout {
    const char* name;
    int32_t width, height, bands, levels;
    int32_t blockSize, cbWidth, cbHeight;
    int model;  // block database memory model
    bool dither;
};

// Awkward sizes, level counts, band counts, layouts and all three memory
// models; code blocks taller than a strip so that strips resume them.
const FileLayout kLayouts[] = {
    {"grey_small_one_level", 11, 9, 1, 1, 8, 4, 4, 0, true},
    {"grey_odd_three_levels", 67, 45, 1, 3, 16, 16, 8, 0, true},
    {"rgb_two_levels_large_model", 53, 70, 3, 2, 32, 8, 40, 3, true},
    {"rgb_small_model_no_dither", 40, 33, 3, 2, 16, 16, 16, 1, false},
    {"cmyk_medium_model", 37, 29, 4, 2, 8, 8, 8, 2, true},
    {"grey_wide_single_code_block", 160, 41, 1, 2, 64, 64, 64, 0, true},
};

// Runs each test once per table row, on a freshly generated fixture opened with that row's memory
// model. The fixture supplies the reference planes and the count of coded coefficients that the
// decodes are measured against.
class DecoderLayouts : public ::testing::TestWithParam<FileLayout> {
protected:
    void SetUp() override {
        const FileLayout& l = GetParam();
        DecodeFixtureOptions o;
        o.width = l.width;
        o.height = l.height;
        o.bands = l.bands;
        o.levels = l.levels;
        o.blockSize = l.blockSize;
        o.codeBlockWidth = l.cbWidth;
        o.codeBlockHeight = l.cbHeight;
        o.dither = l.dither;
        // The seed depends on the size alone, so a layout has the same content in every run. The
        // current rows all give different seeds, for example 11 * 31 + 9 = 350 and 67 * 31 + 45 =
        // 2122.
        o.seed = unsigned(l.width * 31 + l.height);
        fixture = orvex_test::makeDecodeFixture(o, orvex_test::scratchDir().string());
        file = std::make_unique<OrvexFile>(FileSpecification(fixture.path), l.model);
    }

    // Full size, half size, the coarsest stored level and a twofold magnification. In the layout
    // with a single level the second and third entries are both 1, so that scale simply runs
    // twice.
    std::vector<int32_t> scales() const {
        return {0, 1, GetParam().levels, -1};
    }

    DecodeFixture fixture;
    std::unique_ptr<OrvexFile> file;
};

// Compares the float planes before any conversion to 8-bit pixels, and without a tolerance: the
// strip-wise synthesis must give bit for bit the values of the reference, so reordering its float
// arithmetic can break this test.
TEST_P(DecoderLayouts, StripWiseFloatPlanesEqualTheReferenceSynthesis) {
    for (int32_t scale : scales()) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        DecodeRequest r;
        r.scale = scale;
        // An odd height makes strips begin on odd and even rows in turn (0, 7, 14, 21), so both
        // phases of the halving between levels are met at a strip's edge.
        r.stripHeight = 7;
        const DecodeResult got = runDecode(*file, r);
        ASSERT_EQ(got.planes.size(), size_t(GetParam().bands));
        for (int32_t b = 0; b < GetParam().bands; ++b) {
            const ReferenceBand want = fixture.reference(b, scale);
            ASSERT_EQ(got.planes[size_t(b)].width, want.width);
            ASSERT_EQ(got.planes[size_t(b)].height, want.height);
            // Samples are stored row by row, so the message recovers the position from the index:
            // in a plane 67 wide, sample 70 is column 3 of row 1.
            for (size_t i = 0; i < want.data.size(); ++i)
                ASSERT_EQ(got.planes[size_t(b)].data[i], want.data[i])
                    << "band " << b << " sample " << i % size_t(want.width) << ","
                    << i / size_t(want.width);
        }
    }
}

// One decoder serves all scales and strip heights in turn, so anything an earlier request leaves
// behind would show up as a difference in a later one.
TEST_P(DecoderLayouts, StripsEqualOneStripAndRepeatedDecodesAgree) {
    OrvexDecoder decoder(*file);
    for (int32_t scale : scales()) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        DecodeRequest single;
        single.scale = scale;
        // A height of zero asks for the whole area as one strip, which is the yardstick for the
        // striped decodes below.
        single.stripHeight = 0;
        const DecodeResult whole = runDecode(decoder, single);
        // At full size 128 rows cover every layout in one strip. At scale -1 the 70-row layout
        // becomes 140 rows and is still cut, into 128 and 12.
        for (int32_t strip : {1, 5, 16, 128}) {
            DecodeRequest r = single;
            r.stripHeight = strip;
            const DecodeResult striped = runDecode(decoder, r);
            EXPECT_EQ(striped.pixels, whole.pixels) << "strip height " << strip;
            // Every coefficient a strip needs is decoded once per request,
            // however many strips share it.
            EXPECT_EQ(striped.statistics.coefficientsDecoded, whole.statistics.coefficientsDecoded)
                << "strip height " << strip;
        }
        // The same single-strip request again, now after four striped ones, must not be influenced
        // by resume points or buffers they used.
        EXPECT_EQ(runDecode(decoder, single).pixels, whole.pixels);
    }
}

// Strips of 3 rows cut code blocks many times. Decoding a part again after a cut would push the
// count above the fixture's total, and skipping stored data would leave it below.
TEST_P(DecoderLayouts, FullResolutionDecodesEveryStoredCoefficientExactlyOnce) {
    DecodeRequest r;
    r.stripHeight = 3;
    const DecodeResult got = runDecode(*file, r);
    EXPECT_EQ(got.statistics.coefficientsDecoded, fixture.codedCoefficients());
}

// A region is decoded with its own strip height, 4 against 9 for the whole image, so its strip
// edges fall on other rows and the result must depend on neither the region's origin nor the cuts.
TEST_P(DecoderLayouts, RegionsAtOddOffsetsEqualTheCropOfTheWholeDecode) {
    OrvexDecoder decoder(*file);
    for (int32_t scale : {0, 1, -1}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        DecodeRequest whole;
        whole.scale = scale;
        whole.stripHeight = 9;
        const DecodeResult all = runDecode(decoder, whole);
        const int32_t w = all.width, h = all.height;
        // Corners are inclusive and must stay inside the image. The tightest case is the 11 x 9
        // layout at scale 1, which is 6 x 5: the first region becomes 1,3 to 4,4 and just reaches
        // the last row.
        const Rectangle regions[] = {
            Rectangle(1, 3, w / 2 + 1, h / 2 + 2),
            Rectangle(w / 3, h / 5, w - 2, h - 1),
            Rectangle(w - 1, 0, w - 1, h - 1),  // one column at the right edge
            Rectangle(0, h / 2, w - 1, h / 2),  // one row
        };
        for (const Rectangle& region : regions) {
            DecodeRequest r;
            r.scale = scale;
            r.wholeImage = false;
            r.region = region;
            r.stripHeight = 4;
            const DecodeResult part = runDecode(decoder, r);
            const int32_t s = all.samples;
            // Rows are compared one at a time because the two buffers differ in row length. For a
            // region starting at 1,3 in a grey image 11 wide, row 0 of the part matches the whole
            // from sample 3 * 11 + 1 = 34.
            for (int32_t y = 0; y < region.height(); ++y)
                ASSERT_EQ(0, std::memcmp(&part.pixels[size_t(y) * size_t(part.width) * s],
                                         &all.pixels[(size_t(region.y0 + y) * size_t(w) + size_t(region.x0)) * s],
                                         size_t(part.width) * s))
                    << "region " << region.x0 << "," << region.y0 << " - " << region.x1 << ","
                    << region.y1 << " row " << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DecoderLayouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// A small three-band file whose metadata carries a no-data value and a dynamic range. The tests
// vary the request, or build a second file with other metadata, and check what the decoder makes
// of it.
class DecoderRequests : public ::testing::Test {
protected:
    void SetUp() override {
        DecodeFixtureOptions o;
        o.width = 50;
        o.height = 38;
        o.levels = 2;
        o.bands = 3;
        // One value per band, all different, so that a fill with swapped or repeated bands is
        // noticed.
        o.metadata.add<uint8_t>("IMAGE::NO_DATA_VALUE", {7, 8, 9});
        o.metadata.addValue<float>("IMAGE::DYNAMIC_RANGE_WINDOW", 100.0f);
        // The level is stored as a double and the window as a float. Both have to arrive in the
        // buffer as floats.
        o.metadata.addValue<double>("IMAGE::DYNAMIC_RANGE_LEVEL", 60.0);
        fixture = orvex_test::makeDecodeFixture(o, orvex_test::scratchDir().string());
        file = std::make_unique<OrvexFile>(FileSpecification(fixture.path));
    }

    DecodeFixture fixture;
    std::unique_ptr<OrvexFile> file;
};

// Each positive step halves and rounds up, so 5 x 3 gives 3 x 2, and a side that has reached 1
// stays there however large the scale is.
TEST_F(DecoderRequests, ImageSizeAtAScaleHalvesRoundingUpAndDoubles) {
    EXPECT_EQ(imageSizeAtScale(5, 3, 1, "f"), Dimension(3, 2));
    EXPECT_EQ(imageSizeAtScale(5, 3, -1, "f"), Dimension(10, 6));
    EXPECT_EQ(imageSizeAtScale(5, 3, 40, "f"), Dimension(1, 1));
    try {
        // 1000 * 2^22 is 4,194,304,000 and 600 * 2^22 is 2,516,582,400, both above the signed
        // 32-bit limit of 2,147,483,647. One step less, 1000 * 2^21 = 2,097,152,000, would still
        // fit.
        imageSizeAtScale(1000, 600, -22, "deep.orx");
        FAIL() << "a magnification beyond 32 bits must be refused";
    } catch (const Exception& e) {
        // The name passed in serves only to identify the file in the error, next to the scale that
        // was asked for.
        EXPECT_NE(messageOf(e).find("deep.orx"), std::string::npos) << messageOf(e);
        EXPECT_NE(messageOf(e).find("-22"), std::string::npos) << messageOf(e);
    }
}

// The output description is fixed at construction, so no decode is needed here. The depth is 8
// where the metadata gives none, although the planes themselves are floats.
TEST_F(DecoderRequests, ColourImagesDecodeToYiqPlanesAndGreyKeepsItsSpace) {
    const OrvexDecoder rgb(*file);
    EXPECT_EQ(rgb.outputDescription().colorSpace(), ColorSpace::YIQ);
    EXPECT_EQ(rgb.outputDescription().numBands(), 3);
    EXPECT_EQ(rgb.outputDescription().sampleType(), SampleType::Float32);
    EXPECT_EQ(rgb.outputDescription().bitsPerSample(), 8);

    DecodeFixtureOptions o;
    o.metadata.addValue<uint16_t>("IMAGE::BITS_PER_SAMPLE", 11);
    // Beside the first file: a fresh scratch directory would remove it while `rgb`
    // holds it open, which Windows refuses.
    const std::string dir = std::filesystem::path(fixture.path).parent_path().string();
    const DecodeFixture grey = orvex_test::makeDecodeFixture(o, dir, "g.orx");
    // The caller keeps no file object beyond this statement, so the decoder must hold on to
    // whatever it needs from it.
    const OrvexDecoder g{OrvexFile(FileSpecification(grey.path))};
    EXPECT_EQ(g.outputDescription().colorSpace(), ColorSpace::Grayscale);
    EXPECT_EQ(g.outputDescription().numBands(), 1);
    EXPECT_EQ(g.outputDescription().bitsPerSample(), 11);
}

// The stored type decides, not the value: 8.0 would convert exactly, yet constructing the decoder
// throws.
TEST_F(DecoderRequests, BitsPerSampleOfANonIntegerTypeIsRefused) {
    DecodeFixtureOptions o;
    o.metadata.addValue<float>("IMAGE::BITS_PER_SAMPLE", 8.0f);
    const DecodeFixture bad = orvex_test::makeDecodeFixture(o, orvex_test::scratchDir().string(), "b.orx");
    try {
        OrvexDecoder d{OrvexFile(FileSpecification(bad.path))};
        // FAIL returns from the test and does not throw, so the handler below cannot swallow it.
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(messageOf(e), "bad cast in metadata");
    }
}

// The mismatch is found when the decoder is constructed, before any request, and the message names
// the file.
TEST_F(DecoderRequests, ColourSchemeNeedingMoreBandsThanTheFileHasIsRefused) {
    DecodeFixtureOptions o;  // one band that claims to be RGB
    o.metadata.addValue<uint32_t>("IMAGE::COLOR_SCHEME", 0);
    const DecodeFixture bad = orvex_test::makeDecodeFixture(o, orvex_test::scratchDir().string(), "c.orx");
    try {
        OrvexDecoder d{OrvexFile(FileSpecification(bad.path))};
        FAIL();
    } catch (const Exception& e) {
        EXPECT_NE(messageOf(e).find(bad.path), std::string::npos) << messageOf(e);
    }
}

TEST_F(DecoderRequests, RegionPastTheEdgeIsDecodedUpToTheEdgeAndFilledWithNoData) {
    DecodeRequest whole;
    const DecodeResult all = runDecode(*file, whole);
    DecodeRequest r;
    r.wholeImage = false;
    r.region = Rectangle(40, -5, 59, 10);  // 10 columns inside, 10 beyond; 5 rows above
    r.stripHeight = 4;
    const DecodeResult part = runDecode(*file, r);
    // The reported area is the request cut to the 50 x 38 image: columns 40 to 49 and rows 0 to
    // 10.
    EXPECT_EQ(part.area, Rectangle(40, 0, 49, 10));
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 20; ++x) {
            // The buffer keeps the requested size of 20 x 16 pixels with three interleaved
            // samples, even though only part of it lies in the image.
            const uint8_t* p = &part.pixels[(size_t(y) * 20 + size_t(x)) * 3];
            // Buffer row 5 is image row 0 and buffer column 0 is image column 40, so buffer pixel
            // 2,6 must equal image pixel 42,1. Everything else must hold the no-data values.
            if (x < 10 && y >= 5) {
                const uint8_t* q = &all.pixels[(size_t(y - 5) * 50 + size_t(40 + x)) * 3];
                ASSERT_EQ(0, std::memcmp(p, q, 3)) << x << "," << y;
            } else {
                ASSERT_EQ(p[0], 7) << x << "," << y;
                ASSERT_EQ(p[1], 8);
                ASSERT_EQ(p[2], 9);
            }
        }
}

// With nothing left after clipping no coefficient is decoded, but the caller still gets the one
// final progress report of 1.
TEST_F(DecoderRequests, RegionWhollyOutsideLeavesTheFillAndReportsOnlyTheEnd) {
    DecodeRequest r;
    r.wholeImage = false;
    r.region = Rectangle(100, 100, 119, 109);
    r.stripHeight = 4;
    const DecodeResult got = runDecode(*file, r);
    EXPECT_EQ(got.progress, std::vector<float>{1.0f});
    for (size_t i = 0; i < got.pixels.size(); i += 3) ASSERT_EQ(got.pixels[i], 7);
    EXPECT_EQ(got.statistics.coefficientsDecoded, 0);
}

TEST_F(DecoderRequests, ProgressRisesToOne) {
    DecodeRequest r;
    r.stripHeight = 5;
    const DecodeResult got = runDecode(*file, r);
    // 38 rows in strips of 5 make 8 strips, the last with 3 rows, and each is expected to bring at
    // least three reports on average. Neighbouring reports may be equal but never fall.
    ASSERT_GE(got.progress.size(), 8u * 3);
    for (size_t i = 1; i < got.progress.size(); ++i) EXPECT_LE(got.progress[i - 1], got.progress[i]);
    EXPECT_EQ(got.progress.front(), 0.0f);
    EXPECT_EQ(got.progress.back(), 1.0f);
}

TEST_F(DecoderRequests, MetadataDynamicRangeFillsOnlyWhatTheBufferLacks) {
    OrvexDecoder decoder(*file);
    // Runs one small decode with the given range already in the buffer and returns the range found
    // there afterwards.
    auto decodeWith = [&](float window, float level) {
        ImageBufferInfo info(Layout::BIP, ColorSpace::RGB, 3, SampleType::Uint8);
        auto buffer = std::make_unique<ImageBuffer>(info);
        // A window of 0 stands for one that was never set, so the setter is skipped. The level is
        // set either way: a level of 0 without a window still gives way to the metadata's 60.
        if (window != 0) buffer->setSourceWindow(window);
        buffer->setSourceLevel(level);
        decoder.setScale(0);
        decoder.setRegion(Rectangle(0, 0, 9, 9));
        buffer->setImageRect(Rectangle(0, 0, 9, 9));
        buffer->beginFill();
        decoder.decode(*buffer);
        decoder.end();
        buffer->endFill();
        return std::make_pair(buffer->sourceWindow(), buffer->sourceLevel());
    };
    EXPECT_EQ(decodeWith(0, 0), std::make_pair(100.0f, 60.0f));
    EXPECT_EQ(decodeWith(250.0f, 3.0f), std::make_pair(250.0f, 3.0f));
}

// The same decoder must recover from a stop at an early or late point, with the pixels and the
// coefficient count of an undisturbed decode. A resume point left in the cache would lower that
// count.
TEST_F(DecoderRequests, InterruptStopsTheDecodeAndTheNextRequestStartsClean) {
    OrvexDecoder decoder(*file);
    DecodeRequest r;
    r.stripHeight = 6;
    const DecodeResult clean = runDecode(decoder, r);
    for (int stopAfter : {1, 5, 40, 300}) {
        int calls = 0;
        // The first stopAfter checks pass and the next one stops the decode, so the largest case
        // needs a request that makes at least 301 checks.
        decoder.setInterrupt([&] { return ++calls > stopAfter ? 1 : 0; });
        EXPECT_THROW(runDecode(decoder, r), Interrupt) << "after " << stopAfter << " checks";
        // The callback must go before the next decode: its counter is already past the limit and
        // would stop that one at its first check. It also refers to a local that ends with this
        // loop pass.
        decoder.setInterrupt(nullptr);
        const DecodeResult again = runDecode(decoder, r);
        EXPECT_EQ(again.pixels, clean.pixels);
        EXPECT_EQ(again.statistics.coefficientsDecoded, clean.statistics.coefficientsDecoded);
    }
}

TEST_F(DecoderRequests, UnimplementedSlotFails) {
    OrvexDecoder decoder(*file);
    EXPECT_TRUE(decoder.isReady());
    try {
        decoder.decodeUnsupported();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(messageOf(e), "Unimplemented method");
    }
}

}  // namespace

// Files from the project's encoder: its default layout has one code block
// per 256 x 256 block, so every strip resumes code blocks.
#include "encoder/orvex_writer.h"

namespace {

// One image for the encoder. Rows that leave out the last member get false, so only the
// grey-content case has to name it.
struct EncodedCase {
    const char* name;
    int32_t width, height, bands;
    int32_t blockSize;
    bool greyContent = false;  // every band the same: the chroma bands store nothing
};

const EncodedCase kEncoded[] = {
    {"grey_default_layout", 300, 260, 1, 256},
    {"rgb_small_blocks", 211, 150, 3, 64},
    {"cmyk", 120, 97, 4, 256},
    // Bands without data share read-only zeros in every strip.
    {"rgb_grey_content", 300, 200, 3, 64, true},
};

// Draws a synthetic image, encodes it to a scratch file and keeps the source pixels, so that a
// decode can be measured against what went in.
class EncodedFiles : public ::testing::TestWithParam<EncodedCase> {
protected:
    void SetUp() override {
        const EncodedCase& c = GetParam();
        pixels.resize(size_t(c.width) * size_t(c.height) * size_t(c.bands));
        // Smooth waves under a checkerboard of 16-pixel squares give both gentle slopes and hard
        // edges. Values stay within 128 - 90 - 20 = 18 and 128 + 90 + 20 = 238, so the cast to 8
        // bits cannot wrap. At the origin band 0 is 128 + 0 - 20 = 108.
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                for (int32_t b = 0; b < c.bands; ++b)
                    pixels[(size_t(y) * size_t(c.width) + size_t(x)) * size_t(c.bands) + size_t(b)] =
                        uint8_t(128 + 90 * std::sin(0.05 * x + (c.greyContent ? 0.0 : 0.9 * b)) *
                                          std::cos(0.037 * y) +
                                ((x / 16 + y / 16) % 2 ? 20 : -20));
        EncodeOptions options;
        // Fine quantisation, so that the loss stays below what the 40 dB limit of the test allows.
        // A coarser width may need a lower limit.
        options.binWidth = 0.5f;
        options.blockSize = c.blockSize;
        OrvexWriter writer(options);
        path = (orvex_test::scratchDir() / "encoded.orx").string();
        // The stream is local to the set-up, so it is flushed and closed before a test opens the
        // path.
        std::ofstream out(path, std::ios::binary);
        writer.write(EncodeSource{pixels.data(), c.width, c.height, c.bands, 0}, out);
    }

    std::vector<uint8_t> pixels;
    std::string path;
};

TEST_P(EncodedFiles, StripsEqualOneStripAndTheImageComesBack) {
    const EncodedCase& c = GetParam();
    const OrvexFile file{FileSpecification(path)};
    OrvexDecoder decoder(file);
    DecodeRequest single;
    single.stripHeight = 0;
    const DecodeResult whole = runDecode(decoder, single);
    for (int32_t strip : {3, 128}) {
        DecodeRequest r;
        r.stripHeight = strip;
        const DecodeResult striped = runDecode(decoder, r);
        EXPECT_EQ(striped.pixels, whole.pixels) << "strip height " << strip;
        EXPECT_EQ(striped.statistics.coefficientsDecoded, whole.statistics.coefficientsDecoded);
        // A strip that covers the whole image has nothing to continue: 128 rows hold the 97-row
        // CMYK case in one go.
        if (strip < c.height) {
            EXPECT_GT(striped.statistics.codeBlocksResumed, 0);
        }
    }
    if (c.bands == 4) return;  // CMYK is shown as RGB: no direct comparison
    double sum = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        const double d = double(pixels[i]) - whole.pixels[i];
        sum += d * d;
    }
    // 40 dB corresponds to a mean squared error of about 6.5, or some 2.5 grey levels. The tiny
    // addend keeps an exact match from dividing by zero and caps the result near 168 dB.
    const double psnr = 10 * std::log10(255.0 * 255.0 / (sum / double(pixels.size()) + 1e-12));
    EXPECT_GT(psnr, 40.0);
}

INSTANTIATE_TEST_SUITE_P(Encoder, EncodedFiles, ::testing::ValuesIn(kEncoded),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
