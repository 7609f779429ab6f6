// Opening files: the description derived from header, metadata and world
// file, colour schemes, lookup tables, no-data pixels, refusals and sharing.
#include "file/orvex_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "buffer/exception.h"
#include "buffer/image_buffer_info.h"
#include "decoder/block_database.h"
#include "encoder/block_writer.h"
#include "encoder/metadata_writer.h"
#include "tests/file/metadata_fixture.h"
#include "tests/support/expect_throws.h"
#include "tests/support/test_paths.h"

using namespace Vantor;
using orvex_test::ByteBuilder;
using orvex_test::kNothingThrown;
using orvex_test::MemoryStreamSource;
using orvex_test::thrownMessage;

namespace {

// The tests pass only this path to the opening. The world file has to be found from it, since the
// two paths differ in nothing but the extension.
constexpr const char* kPath = "C:\\maps\\city.orx";
constexpr const char* kWorldPath = "C:\\maps\\city.OXW";

struct Files {
    std::shared_ptr<MemoryStreamSource> source = std::make_shared<MemoryStreamSource>();
    // Initialised from source, so it must stay declared after it: members are initialised in the
    // order of declaration.
    FileSpecification spec{kPath, source};

    Files& image(const ByteBuilder& bytes) {
        source->put(kPath, bytes.data());
        return *this;
    }
    Files& world(const std::string& text) {
        source->put(kWorldPath, std::vector<uint8_t>(text.begin(), text.end()));
        return *this;
    }
    // The second argument is the memory model; the last test runs through 0 to 3.
    OrvexFile open() const { return OrvexFile(spec, 0); }
    // The message of a failed open (kNothingThrown when it succeeds); checks
    // that no stream stayed open either way.
    std::string failure() const {
        // The file lives only inside the lambda, so it is already destroyed when the streams are
        // counted. The check below is an EXPECT because an ASSERT cannot be used in a function
        // that returns a value.
        const std::string result = thrownMessage([&] { OrvexFile f(spec, 0); });
        EXPECT_EQ(source->openStreams(), 0);
        return result;
    }
};

// The band count comes first here, while headerFacts takes width and height first. So facts(3, 1,
// 1, 1) is a 1 x 1 image with three bands and one level.
HeaderFacts facts(int32_t bands = 3, int32_t width = 64, int32_t height = 48, int32_t levels = 2) {
    return orvex_test::headerFacts(width, height, bands, levels);
}

// Returned by value, and often used as a temporary: in withMetadata(w).open() the Files object is
// gone at the end of the statement, while the opened file is still read afterwards.
Files withMetadata(const MetadataWriter& w, int32_t bands = 3) {
    Files f;
    f.image(orvex_test::fileWithMetadata(facts(bands), w));
    return f;
}

}  // namespace

TEST(OrvexFile, PlainFileHasTheDefaultDescription) {
    Files files;
    // The version 0.9.9 differs from the 1.0.0 that the default facts produce, so a hard-coded
    // version would show up both here and in the description text.
    files.image(orvex_test::fileWithoutMetadata(orvex_test::headerFacts(64, 48, 1, 3, {0, 9, 9})));
    OrvexFile f = files.open();
    EXPECT_EQ(f.width(), 64);
    EXPECT_EQ(f.height(), 48);
    EXPECT_EQ(f.numBands(), 1);
    EXPECT_EQ(f.numLevels(), 3);
    EXPECT_EQ(f.version(), (std::array<uint8_t, 3>{0, 9, 9}));
    EXPECT_FALSE(f.georeferenced());
    EXPECT_EQ(f.resX(), 1.0);
    EXPECT_EQ(f.resY(), 1.0);
    EXPECT_EQ(f.ulX(), 0.0);
    // Without a georeference the upper-left y is the height less one, 48 - 1 = 47. World y falls
    // as rows go down, so with a cell size of 1 the last row lies at 0.
    EXPECT_EQ(f.ulY(), 47.0);
    EXPECT_EQ(f.xRotation(), 0.0);
    EXPECT_TRUE(f.dither());
    EXPECT_EQ(f.noData(), nullptr);
    EXPECT_FALSE(f.noDataPixel().hasSamples());
    EXPECT_FALSE(f.clut().hasEntries());
    EXPECT_TRUE(f.metadata().isEmpty());
    EXPECT_EQ(f.colorScheme(), (ColorScheme{ColorSpace::Grayscale, 1}));
    EXPECT_STREQ(f.fileSpec().path(), kPath);
    // The file object is still alive here, so the streams must be closed by the end of the opening
    // and not by the destructor.
    EXPECT_EQ(files.source->openStreams(), 0);

    std::ostringstream out;
    f.describe(out);
    // Numbers appear as a default stream prints them, 47 and not 47.0. With no metadata the text
    // ends right after the line that introduces the keys.
    EXPECT_EQ(out.str(),
              "Filename: C:\\maps\\city.orx\n\n"
              "  Image width: 64\n  Image height: 48\n  Samples-per-pixel: 1\n"
              "  Number of levels: 3\n  X UL: 0\n  Y UL: 47\n  X res: 1\n  Y res: 1\n"
              "  File version: 0.9.9\nMetadata Keys:\n");
}

TEST(OrvexFile, OpensOperatingSystemFilesAndTheirWorldFile) {
    auto dir = orvex_test::scratchDir();
    const std::string path =
        orvex_test::fileWithoutMetadata(facts()).writeTo(dir / "city.orx");
    // The lines of a world file are the x cell size, two rotations, the y cell size, then the x
    // and y of the upper left.
    ByteBuilder().str("2.0\n0.0\n0.0\n-2.0\n500000.0\n4000000.0\n").writeTo(dir / "city.OXW");
    // The braces matter: with parentheses this line would declare a function that takes a
    // parameter named path. No stream source is given, so the file comes from the disk.
    OrvexFile f{FileSpecification(path)};
    EXPECT_TRUE(f.georeferenced());
    EXPECT_EQ(f.ulX(), 500000.0);
    // The world file says -2.0, but only the magnitude is kept. A resolution from metadata keeps
    // its sign, as the next test shows.
    EXPECT_EQ(f.resY(), 2.0);
}

TEST(OrvexFile, GeoreferenceFromMetadata) {
    MetadataWriter w;
    // The keys mix double, float, int32_t and uint8_t on purpose, as each has to be converted. The
    // exact comparisons below hold because 500000.125, 4000000.75, 0.5 and -0.25 are exact in
    // binary, and 0.01 is stored and compared as the same double.
    w.add<double>("IMAGE::XY_ORIGIN", {500000.125, 4000000.75})
        .addValue<double>("IMAGE::X_RESOLUTION", 0.5)
        .addValue<float>("IMAGE::Y_RESOLUTION", -0.25f)
        .addValue<double>("IMAGE::X_ROTATION", 0.01)
        .addValue<int32_t>("IMAGE::Y_ROTATION", -2)
        .addValue<uint8_t>("IMAGE::NO_DITHER", 0);
    Files files = withMetadata(w);
    files.world("9\n9\n9\n9\n9\n9\n");  // not consulted: the metadata georeferences
    OrvexFile f = files.open();
    EXPECT_TRUE(f.georeferenced());
    EXPECT_EQ(f.ulX(), 500000.125);
    EXPECT_EQ(f.ulY(), 4000000.75);
    EXPECT_EQ(f.resX(), 0.5);
    EXPECT_EQ(f.resY(), -0.25);  // taken as stored
    EXPECT_EQ(f.xRotation(), 0.01);
    EXPECT_EQ(f.yRotation(), -2.0);
    // A stored value of 0 gives false, whereas a file without the key reports true, as the first
    // test shows.
    EXPECT_FALSE(f.dither());

    // Integers are converted; a string cannot be.
    MetadataWriter ints;
    ints.add<int32_t>("IMAGE::XY_ORIGIN", {-100, 200})
        .addValue<uint16_t>("IMAGE::X_RESOLUTION", 3)
        .addValue<uint8_t>("IMAGE::Y_RESOLUTION", 4);
    OrvexFile g = withMetadata(ints).open();
    EXPECT_EQ(g.ulX(), -100.0);
    EXPECT_EQ(g.ulY(), 200.0);
    EXPECT_EQ(g.resX(), 3.0);
    EXPECT_EQ(g.resY(), 4.0);

    // A copy of the integer metadata in which only the origin changes: the opening reads what was
    // added last under that key. The strings look like numbers but are not parsed.
    MetadataWriter text = ints;
    text.addStrings("IMAGE::XY_ORIGIN", {"1", "2"});
    EXPECT_EQ(withMetadata(text).failure(), "bad cast in metadata");

    // An origin with one value has no cell (0, 1): refused, not read past.
    MetadataWriter single = ints;
    single.addValue<double>("IMAGE::XY_ORIGIN", 1.0);
    EXPECT_EQ(withMetadata(single).failure(),
              "Error: metadata element IMAGE::XY_ORIGIN has no value at row 0, column 1.");
}

TEST(OrvexFile, WorldFile) {
    struct Case {
        const char* what;
        std::string text;
        bool georeferenced;
        double resX, resY, ulX, ulY, xRot, yRot;
    };
    // A 1 with 100 zeros makes 101 characters. Only the first 79 count, a 1 with 78 zeros, hence
    // the expected 1e78. The other 22 must be skipped up to the line end; taken as a line of their
    // own they would shift the rest, and ulX would read 1 instead of 5.
    const std::string longNumber = "1" + std::string(100, '0');
    // What counts is that six lines are present, not that they hold numbers: a line of text reads
    // as 0 and the file still georeferences. With fewer lines all values stay at their defaults,
    // including the 47 for ulY. The last line needs no line end.
    const Case cases[] = {
        {"six lines", "2.0\n0.0\n0.0\n-2.0\n500000.0\n4000000.0\n", true, 2, 2, 500000, 4000000, 0, 0},
        {"no final line end, CRLF, blanks", " 2.5\r\n0.1\r\n-0.2\r\n3\r\n+7e2\r\n-8", true, 2.5, 3, 700, -8,
         0.1, -0.2},
        {"text that is no number reads as 0", "x\n1\n1\n1\n1\n1\n", true, 0, 1, 1, 1, 1, 1},
        {"five lines change nothing", "2.0\n0.0\n0.0\n-2.0\n500000.0\n", false, 1, 1, 0, 47, 0, 0},
        {"empty file", "", false, 1, 1, 0, 47, 0, 0},
        // A line longer than 79 characters is one line, read from its start.
        {"long line", longNumber + "\n0\n0\n1\n5\n6\n", true, 1e78, 1, 5, 6, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so that no world file is left over from the case before.
        Files files;
        files.image(orvex_test::fileWithoutMetadata(facts()));
        files.world(c.text);
        OrvexFile f = files.open();
        EXPECT_EQ(f.georeferenced(), c.georeferenced);
        EXPECT_DOUBLE_EQ(f.resX(), c.resX);
        EXPECT_DOUBLE_EQ(f.resY(), c.resY);
        EXPECT_DOUBLE_EQ(f.ulX(), c.ulX);
        EXPECT_DOUBLE_EQ(f.ulY(), c.ulY);
        EXPECT_DOUBLE_EQ(f.xRotation(), c.xRot);
        EXPECT_DOUBLE_EQ(f.yRotation(), c.yRot);
        EXPECT_EQ(files.source->openStreams(), 0);
    }

    // Metadata that lacks one of the three keys leaves the world file in charge.
    MetadataWriter partial;
    // The y resolution is the missing key.
    partial.add<double>("IMAGE::XY_ORIGIN", {1, 2}).addValue<double>("IMAGE::X_RESOLUTION", 5);
    Files files = withMetadata(partial);
    files.world("2.0\n0.0\n0.0\n-2.0\n500000.0\n4000000.0\n");
    OrvexFile f = files.open();
    EXPECT_TRUE(f.georeferenced());
    // The two sources are not mixed: the resolution 5 and the origin (1, 2) from the metadata are
    // dropped, and the world file supplies the whole georeference.
    EXPECT_EQ(f.resX(), 2.0);
    EXPECT_EQ(f.ulY(), 4000000.0);
}

TEST(OrvexFile, ColourSchemes) {
    struct Case {
        int32_t bands;
        int32_t keyType;  // 0: no key
        uint32_t key;
        ColorScheme expected;
        // Null when the file is expected to open; otherwise the message of the refusal, and
        // expected is not looked at.
        const char* failure;
    };
    const char* unknown =
        "The Color Scheme is Unknown, and not enough information is available to continue with "
        "this image";
    // Without a key the band count decides: 1, 3 and 4 bands have a default scheme, 2 and 5 are
    // refused. The key 0xFFFFFFFF still resolves for 1 and 3 bands but not for 4, and that refusal
    // has its own message. Integer keys of different widths are accepted; a double is not, even
    // when it holds a whole number.
    const Case cases[] = {
        {1, 0, 0, {ColorSpace::Grayscale, 1}, nullptr},
        {3, 0, 0, {ColorSpace::RGB, 3}, nullptr},
        {4, 0, 0, {ColorSpace::CMYK, 4}, nullptr},
        {2, 0, 0, {}, "Unknown colorspace"},
        {5, 0, 0, {}, "Unknown colorspace"},
        {3, TYPE_LONG, 10, {ColorSpace::YIQ, 3}, nullptr},
        {4, TYPE_SHORT, 11, {ColorSpace::YIQK, 4}, nullptr},
        {2, TYPE_SHORT, 3000, {ColorSpace::Multispectral, 2}, nullptr},
        {1, TYPE_BYTE, 3, {ColorSpace::Grayscale, 1}, nullptr},
        {3, TYPE_LONG, 0xFFFFFFFF, {ColorSpace::RGB, 3}, nullptr},
        {1, TYPE_LONG, 0xFFFFFFFF, {ColorSpace::Grayscale, 1}, nullptr},
        {4, TYPE_LONG, 0xFFFFFFFF, {}, unknown},
        {3, TYPE_DOUBLE, 10, {}, "bad cast in metadata"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bands << " bands, key " << c.key);
        MetadataWriter w;
        // The stored type is a template argument and must be known at compile time, hence one line
        // per type. A key type of 0 matches none of them and leaves the writer empty.
        if (c.keyType == TYPE_LONG) w.addValue<uint32_t>("IMAGE::COLOR_SCHEME", c.key);
        if (c.keyType == TYPE_SHORT) w.addValue<uint16_t>("IMAGE::COLOR_SCHEME", uint16_t(c.key));
        if (c.keyType == TYPE_BYTE) w.addValue<uint8_t>("IMAGE::COLOR_SCHEME", uint8_t(c.key));
        if (c.keyType == TYPE_DOUBLE) w.addValue<double>("IMAGE::COLOR_SCHEME", c.key);
        Files files = withMetadata(w, c.bands);
        if (c.failure) {
            EXPECT_EQ(files.failure(), c.failure);
        } else {
            EXPECT_EQ(files.open().colorScheme(), c.expected);
        }
    }
}

TEST(OrvexFile, NoDataValue) {
    MetadataWriter w;
    // One byte for each of the three bands. With no data type in the metadata, the pixel below
    // comes out as 8-bit.
    w.add<uint8_t>("IMAGE::NO_DATA_VALUE", {1, 2, 3});
    OrvexFile f = withMetadata(w).open();
    ASSERT_NE(f.noData(), nullptr);
    EXPECT_EQ(f.noDataSize(), 3);
    EXPECT_EQ(f.noData()[2], 3);
    Pixel p = f.noDataPixel();
    ASSERT_TRUE(p.hasSamples());
    EXPECT_EQ(p.info().colorSpace(), ColorSpace::RGB);
    EXPECT_EQ(p.info().numBands(), 3);
    EXPECT_EQ(p.info().sampleType(), SampleType::Uint8);
    EXPECT_EQ(p.info().bitsPerSample(), 8);
    EXPECT_EQ(p.samples()[0], 1);
    EXPECT_EQ(p.samples()[2], 3);

    // A 16-bit image widens the bytes; the bits come from the metadata. A
    // value with fewer bytes than bands reads 0 for the missing ones.
    MetadataWriter wide;
    // Two bytes for three bands, so the third sample is the one that reads 0. The 12 bits are
    // fewer than the 16 of the sample type, which tells apart a value read from the metadata and
    // one derived from the type.
    wide.add<uint8_t>("IMAGE::NO_DATA_VALUE", {200, 7})
        .addValue<uint32_t>("IMAGE::DATA_TYPE", 2)
        .addValue<uint16_t>("IMAGE::BITS_PER_SAMPLE", 12);
    // The file is a temporary that is gone after this statement, while the pixel is read below, so
    // the pixel must not depend on the handle it came from.
    Pixel q = withMetadata(wide).open().noDataPixel();
    EXPECT_EQ(q.info().sampleType(), SampleType::Uint16);
    EXPECT_EQ(q.info().bitsPerSample(), 12);
    EXPECT_EQ(q.sampleValue(0), 200);
    EXPECT_EQ(q.sampleValue(1), 7);
    EXPECT_EQ(q.sampleValue(2), 0);

    MetadataWriter shorts;
    // The values would fit in bytes, but the stored type decides, so 16-bit elements are refused.
    shorts.add<uint16_t>("IMAGE::NO_DATA_VALUE", {1, 2, 3});
    EXPECT_EQ(withMetadata(shorts).failure(), "bad cast in metadata");
}

TEST(OrvexFile, LookupTables) {
    std::vector<uint8_t> lut(3 * 256);
    // The product wraps at 256: element 37 is 259 - 256 = 3. Neighbouring elements therefore
    // always differ, and an entry read from a shifted address would not match.
    for (size_t i = 0; i < lut.size(); ++i) lut[i] = uint8_t(i * 7);
    MetadataWriter w;
    w.add<uint8_t>("IMAGE::INPUT_LUT", lut, {3, 256});
    OrvexFile f = withMetadata(w).open();
    ASSERT_TRUE(f.clut().hasEntries());
    EXPECT_EQ(f.clut().numEntries(), 256);
    EXPECT_EQ(f.clut().info().sampleType(), SampleType::Uint8);
    EXPECT_EQ(f.clut().info().colorSpace(), ColorSpace::RGB);
    const uint8_t* entry5 = f.clut().entryAddress(5);
    // Entry 5 starts at element 5 * 3 = 15, so its three samples are 105, 112 and 119.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(entry5[c], uint8_t((15 + c) * 7));

    MetadataWriter sixteen;
    // Two entries of three samples. Entry 1 starts at the fourth value, 60000, which needs all 16
    // bits and would come out negative if read as signed.
    sixteen.add<uint16_t>("IMAGE::INPUT_LUT", {1, 2, 3, 60000, 5, 6}, {3, 2})
        .addValue<uint16_t>("IMAGE::DATA_TYPE", 2);
    OrvexFile g = withMetadata(sixteen).open();
    EXPECT_EQ(g.clut().info().sampleType(), SampleType::Uint16);
    uint16_t s = 0;
    // The address is a byte pointer, so the sample is copied out rather than read through a cast,
    // which would need suitable alignment.
    std::memcpy(&s, g.clut().entryAddress(1), 2);
    EXPECT_EQ(s, 60000);

    MetadataWriter floats;
    floats.add<float>("IMAGE::INPUT_LUT", {0.5f, 1, 2, 3, 4, 5.25f}, {3, 2})
        .addValue<uint8_t>("IMAGE::DATA_TYPE", 1);
    OrvexFile h = withMetadata(floats).open();
    float v = 0;
    // Entry 1 starts at the fourth float, 3. Eight bytes further, past two floats of four bytes,
    // lies the last one, 5.25.
    std::memcpy(&v, h.clut().entryAddress(1) + 8, 4);
    EXPECT_EQ(v, 5.25f);

    // An 8-bit table must hold bytes; more columns than samples are not stored.
    MetadataWriter wrong;
    // No data type is given, so the table is taken as 8-bit and its 16-bit elements do not fit,
    // although the same shape is accepted above with data type 2.
    wrong.add<uint16_t>("IMAGE::INPUT_LUT", {1, 2, 3, 4, 5, 6}, {3, 2});
    EXPECT_EQ(withMetadata(wrong).failure(), "bad cast in metadata");
    MetadataWriter wide;
    // Sixteen columns by two rows. The entry count is the second dimension, 2, and does not come
    // from dividing the 32 bytes by the sample count.
    wide.add<uint8_t>("IMAGE::INPUT_LUT", std::vector<uint8_t>(16 * 2, 9), {16, 2});
    EXPECT_EQ(withMetadata(wide).open().clut().numEntries(), 2);
}

TEST(OrvexFile, Refusals) {
    const std::string p = kPath;
    struct Case {
        const char* what;
        ByteBuilder bytes;
        std::string message;
    };
    // The cases below copy this valid file and damage one thing each, so that a message can be
    // tied to one check. Their offsets follow the header: version at 4, bands at 7, levels at 11,
    // width at 15, height at 19.
    const ByteBuilder good = orvex_test::fileWithoutMetadata(facts());
    const std::vector<Case> cases = {
        {"short header", ByteBuilder(good).truncate(20), "Error reading " + p + "."},
        {"wrong magic", ByteBuilder(good).patch8(0, 'O'), "Error: " + p + "is not a bonafide Orvex image."},
        {"version 1.1.0", ByteBuilder(good).patch(4, {1, 1, 0}), versionRefusalMessage(p)},
        {"version 2.0.0", ByteBuilder(good).patch(4, {2, 0, 0}), versionRefusalMessage(p)},
        {"negative width", ByteBuilder(good).patchBE32(15, uint32_t(-64)),
         "Error: " + p + " declares an invalid image size of -64 x 48 pixels."},
        {"zero height", ByteBuilder(good).patchBE32(19, 0),
         "Error: " + p + " declares an invalid image size of 64 x 0 pixels."},
        {"huge width", ByteBuilder(good).patchBE32(15, 0x7FFFFFFF),
         "Error: " + p + " declares an image of 2147483647 x 48 pixels, beyond the decode limits."},
        {"no bands", ByteBuilder(good).patchBE32(7, 0),
         "Error: " + p + " declares 0 bands; between 1 and 255 are supported."},
        {"negative levels", ByteBuilder(good).patchBE32(11, uint32_t(-1)),
         "Error: " + p + " declares -1 resolution levels; an image of 64 x 48 pixels allows 0 to 6."},
        {"too many levels", ByteBuilder(good).patchBE32(11, 7),
         "Error: " + p + " declares 7 resolution levels; an image of 64 x 48 pixels allows 0 to 6."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Files files;
        files.image(c.bytes);
        // Besides the message, failure() checks that no stream is left open, whichever check
        // refused the file.
        EXPECT_EQ(files.failure(), c.message);
    }
    // Nothing is put into the source, so the opening fails before there is a header to read.
    Files missing;
    EXPECT_EQ(missing.failure(), "Error opening " + p + " for read.");

    // Six levels suit 64 x 48 (down to 1 x 1); a 1 x 1 image allows none.
    Files six;
    // The upper bound itself must be accepted. 64 halved six times is 1, which is why the case
    // with seven levels above is refused.
    six.image(orvex_test::fileWithoutMetadata(facts(3, 64, 48, 6)));
    EXPECT_EQ(six.failure(), kNothingThrown);
    Files dot;
    dot.image(orvex_test::fileWithoutMetadata(facts(3, 1, 1, 1)));
    EXPECT_EQ(dot.failure(),
              "Error: " + p + " declares 1 resolution levels; an image of 1 x 1 pixels allows 0 to 0.");
}

TEST(OrvexFile, HandlesShareOneDescription) {
    Files files;
    files.image(orvex_test::fileWithoutMetadata(facts()));
    OrvexFile a = files.open();
    // Kept only to compare addresses. It stays valid as long as at least one handle holds the
    // description, which a does to the end of the test.
    const OrvexFileValue* shared = &a.description();
    EXPECT_EQ(a.refCount(), 1);
    {
        OrvexFile b = a;
        OrvexFile c(b);
        EXPECT_EQ(&c.description(), shared);
        // Counted are a, b and c; copying adds a holder and does not read the file again.
        EXPECT_EQ(a.refCount(), 3);
        // A second opening of the same path builds its own description, so nothing is shared by
        // path and the count of a stays at 3.
        OrvexFile other = files.open();
        EXPECT_NE(&other.description(), shared);
        other = a;  // releases its own description, shares a's
        EXPECT_EQ(a.refCount(), 4);
        OrvexFile& same = other;
        // Assigning a handle to itself, through a second name, must leave the count at 4, neither
        // losing a holder nor adding one.
        other = same;
        EXPECT_EQ(a.refCount(), 4);
    }
    // b, c and other were destroyed at the end of the block, and each gave back its hold.
    EXPECT_EQ(a.refCount(), 1);
    EXPECT_EQ(a.width(), 64);
    EXPECT_EQ(files.source->openStreams(), 0);
}

TEST(OrvexFile, DescribeListsTheMetadata) {
    MetadataWriter w;
    w.add<double>("IMAGE::XY_ORIGIN", {10.5, 20})
        .addValue<double>("IMAGE::X_RESOLUTION", 2)
        .addValue<double>("IMAGE::Y_RESOLUTION", 3);
    std::ostringstream out;
    withMetadata(w).open().describe(out);
    // Every value is followed by a blank, the last one too, so "10.5 20 " ends in a space before
    // the line break. An empty line closes each key.
    EXPECT_EQ(out.str(),
              "Filename: C:\\maps\\city.orx\n\n"
              "  Image width: 64\n  Image height: 48\n  Samples-per-pixel: 3\n"
              "  Number of levels: 2\n  X UL: 10.5\n  Y UL: 20\n  X res: 2\n  Y res: 3\n"
              "  File version: 1.0.0\nMetadata Keys:\n"
              "Key: IMAGE::XY_ORIGIN\n\t--- 2 Value(s): 10.5 20 \n\t--- Type: double\n\n"
              "Key: IMAGE::X_RESOLUTION\n\t--- 1 Value(s): 2 \n\t--- Type: double\n\n"
              "Key: IMAGE::Y_RESOLUTION\n\t--- 1 Value(s): 3 \n\t--- Type: double\n\n");
}

TEST(OrvexFile, OpensAssembledFilesInEveryMemoryModel) {
    // One level, one band: four subbands, the low-pass one with a 2 x 1 grid
    // of blocks stored without data.
    FileContent content;
    content.header = orvex_test::headerFacts(64, 48, 1, 1);
    // One level splits the image into a low-pass subband and three detail subbands. The three
    // others keep their default content, without blocks.
    content.subbands.resize(4);
    content.subbands[0].ditherX = 5;
    // At one level the low-pass subband is half the image each way, 32 x 24. The two blocks cover
    // columns 0 to 15 and 16 to 31, each over rows 0 to 23, with bounds inclusive.
    content.subbands[0].blocks = {BlockContent{Region(0, 15, 0, 23), {BandContent{}}},
                                  BlockContent{Region(16, 31, 0, 23), {BandContent{}}}};
    MetadataWriter w;
    w.addValue<uint8_t>("IMAGE::NO_DITHER", 0).addString("ASCII::COMMENT", "assembled");
    const std::vector<unsigned char> block = w.bytes();
    content.metadata.assign(block.begin(), block.end());
    std::ostringstream out;
    writeOrvexFile(out, content);
    // The string is binary and may hold zero bytes, so it is passed on below by its iterators and
    // never as a C string.
    const std::string bytes = out.str();

    // The memory model must not change what is read: each one has to give the same description and
    // subband headers, and leave no stream open while the file is still in use.
    for (int model : {0, 1, 2, 3}) {
        SCOPED_TRACE(model);
        Files files;
        files.image(ByteBuilder(std::vector<uint8_t>(bytes.begin(), bytes.end())));
        OrvexFile f(files.spec, model);
        EXPECT_FALSE(f.dither());
        EXPECT_EQ(f.metadata().get("ASCII::COMMENT").value(0, 0).stringValue(), "assembled");
        EXPECT_EQ(f.colorScheme(), (ColorScheme{ColorSpace::Grayscale, 1}));
        EXPECT_EQ(f.database().numSubbands(), 4);
        EXPECT_EQ(f.database().subband_header(0).numBlocks, 2);
        EXPECT_EQ(f.database().subband_header(0).ditherX, 5);
        EXPECT_EQ(f.database().width(), 64);
        EXPECT_EQ(files.source->openStreams(), 0);
    }

    // A subband table that points nowhere fails in the database, which the
    // opening passes on with nothing left open.
    Files broken;
    // Offset 23 follows the four height bytes at 19. The value put there points far beyond the end
    // of this small file, while the header fields before it stay valid, so the opening gets past
    // the header checks.
    broken.image(ByteBuilder(std::vector<uint8_t>(bytes.begin(), bytes.end())).patchBE32(23, 0x7FFFFFF0));
    // Only the fact of a failure is checked, not its wording; failure() also makes sure that no
    // stream remains open.
    EXPECT_NE(broken.failure(), kNothingThrown);
}
