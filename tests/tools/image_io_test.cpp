// Reading and writing images: round trips through our writers, layouts made
// with the codec libraries, georeference, damaged files and the samples.
#include "tools/image_io.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "tests/support/expect_throws.h"
#include "tests/support/test_paths.h"
#include "tests/tools/image_fixtures.h"
#include "tools/world_file.h"

namespace {

namespace fs = std::filesystem;
using namespace orvex::io;
using orvex_test::patternImage;
using orvex_test::patternSample;
using orvex_test::thrownMessage;

// Checks image reading and writing from outside, through files in a scratch directory that each
// test empties for itself. Images come from patternImage or the codec fixtures, are written or
// damaged, and go through readImage; the result is compared with patternSample, with the original
// image or with part of an error text. Failures are caught by thrownMessage, which lets exceptions
// of other types through and so fails the test. The parameterised suites run one body over a table
// of cases, and most other tests loop over a local table. This helper makes sure that a
// georeference can come only from the image file itself.
ReadOptions withoutWorldFile() {
    ReadOptions o;
    o.useWorldFile = false;
    return o;
}

// Channels count from 0 here, while the reader's error text counts from 1: channel 3 is refused as
// "no channel 4".
ReadOptions channelAsGrey(int32_t channel) {
    ReadOptions o;
    o.greyChannel = channel;
    return o;
}

// The sizes are asserted first, so the loops never index an image smaller than expected. A failed
// ASSERT leaves only this function; the calling test goes on.
void expectSamePixels(const RasterImage& expected, const RasterImage& actual) {
    ASSERT_EQ(expected.width, actual.width);
    ASSERT_EQ(expected.height, actual.height);
    ASSERT_EQ(expected.bands, actual.bands);
    for (int32_t y = 0; y < expected.height; ++y)
        for (int32_t x = 0; x < expected.width; ++x)
            for (int32_t b = 0; b < expected.bands; ++b)
                ASSERT_EQ(expected.at(x, y, b), actual.at(x, y, b)) << "at " << x << "," << y << " band " << b;
}

// ------------------------------------------------------------ round trips

struct RoundTripCase {
    const char* extension;
    int32_t bands;
    int32_t width, height;
    // The name readImage must report, whatever the spelling of the extension.
    const char* format;
    int level = 6;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Writes the pattern in batches, checks that the target appears only with commit, then reads it
// back and compares every sample.
TEST_P(RoundTrip, WrittenPixelsReadBackExactly) {
    const RoundTripCase& c = GetParam();
    fs::path dir = orvex_test::scratchDir();
    fs::path path = dir / (std::string("image") + c.extension);
    RasterImage original = patternImage(c.width, c.height, c.bands);

    // Streamed in uneven batches from a buffer whose rows are padded, as a
    // decoder hands over its strips.
    const size_t stride = original.rowBytes() + 5;
    // The padding holds 0xEE, so a writer that ignored the stride would put these bytes into the
    // picture and the comparison would fail. A 61-pixel RGB row has 183 bytes and a stride of 188.
    std::vector<uint8_t> padded(stride * size_t(c.height), 0xEE);
    for (int32_t y = 0; y < c.height; ++y)
        std::copy(original.row(y), original.row(y) + original.rowBytes(), padded.begin() + y * stride);
    WriteOptions options;
    options.deflateLevel = c.level;
    auto writer = makeImageWriter(path.string(), options);
    writer->open(path.string(), c.width, c.height, c.bands, nullptr);
    // Batches grow as 1, 3, 7, 15 and so on, cut to what is left: 23 rows arrive as 1, 3, 7 and
    // 12. Batch edges therefore do not line up with strips.
    int32_t y = 0, batch = 1;
    while (y < c.height) {
        int32_t n = std::min(batch, c.height - y);
        writer->writeRows(padded.data() + size_t(y) * stride, n, stride);
        y += n;
        batch = batch * 2 + 1;
    }
    EXPECT_FALSE(fs::exists(path)) << "visible before commit";
    writer->commit();
    // The image must be the only file, so a temporary one left behind by the writer would show up
    // here.
    EXPECT_EQ(orvex_test::listFiles(dir), std::vector<std::string>{path.filename().string()});

    RasterImage back = readImage(path.string());
    EXPECT_EQ(back.format, c.format);
    EXPECT_EQ(back.colorModel, c.bands == 1 ? ColorModel::Grey : ColorModel::RGB);
    EXPECT_FALSE(back.geo.valid);
    expectSamePixels(original, back);
}

// The table covers both spellings of the PNG and TIFF extensions, one-pixel images, grey and RGB
// in .pnm, and deflate levels 0 and 9 besides the default.
INSTANTIATE_TEST_SUITE_P(
    Formats, RoundTrip,
    ::testing::Values(RoundTripCase{".png", 1, 37, 23, "PNG"}, RoundTripCase{".png", 3, 1, 1, "PNG"},
                      RoundTripCase{".PNG", 3, 300, 7, "PNG"}, RoundTripCase{".tif", 1, 1, 1, "TIFF"},
                      RoundTripCase{".tif", 3, 61, 40, "TIFF"},
                      // more rows than one strip holds
                      RoundTripCase{".tiff", 1, 3000, 200, "TIFF"}, RoundTripCase{".pgm", 1, 17, 9, "PNM"},
                      RoundTripCase{".ppm", 3, 17, 9, "PNM"}, RoundTripCase{".pnm", 3, 2, 33, "PNM"},
                      RoundTripCase{".pnm", 1, 2, 33, "PNM"}, RoundTripCase{".png", 3, 40, 30, "PNG", 0},
                      RoundTripCase{".tif", 3, 40, 30, "TIFF", 0}, RoundTripCase{".tif", 1, 40, 30, "TIFF", 9}),
    [](const auto& info) {
        // Skips the dot, because test names may hold only letters, digits and underscores. Names
        // must also be unique, so bands, size and level all go in, as in png_1b_37x23_z6.
        std::string ext = info.param.extension + 1;
        return ext + "_" + std::to_string(info.param.bands) + "b_" + std::to_string(info.param.width) + "x" +
               std::to_string(info.param.height) + "_z" + std::to_string(info.param.level);
    });

// Goes through the ways a writer can be misused and checks that each is refused with a telling
// message and that no file remains.
TEST(ImageWriter, RefusesWrongUseAndLeavesNothing) {
    fs::path dir = orvex_test::scratchDir();
    const std::string png = (dir / "a.png").string();
    RasterImage img = patternImage(8, 4, 3);

    // The extension alone decides here: makeImageWriter throws before anything is opened.
    EXPECT_NE(thrownMessage([&] { makeImageWriter((dir / "a.bmp").string()); }).find("a.bmp"),
              std::string::npos);
    EXPECT_NE(thrownMessage([&] {
                  makeImageWriter((dir / "a.pgm").string())
                      ->open((dir / "a.pgm").string(), 8, 4, 3, nullptr);
              }).find(".pgm"),
              std::string::npos);
    EXPECT_NE(
        thrownMessage([&] { makeImageWriter(png)->open(png, 8, 4, 2, nullptr); }).find("2 bands"),
        std::string::npos);

    for (const char* ext : {".png", ".tif", ".ppm"}) {
        const std::string path = (dir / (std::string("short") + ext)).string();
        auto w = makeImageWriter(path);
        w->open(path, 8, 4, 3, nullptr);
        // Three of the four rows go in properly. Two more would make five, which is refused, and
        // the commit message still counts 3 rows, so the refused call added none.
        w->writeRows(img.row(0), 3, img.rowBytes());
        EXPECT_NE(
            thrownMessage([&] { w->writeRows(img.row(0), 2, img.rowBytes()); }).find("more rows"),
            std::string::npos);
        EXPECT_NE(thrownMessage([&] { w->commit(); }).find("only 3 of 4 rows"), std::string::npos)
            << ext;
    }
    // Each writer was destroyed at the end of its loop pass, so this also covers the cleanup after
    // a failed commit.
    EXPECT_TRUE(orvex_test::listFiles(dir).empty()) << "writers left files behind";
}

// The message has to contain the path the caller asked for, not just that of some temporary file.
TEST(ImageWriter, FailsNamingTheTargetWhenTheDirectoryIsMissing) {
    fs::path path = orvex_test::scratchDir() / "no" / "such" / "out.png";
    std::string msg = thrownMessage([&] { writeImage(path.string(), patternImage(2, 2, 1)); });
    EXPECT_NE(msg.find(path.string()), std::string::npos) << msg;
}

// ------------------------------------------------------------ TIFF layouts

struct TiffCase {
    const char* name;
    orvex_test::TiffLayout layout;
    // Bands expected after reading, which can differ from the samples in the file: RGB with alpha
    // gives 3, and so does a palette image with one sample.
    int32_t bands;
    ColorModel model;
    int tolerance = 0;  // largest difference allowed (lossy compression)
};

class TiffLayouts : public ::testing::TestWithParam<TiffCase> {};

// Writes one layout with libtiff and checks each sample against the value worked out from the
// pattern. 16-bit files need no case of their own, since v * 257 reduces to v again.
TEST_P(TiffLayouts, ReadsEveryLayout) {
    const TiffCase& c = GetParam();
    fs::path path = orvex_test::scratchDir() / "layout.tif";
    const int32_t w = 37, h = 21;  // neither a multiple of the tile size nor of the strip height
    orvex_test::writeTiffFixture(path, w, h, c.layout);
    RasterImage img = readImage(path.string());
    ASSERT_EQ(img.bands, c.bands);
    EXPECT_EQ(img.colorModel, c.model);
    EXPECT_EQ(img.format, "TIFF");
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t b = 0; b < c.bands; ++b) {
                int expected = patternSample(x, y, b);
                // In a min-is-white file 0 means white, so the reader must return the stored
                // values inverted.
                if (c.layout.photometric == PHOTOMETRIC_MINISWHITE) expected = 255 - patternSample(x, y, 0);
                if (c.layout.photometric == PHOTOMETRIC_PALETTE) {
                    // The stored sample is an index; the expected colour follows from the colour
                    // map that writeTiffFixture builds. Index 125 gives (125, 130, 62).
                    int i = patternSample(x, y, 0);
                    expected = b == 0 ? i : b == 1 ? 255 - i : i / 2;
                }
                ASSERT_LE(std::abs(img.at(x, y, b) - expected), c.tolerance)
                    << "at " << x << "," << y << " band " << b;
            }
}

// The inner braces follow TiffLayout: photometric, samples, bits, separate planes, tiles,
// compression. Then come the expected bands and colour model, and for JPEG the tolerance; the
// other cases must match exactly.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffLayouts,
    ::testing::Values(
        TiffCase{"CmykContiguousStrips", {PHOTOMETRIC_SEPARATED, 4, 8, false, false, COMPRESSION_NONE}, 4, ColorModel::CMYK},
        TiffCase{"CmykSeparateStrips", {PHOTOMETRIC_SEPARATED, 4, 8, true, false, COMPRESSION_LZW}, 4, ColorModel::CMYK},
        TiffCase{"CmykContiguousTiles", {PHOTOMETRIC_SEPARATED, 4, 8, false, true, COMPRESSION_ADOBE_DEFLATE}, 4, ColorModel::CMYK},
        TiffCase{"CmykSeparateTiles", {PHOTOMETRIC_SEPARATED, 4, 8, true, true, COMPRESSION_NONE}, 4, ColorModel::CMYK},
        TiffCase{"RgbAlphaContiguous", {PHOTOMETRIC_RGB, 4, 8, false, false, COMPRESSION_NONE}, 3, ColorModel::RGB},
        TiffCase{"RgbSeparateTiles", {PHOTOMETRIC_RGB, 3, 8, true, true, COMPRESSION_LZW}, 3, ColorModel::RGB},
        TiffCase{"GreyTiles", {PHOTOMETRIC_MINISBLACK, 1, 8, false, true, COMPRESSION_PACKBITS}, 1, ColorModel::Grey},
        TiffCase{"MinIsWhite", {PHOTOMETRIC_MINISWHITE, 1, 8, false, false, COMPRESSION_NONE}, 1, ColorModel::Grey},
        TiffCase{"Palette", {PHOTOMETRIC_PALETTE, 1, 8, false, false, COMPRESSION_NONE}, 3, ColorModel::RGB},
        TiffCase{"Grey16", {PHOTOMETRIC_MINISBLACK, 1, 16, false, false, COMPRESSION_NONE}, 1, ColorModel::Grey},
        TiffCase{"Rgb16Separate", {PHOTOMETRIC_RGB, 3, 16, true, false, COMPRESSION_NONE}, 3, ColorModel::RGB},
        // Aerial imagery is often stored so; the pattern's fine detail costs
        // JPEG a few levels.
        TiffCase{"JpegYCbCr", {PHOTOMETRIC_YCBCR, 3, 8, false, false, COMPRESSION_JPEG}, 3, ColorModel::RGB, 24}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ PNG variants

struct PngCase {
    const char* name;
    int colorType, bitDepth;
    bool interlaced;
    // Bands expected after reading: alpha is dropped and a palette becomes RGB.
    int32_t bands;
};

class PngVariants : public ::testing::TestWithParam<PngCase> {};

// Covers the reductions the reader performs on a PNG: expanding shallow grey and palettes,
// dropping alpha and halving 16-bit samples, with and without interlacing.
TEST_P(PngVariants, ReducesToEightBitGreyOrRgb) {
    const PngCase& c = GetParam();
    fs::path path = orvex_test::scratchDir() / "variant.png";
    const int32_t w = 19, h = 11;
    orvex_test::writePngFixture(path, w, h, c.colorType, c.bitDepth, c.interlaced);
    RasterImage img = readImage(path.string());
    ASSERT_EQ(img.bands, c.bands);
    const int maxValue = (1 << c.bitDepth) - 1;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t b = 0; b < c.bands; ++b) {
                int expected;
                if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
                    // Masked just as writePngFixture masks it, so at 4 bits only the first 16
                    // palette entries occur.
                    int i = patternSample(x, y, 0) & maxValue;
                    expected = b == 0 ? i : b == 1 ? 255 - i : i / 2;
                } else if (c.bitDepth < 8) {
                    // Shallow grey is stretched to the full range. At 2 bits a pattern value of
                    // 125 is stored as 1 and must read as 1 * 255 / 3 = 85.
                    expected = (patternSample(x, y, b) & maxValue) * 255 / maxValue;
                } else {
                    // Holds for 16 bits too, where the file has v * 257, whose high byte is v.
                    expected = patternSample(x, y, b);
                }
                ASSERT_EQ(img.at(x, y, b), expected) << "at " << x << "," << y << " band " << b;
            }
}

INSTANTIATE_TEST_SUITE_P(Variants, PngVariants,
                         ::testing::Values(PngCase{"Grey2", PNG_COLOR_TYPE_GRAY, 2, false, 1},
                                           PngCase{"GreyAlpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 1},
                                           PngCase{"Grey16", PNG_COLOR_TYPE_GRAY, 16, false, 1},
                                           PngCase{"Rgb16Interlaced", PNG_COLOR_TYPE_RGB, 16, true, 3},
                                           PngCase{"RgbaInterlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, 3},
                                           PngCase{"Palette8", PNG_COLOR_TYPE_PALETTE, 8, false, 3},
                                           PngCase{"Palette4", PNG_COLOR_TYPE_PALETTE, 4, false, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ PNM and JPEG

TEST(Pnm, ReadsAsciiAndScaledMaxvals) {
    // The expected pixels are scaled from the file's maxval to 255. With maxval 15 a 7 becomes 7 *
    // 255 / 15 = 119; in the 16-bit case 0x8000 is 127.502 and must round to 128.
    fs::path dir = orvex_test::scratchDir();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t bands;
        std::vector<uint8_t> pixels;
    };
    // Takes a std::string so that the data may contain zero bytes. That is why the cases append
    // '\x00' as a character and give the 16-bit literal its length of 4; a plain literal would end
    // at the zero.
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    std::vector<Case> cases = {
        {"ascii grey with comments", bytes("P2\n# made by hand\n3 2 # size\n255\n0 1 2\n253 254 255\n"), 1, {0, 1, 2, 253, 254, 255}},
        {"ascii rgb maxval 15", bytes("P3 1 2 15\n15 0 7  1 2 3\n"), 3, {255, 0, 119, 17, 34, 51}},
        {"binary grey maxval 1", bytes(std::string("P5 2 1 1\n") + '\x01' + '\x00'), 1, {255, 0}},
        {"binary 16-bit", bytes(std::string("P5 2 1 65535\n") + std::string("\xff\xff\x80\x00", 4)), 1, {255, 128}},
    };
    for (const Case& c : cases) {
        // All cases reuse one file, so the case name goes into the failure messages.
        fs::path path = dir / "case.pnm";
        orvex_test::writeBytes(path, c.bytes);
        RasterImage img = readImage(path.string());
        EXPECT_EQ(img.bands, c.bands) << c.name;
        EXPECT_EQ(img.pixels, c.pixels) << c.name;
    }
}

// Several decoders write a PNM in place, in any order, through mappings of
// overlapping row ranges; a file with pixels missing is refused and left out.
TEST(Pnm, MappedRowsWrittenInAnyOrderMakeTheImage) {
    fs::path dir = orvex_test::scratchDir();
    const int32_t w = 37, h = 21;  // rows of 111 bytes: mappings start inside pages
    const RasterImage image = patternImage(w, h, 3);
    const std::string path = (dir / "mapped.ppm").string();
    {
        auto writer = makeImageWriter(path);
        writer->open(path, w, h, 3, nullptr);
        // Left and right parts of rows 9 ... 20, then rows 0 ... 8 whole.
        struct Part {
            // Position and size in pixels; both dimensions are counts, not inclusive ends.
            int32_t x, width, y, rows;
        };
        // The three parts cover the image exactly once: 17 * 12 + 20 * 12 + 37 * 9 = 777 = 37 * 21
        // pixels.
        for (const Part part : {Part{20, 17, 9, 12}, Part{0, 20, 9, 12}, Part{0, w, 0, 9}}) {
            auto rows = writer->mapRows(part.y, part.rows);
            ASSERT_NE(rows, nullptr);
            // Rows are addressed by their number in the image, not in the mapping, and each one
            // starts at column 0. Hence the same x offset on both sides of the copy.
            for (int32_t y = part.y; y < part.y + part.rows; ++y) {
                std::copy_n(image.row(y) + size_t(part.x) * 3, size_t(part.width) * 3,
                            rows->row(y) + size_t(part.x) * 3);
                rows->release(y, 1);
            }
            // The caller reports how many pixels it has filled. commit compares the total with the
            // image size, so a part left unreported would make it fail.
            writer->addMappedPixels(int64_t(part.width) * part.rows);
        }
        writer->commit();
    }
    expectSamePixels(image, readImage(path));

    const std::string partial = (dir / "partial.ppm").string();
    auto writer = makeImageWriter(partial);
    writer->open(partial, w, h, 3, nullptr);
    // Reports 740 of the 777 pixels, one row short, and that alone must make commit refuse.
    writer->addMappedPixels(int64_t(w) * (h - 1));
    EXPECT_NE(thrownMessage([&] { writer->commit(); }).find("only part of the image"),
              std::string::npos);
    // The writer still exists at this point, so the target must be absent right after the failed
    // commit and not only once the writer is gone.
    EXPECT_FALSE(fs::exists(partial));
}

// The same, with rows written at their place: whole rows, parts of rows from
// a buffer with a longer stride, in any order; rows beyond the image are
// refused, and other writers take rows in order only.
TEST(Pnm, PlacedRowsWrittenInAnyOrderMakeTheImage) {
    fs::path dir = orvex_test::scratchDir();
    const int32_t w = 37, h = 21;
    const RasterImage image = patternImage(w, h, 3);
    const std::string path = (dir / "placed.ppm").string();
    {
        auto writer = makeImageWriter(path);
        // Can be asked before open, so a caller can choose its way of writing first.
        ASSERT_TRUE(writer->placesRows());
        writer->open(path, w, h, 3, nullptr);
        struct Part {
            int32_t x, width, y, rows;
        };
        // The lower right part comes first and the lower left last, so neither rows nor columns
        // arrive in order.
        for (const Part part : {Part{20, 17, 9, 12}, Part{0, w, 0, 9}, Part{0, 20, 9, 12}}) {
            // The part's rows, 5 bytes of slack after each.
            const size_t stride = size_t(part.width) * 3 + 5;
            // The slack is 0xEE and must never reach the file. For the part 17 pixels wide the
            // stride is 17 * 3 + 5 = 56, of which 51 bytes count.
            std::vector<uint8_t> rows(stride * size_t(part.rows), 0xEE);
            for (int32_t r = 0; r < part.rows; ++r)
                std::copy_n(image.row(part.y + r) + size_t(part.x) * 3, size_t(part.width) * 3,
                            rows.data() + size_t(r) * stride);
            // The second argument is the byte offset within the row, 60 for x = 20; the last is
            // the number of bytes to take from each source row.
            writer->placeRows(part.y, size_t(part.x) * 3, rows.data(), part.rows, stride,
                              size_t(part.width) * 3);
            writer->addMappedPixels(int64_t(part.width) * part.rows);
        }
        // Rows 20 and 21 are asked for in an image whose last row is 20. The source holds a single
        // row, so the refusal has to come before the second is read. The commit below must still
        // succeed.
        EXPECT_NE(thrownMessage([&] {
                      const uint8_t row[111] = {};
                      writer->placeRows(h - 1, 0, row, 2, 111, 111);
                  }).find("beyond the image"),
                  std::string::npos);
        writer->commit();
    }
    expectSamePixels(image, readImage(path));

    // No open is needed for the answer, and no file is made.
    auto png = makeImageWriter((dir / "placed.png").string());
    EXPECT_FALSE(png->placesRows());
}

// Reads one JPEG per supported component count and compares it with the pattern by average error,
// since the compression is lossy.
TEST(Jpeg, ReadsGreyRgbAndAdobeCmyk) {
    fs::path dir = orvex_test::scratchDir();
    for (int components : {1, 3, 4}) {
        fs::path path = dir / ("c" + std::to_string(components) + ".jpg");
        orvex_test::writeJpegFixture(path, 40, 24, components, 98);
        RasterImage img = readImage(path.string());
        EXPECT_EQ(img.format, "JPEG");
        ASSERT_EQ(img.bands, components);
        EXPECT_EQ(img.colorModel, components == 1 ? ColorModel::Grey : components == 3 ? ColorModel::RGB : ColorModel::CMYK);
        // Lossy: close to the pattern (so CMYK is not left inverted), not equal.
        RasterImage expected = patternImage(40, 24, components);
        // The mean absolute difference per sample must stay below 12. A CMYK image left inverted
        // would be off by about 128 on average, because the pattern spreads over the whole range.
        double err = 0;
        for (size_t i = 0; i < img.pixels.size(); ++i) err += std::abs(int(img.pixels[i]) - int(expected.pixels[i]));
        EXPECT_LT(err / double(img.pixels.size()), 12.0) << components << " components";
    }
}

// ------------------------------------------------------------ georeference

TEST(GeoTiff, WrittenGeoreferenceReadsBack) {
    fs::path dir = orvex_test::scratchDir();
    struct Case {
        const char* name;
        GeoReference geo;
        // Kept apart from geo.unit because the reader may know more than was set: the geographic
        // case goes in as Unknown and comes back as Degree through its code.
        HorizontalUnit expectedUnit;
    };
    GeoReference utm;
    utm.valid = true;
    utm.ulX = 500000.25;
    utm.ulY = 4000000.75;
    utm.resX = 0.5;
    utm.resY = 0.25;
    utm.epsg = 32633;
    utm.unit = HorizontalUnit::Metre;
    // Each variant starts as a copy of another and changes only what it is about, so a field added
    // to utm reaches all of them.
    GeoReference wgs = utm;
    wgs.ulX = -179.95;
    wgs.ulY = 89.95;
    wgs.resX = wgs.resY = 0.1;
    wgs.epsg = 4326;
    wgs.unit = HorizontalUnit::Unknown;  // decided from the code
    GeoReference rotated = utm;
    // A pixel scale and a tie point cannot express rotation in GeoTIFF, which makes this case
    // depend on another tag than the others.
    rotated.xRotation = 0.125;
    rotated.yRotation = -0.0625;
    GeoReference noCode = utm;
    // Without a code there is nothing to derive a unit from, so it must stay Unknown rather than
    // become a default.
    noCode.epsg.reset();
    noCode.unit = HorizontalUnit::Unknown;
    std::vector<Case> cases = {{"projected", utm, HorizontalUnit::Metre},
                               {"geographic", wgs, HorizontalUnit::Degree},
                               {"rotated", rotated, HorizontalUnit::Metre},
                               {"no code", noCode, HorizontalUnit::Unknown}};
    for (const Case& c : cases) {
        fs::path path = dir / "geo.tif";
        RasterImage img = patternImage(5, 4, 1);
        img.geo = c.geo;
        writeImage(path.string(), img);
        // World files are switched off so that every value compared below must come from the
        // TIFF's own tags.
        RasterImage back = readImage(path.string(), withoutWorldFile());
        ASSERT_TRUE(back.geo.valid) << c.name;
        EXPECT_DOUBLE_EQ(back.geo.ulX, c.geo.ulX) << c.name;
        EXPECT_DOUBLE_EQ(back.geo.ulY, c.geo.ulY) << c.name;
        EXPECT_DOUBLE_EQ(back.geo.resX, c.geo.resX) << c.name;
        EXPECT_DOUBLE_EQ(back.geo.resY, c.geo.resY) << c.name;
        EXPECT_DOUBLE_EQ(back.geo.xRotation, c.geo.xRotation) << c.name;
        EXPECT_DOUBLE_EQ(back.geo.yRotation, c.geo.yRotation) << c.name;
        EXPECT_EQ(back.geo.epsg, c.geo.epsg) << c.name;
        EXPECT_EQ(back.geo.unit, c.expectedUnit) << c.name;
    }
}

// The upper left centre follows from the tie point by stepping back to pixel (0, 0), plus half a
// pixel for area rasters. For tie (2, 1) as area, x = 1000 - 2 * 10 + 5 = 985 and y = 5000 + 1 *
// 20 - 10 = 5010; y grows upwards while rows run down.
TEST(GeoTiff, TiePointIsConvertedToTheUpperLeftPixelCentre) {
    fs::path dir = orvex_test::scratchDir();
    struct Case {
        bool pixelIsPoint;
        double tieI, tieJ;
        double ulX, ulY;
    };
    // Pixel size 10 x 20; tie point world (1000, 5000).
    const std::vector<Case> cases = {
        {false, 0, 0, 1005, 4990},  // area: (0, 0) is the corner, the centre is half a pixel in
        {true, 0, 0, 1000, 5000},   // point: (0, 0) is the centre
        {false, 2, 1, 985, 5010},   // tie point inside the image, area
        {true, 2, 1, 980, 5020},    // tie point inside the image, point
    };
    for (const Case& c : cases) {
        fs::path path = dir / "tie.tif";
        orvex_test::writeGeoTiffFixture(path, 10, 20, c.tieI, c.tieJ, 1000, 5000, c.pixelIsPoint, 32631);
        RasterImage img = readImage(path.string());
        ASSERT_TRUE(img.geo.valid);
        EXPECT_DOUBLE_EQ(img.geo.ulX, c.ulX) << "point " << c.pixelIsPoint << " tie " << c.tieI;
        EXPECT_DOUBLE_EQ(img.geo.ulY, c.ulY) << "point " << c.pixelIsPoint << " tie " << c.tieI;
        EXPECT_DOUBLE_EQ(img.geo.resX, 10);
        EXPECT_DOUBLE_EQ(img.geo.resY, 20);
        EXPECT_EQ(img.geo.epsg, 32631);
        // No linear-unit key: the unit comes from the EPSG definition.
        EXPECT_EQ(img.geo.unit, HorizontalUnit::Metre);
    }
}

TEST(GeoReferenceSources, WorldFileServesFormatsWithoutInternalGeoreference) {
    fs::path dir = orvex_test::scratchDir();
    writeImage((dir / "map.png").string(), patternImage(4, 4, 3));
    // A world file lists x size, two rotation terms, y size, then x and y of the upper left
    // pixel's centre. The y size is negative for rows running down, while resY is expected as a
    // positive 2.
    orvex_test::writeText(dir / "map.pgw", "2\n0\n0\n-2\n500000\n4000000\n");
    RasterImage img = readImage((dir / "map.png").string());
    ASSERT_TRUE(img.geo.valid);
    EXPECT_EQ(img.geo.ulX, 500000);
    EXPECT_EQ(img.geo.resY, 2);
    // Same file and same neighbour: only the option decides whether the world file is used.
    EXPECT_FALSE(readImage((dir / "map.png").string(), withoutWorldFile()).geo.valid);

    // Inside a GeoTIFF the file's own tags win over a world file beside it.
    RasterImage tif = patternImage(4, 4, 1);
    // The tag says 7 and the world file 500000, so the value read back tells which source won.
    tif.geo.valid = true;
    tif.geo.ulX = 7;
    writeImage((dir / "map.tif").string(), tif);
    orvex_test::writeText(dir / "map.tfw", "2\n0\n0\n-2\n500000\n4000000\n");
    EXPECT_EQ(readImage((dir / "map.tif").string()).geo.ulX, 7);
}

// ------------------------------------------------------------ grey helpers

TEST(Grey, ChannelOptionAndContentDetection) {
    fs::path path = orvex_test::scratchDir() / "rgb.png";
    RasterImage rgb = patternImage(9, 5, 3);
    writeImage(path.string(), rgb);
    // Channel 1 is the second one, green, and the other two are dropped rather than mixed in.
    RasterImage green = readImage(path.string(), channelAsGrey(1));
    ASSERT_EQ(green.bands, 1);
    EXPECT_EQ(green.colorModel, ColorModel::Grey);
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 9; ++x) ASSERT_EQ(green.at(x, y, 0), rgb.at(x, y, 1));
    EXPECT_NE(
        thrownMessage([&] { readImage(path.string(), channelAsGrey(3)); }).find("no channel 4"),
        std::string::npos);

    EXPECT_FALSE(isGreyContent(rgb));
    RasterImage grey3 = rgb;
    // Copies red into green and blue, giving a 3-band image whose content is grey.
    for (size_t i = 0; i < grey3.pixels.size(); i += 3) grey3.pixels[i + 1] = grey3.pixels[i + 2] = grey3.pixels[i];
    EXPECT_TRUE(isGreyContent(grey3));
    // A change of one in the final blue sample must be noticed, so the check may neither stop
    // early nor sample the image.
    grey3.pixels.back() ^= 1;  // the very last sample differs
    EXPECT_FALSE(isGreyContent(grey3));
    EXPECT_TRUE(isGreyContent(green));
    EXPECT_FALSE(isGreyContent(patternImage(2, 2, 4)));
}

// ------------------------------------------------------------ damaged input

std::vector<uint8_t> validFile(const fs::path& dir, const std::string& ext) {
    // Produces the bytes of an intact 64 x 48 RGB file for the tests below to damage.
    fs::path p = dir / ("valid" + ext);
    if (ext == ".jpg")
        orvex_test::writeJpegFixture(p, 64, 48, 3, 90);
    else
        writeImage(p.string(), patternImage(64, 48, 3));
    auto bytes = orvex_test::readBytes(p);
    // The intact file is removed, so only damaged ones stay in the directory.
    fs::remove(p);
    return bytes;
}

TEST(DamagedInput, TruncatedFilesFailNamingTheFile) {
    fs::path dir = orvex_test::scratchDir();
    for (const char* ext : {".png", ".tif", ".ppm", ".jpg"}) {
        std::vector<uint8_t> bytes = validFile(dir, ext);
        // The cuts fall near the start of the file, in the middle of it and shortly before its
        // end, where most rows can still be decoded.
        for (double keep : {0.02, 0.5, 0.97}) {
            fs::path path = dir / (std::string("cut") + ext);
            // At least four bytes are kept, so the file never shrinks to nothing; empty input has
            // its own case in the next test.
            size_t n = std::max<size_t>(4, size_t(double(bytes.size()) * keep));
            orvex_test::writeBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n)));
            std::string msg = thrownMessage([&] { readImage(path.string()); });
            // rfind with position 0 can match only at the start, so this asks whether the message
            // begins with the path.
            EXPECT_EQ(msg.rfind(path.string(), 0), 0u) << ext << " kept " << keep << ": " << msg;
        }
    }
}

TEST(DamagedInput, CorruptDataFailsNamingTheFile) {
    fs::path dir = orvex_test::scratchDir();
    // PNG: a flipped byte in the image data breaks its checksum. TIFF: the
    // strip offsets point past the end. JPEG: garbage in the entropy data.
    {
        std::vector<uint8_t> png = validFile(dir, ".png");
        // XOR with a non-zero value always changes the byte, whatever it was.
        png[png.size() / 2] ^= 0x5A;
        orvex_test::writeBytes(dir / "bad.png", png);
        EXPECT_EQ(thrownMessage([&] {
                      readImage((dir / "bad.png").string());
                  }).rfind((dir / "bad.png").string(), 0),
                  0u);
    }
    {
        std::vector<uint8_t> jpg = validFile(dir, ".jpg");
        // 0xFF introduces a marker in JPEG entropy data, so the run breaks the code stream instead
        // of merely changing pixels.
        for (size_t i = jpg.size() / 2; i < jpg.size() / 2 + 40; ++i) jpg[i] = 0xFF;
        orvex_test::writeBytes(dir / "bad.jpg", jpg);
        EXPECT_EQ(thrownMessage([&] {
                      readImage((dir / "bad.jpg").string());
                  }).rfind((dir / "bad.jpg").string(), 0),
                  0u);
    }
    // These stand for no data, the wrong kind of file and a header without its maxval. The P4 file
    // is complete, 8 pixels in one byte, so it must be refused for its type.
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"empty.png", ""}, {"text.tif", "just some text"}, {"header.ppm", "P6 10 10\n"}, {"p4.pbm", "P4 8 1\n\x01"}}) {
        const std::string path = (dir / name).string();
        orvex_test::writeText(path, content);
        std::string msg = thrownMessage([&] { readImage(path); });
        EXPECT_EQ(msg.rfind(path, 0), 0u) << msg;
    }
    EXPECT_NE(thrownMessage([&] { readImage((dir / "missing.png").string()); }).find("missing.png"),
              std::string::npos);
}

TEST(DamagedInput, HostileSizesAreRefusedBeforeAllocation) {
    fs::path dir = orvex_test::scratchDir();
    // A PNM claiming 100000 x 100000 RGB with a few bytes of data, and one
    // within the limits but far larger than the file.
    orvex_test::writeText(dir / "huge.ppm", "P6 100000 100000 255\nabc");
    EXPECT_NE(thrownMessage([&] { readImage((dir / "huge.ppm").string()); }).find("huge.ppm"),
              std::string::npos);
    // 20000 x 20000 RGB needs 1.2 GB but three bytes follow. The message must speak of truncation,
    // not of limits.
    orvex_test::writeText(dir / "lying.ppm", "P6 20000 20000 255\nabc");
    EXPECT_NE(thrownMessage([&] { readImage((dir / "lying.ppm").string()); }).find("truncated"),
              std::string::npos);

    // A PNG whose header says 2^24+1 rows: over the decode limits.
    std::vector<uint8_t> png = validFile(dir, ".png");
    const uint32_t rows = (1u << 24) + 1;
    // The height is the big-endian field at bytes 20 ... 23: signature (8), chunk length (4),
    // chunk type (4) and width (4) come before it.
    png[20] = uint8_t(rows >> 24), png[21] = uint8_t(rows >> 16), png[22] = uint8_t(rows >> 8), png[23] = uint8_t(rows);
    // A correct checksum, so that the size itself is what gets refused.
    uLong crc = crc32(0, png.data() + 12, 17);
    // The checksum covers the chunk type and its 13 data bytes, 17 from offset 12, and is stored
    // right after them at 29.
    png[29] = uint8_t(crc >> 24), png[30] = uint8_t(crc >> 16), png[31] = uint8_t(crc >> 8), png[32] = uint8_t(crc);
    orvex_test::writeBytes(dir / "tall.png", png);
    std::string tall = thrownMessage([&] { readImage((dir / "tall.png").string()); });
    EXPECT_NE(tall.find("tall.png"), std::string::npos);
    // Shows that the patched checksum was accepted; otherwise the file would be refused for the
    // wrong reason.
    EXPECT_EQ(tall.find("CRC"), std::string::npos) << tall;

    // The process-wide limits apply to every format.
    writeImage((dir / "fine.tif").string(), patternImage(64, 48, 3));
    // The limits belong to the whole process, so the destructor puts them back on every way out of
    // the test, an exception included. Otherwise later tests would run with 5000 bytes.
    struct RestoreLimits {
        Vantor::DecodeLimits saved = Vantor::decodeLimits();
        ~RestoreLimits() { Vantor::setDecodeLimits(saved); }
    } restore;
    Vantor::DecodeLimits small = restore.saved;
    small.maxAllocation = 5000;  // the file opens, its 9216 pixel bytes do not fit
    Vantor::setDecodeLimits(small);
    std::string msg = thrownMessage([&] { readImage((dir / "fine.tif").string()); });
    EXPECT_NE(msg.find("decode limits"), std::string::npos) << msg;
}

TEST(DamagedInput, ShortFileDeclaringALargeImageDoesNotTouchItsMemory) {
    fs::path dir = orvex_test::scratchDir();
    // Valid small files whose headers are rewritten to 8000 x 8000 RGB
    // (192 MB): the data ends within the first rows.
    std::vector<uint8_t> png = validFile(dir, ".png");
    for (int k = 0; k < 2; ++k) {
        // Writes 0x00001F40 = 8000 into the width (k = 0, bytes 16 ... 19) and the height (k = 1,
        // bytes 20 ... 23).
        png[16 + 4 * k] = 0, png[17 + 4 * k] = 0, png[18 + 4 * k] = 0x1F, png[19 + 4 * k] = 0x40;
    }
    uLong crc = crc32(0, png.data() + 12, 17);
    png[29] = uint8_t(crc >> 24), png[30] = uint8_t(crc >> 16), png[31] = uint8_t(crc >> 8), png[32] = uint8_t(crc);
    std::vector<uint8_t> jpg = validFile(dir, ".jpg");
    // Looks for the first FF C0 marker. Length (2 bytes) and precision (1) follow it, so height
    // starts at i + 5 and width at i + 7; the loop bound keeps i + 8 inside the file.
    for (size_t i = 0; i + 8 < jpg.size(); ++i)
        if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {  // start of frame: height and width follow the precision
            jpg[i + 5] = 0x1F, jpg[i + 6] = 0x40, jpg[i + 7] = 0x1F, jpg[i + 8] = 0x40;
            break;
        }
    for (const auto& [name, bytes] : {std::pair{"big.png", png}, std::pair{"big.jpg", jpg}}) {
        const std::string path = (dir / name).string();
        orvex_test::writeBytes(path, bytes);
        // ru_maxrss is the peak of the process so far, in kB on Linux, and never falls. The
        // difference is what this read added to the earlier peak.
        struct rusage before {}, after {};
        getrusage(RUSAGE_SELF, &before);
        std::string msg = thrownMessage([&] { readImage(path); });
        getrusage(RUSAGE_SELF, &after);
        EXPECT_EQ(msg.rfind(path, 0), 0u) << msg;
        // The bound is 64 MB, a third of the 192 MB the header claims, so touching the whole pixel
        // buffer would exceed it.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << name << ": peak memory grew by "
                                                                   << (after.ru_maxrss - before.ru_maxrss) << " kB";
    }
}

// ------------------------------------------------------------ progress

TEST(ReadProgress, ReportsRisingFractionsAndStopsOnInterrupt) {
    fs::path dir = orvex_test::scratchDir();
    // One file per way of reading: plain files of each format, separate tiles and an interlaced
    // PNG. All are 300 rows high, which leaves room for several reports.
    std::vector<fs::path> files;
    for (const char* ext : {".png", ".tif", ".ppm"}) {
        files.push_back(dir / (std::string("p") + ext));
        writeImage(files.back().string(), patternImage(50, 300, 3));
    }
    files.push_back(dir / "p.jpg");
    orvex_test::writeJpegFixture(files.back(), 50, 300, 3, 80);
    orvex_test::writeTiffFixture(dir / "tiles.tif", 50, 300, {PHOTOMETRIC_RGB, 3, 8, true, true, COMPRESSION_NONE});
    files.push_back(dir / "tiles.tif");
    orvex_test::writePngFixture(dir / "adam7.png", 50, 300, PNG_COLOR_TYPE_RGB, 8, true);
    files.push_back(dir / "adam7.png");

    for (const fs::path& file : files) {
        std::vector<float> seen;
        ReadOptions o;
        o.progress = [&](float f) { seen.push_back(f); };
        readImage(file.string(), o);
        ASSERT_GE(seen.size(), 2u) << file;
        // Equal neighbours are accepted; only a step backwards fails. With the two checks below,
        // the reports must run from exactly 0 to exactly 1.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << file;
        EXPECT_EQ(seen.front(), 0.0f) << file;
        EXPECT_EQ(seen.back(), 1.0f) << file;

        int polls = 0;
        ReadOptions stop;
        // The first poll lets the read go on and the second stops it, so a reader that asked only
        // once would finish and fail the test.
        stop.interrupt = [&] { return ++polls > 1; };
        EXPECT_THROW(readImage(file.string(), stop), Vantor::Interrupt) << file;
    }
}

// ------------------------------------------------------------ samples

TEST(Samples, BundledImagesReadWithKnownPixels) {
    // Expected values for single positions; the tables include the first and the last pixel of
    // each image, which a shift or a wrong row length would miss.
    struct Pixel {
        int32_t x, y;
        uint8_t r, g, b;
    };
    struct Case {
        const char* file;
        const char* format;
        int32_t width, height;
        std::vector<Pixel> pixels;  // from an independent decoder
    };
    const std::vector<Case> cases = {
        {"earth_cmap.png", "PNG", 1024, 512, {{0, 0, 13, 55, 79}, {1023, 511, 217, 235, 223}, {300, 100, 230, 211, 204}, {700, 150, 148, 147, 125}}},
        {"flower.png", "PNG", 2268, 1512, {{0, 0, 109, 105, 104}, {1134, 756, 128, 51, 121}, {2267, 1511, 126, 94, 69}, {500, 1000, 222, 255, 255}}},
        {"moon_4k.jpg", "JPEG", 4096, 2048, {{0, 0, 169, 166, 159}, {2048, 1024, 94, 93, 88}, {4095, 2047, 194, 191, 184}, {1000, 500, 146, 143, 136}}},
    };
    for (const Case& c : cases) {
        RasterImage img = readImage((orvex_test::sourceDir() / "samples" / c.file).string());
        EXPECT_EQ(img.format, c.format);
        ASSERT_EQ(img.width, c.width) << c.file;
        ASSERT_EQ(img.height, c.height) << c.file;
        ASSERT_EQ(img.bands, 3) << c.file;
        EXPECT_FALSE(img.geo.valid) << c.file;
        for (const Pixel& p : c.pixels) {
            // Compared exactly even for the JPEG, so a change in how it is decoded or converted to
            // RGB shows up here.
            EXPECT_EQ(img.at(p.x, p.y, 0), p.r) << c.file << " " << p.x << "," << p.y;
            EXPECT_EQ(img.at(p.x, p.y, 1), p.g) << c.file << " " << p.x << "," << p.y;
            EXPECT_EQ(img.at(p.x, p.y, 2), p.b) << c.file << " " << p.x << "," << p.y;
        }
    }
}

}  // namespace
