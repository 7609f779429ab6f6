// World files: finding them beside an image, parsing, writing and the OXW name.
#include "tools/world_file.h"

#include <gtest/gtest.h>

#include "buffer/exception.h"
#include "tests/support/expect_throws.h"
#include "tests/support/test_paths.h"
#include "tests/tools/image_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace orvex::io;
using orvex_test::thrownMessage;

// Each case creates an empty image beside the listed companions, so the search can go only by file
// names and not by what the image holds.
TEST(WorldFile, FoundBesideTheImageByTheUsualNames) {
    struct Case {
        const char* image;
        std::vector<const char*> present;
        const char* expected;  // nullptr: none found
    };
    // A companion must share the image's stem: for a.tif, a.tif.tfw does not count because its
    // stem is a.tif rather than a.
    const std::vector<Case> cases = {
        {"a.tif", {"a.tfw"}, "a.tfw"},
        {"a.tiff", {"a.tfw"}, "a.tfw"},
        {"a.tif", {"a.tifw"}, "a.tifw"},
        {"a.png", {"a.pgw", "a.wld"}, "a.pgw"},  // the specific name wins
        {"a.jpeg", {"a.jgw"}, "a.jgw"},
        {"a.jpg", {"a.JGW"}, "a.JGW"},           // case does not matter
        {"A.JPG", {"A.jgw"}, "A.jgw"},
        {"a.tif", {"a.wld"}, "a.wld"},
        {"a.tif", {"A.TFW", "a.tfw"}, "a.tfw"},  // an exact-case stem wins
        {"a.tif", {"b.tfw", "a.tif.tfw"}, nullptr},
        {"noext", {"noext.wld"}, "noext.wld"},
    };
    for (const Case& c : cases) {
        fs::path dir = orvex_test::scratchDir();
        orvex_test::writeText(dir / c.image, "");
        for (const char* name : c.present) orvex_test::writeText(dir / name, "1\n0\n0\n-1\n0\n0\n");
        auto found = findWorldFile((dir / c.image).string());
        if (!c.expected) {
            EXPECT_FALSE(found) << c.image << " found " << found.value_or("");
        } else {
            // An assertion rather than an expectation, because the next line dereferences the
            // optional. A failure here ends the whole test, so later cases do not run.
            ASSERT_TRUE(found) << c.image;
            EXPECT_EQ(fs::path(*found).filename().string(), c.expected) << c.image;
        }
    }
}

// The six values come in the order x size, x rotation, y rotation, y size, then x and y of the
// reference pixel. The blank line is skipped without taking a place in that order.
TEST(WorldFile, ParsesSixNumbersIntoThePixelCentreReference) {
    // CRLF line ends, blank lines and a leading plus are what hand-made files hold.
    GeoReference g = parseWorldFile("2.0\r\n0.5\r\n\r\n-0.25\r\n-2.0\r\n+500000.0\r\n4000000.0\r\n", "w");
    EXPECT_TRUE(g.valid);
    EXPECT_EQ(g.resX, 2.0);
    EXPECT_EQ(g.xRotation, 0.5);
    EXPECT_EQ(g.yRotation, -0.25);
    // The file holds -2.0; resY keeps it with the sign turned, and worldY subtracts it for each
    // row.
    EXPECT_EQ(g.resY, 2.0);
    EXPECT_EQ(g.ulX, 500000.0);
    EXPECT_EQ(g.ulY, 4000000.0);
    // The affine map: column 1 moves x by resX and y by xRotation.
    EXPECT_EQ(g.worldX(1, 0), 500002.0);
    EXPECT_EQ(g.worldY(1, 0), 4000000.5);
    // Row 1 moves x by yRotation, 500000 - 0.25, and y by minus resY, 4000000 - 2.
    EXPECT_EQ(g.worldX(0, 1), 499999.75);
    EXPECT_EQ(g.worldY(0, 1), 3999998.0);
}

TEST(WorldFile, MalformedFilesFailNamingFileAndLine) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Two numbers on one line are refused even though the text has six lines, and nan is refused
    // although number parsers commonly accept it.
    const std::vector<Case> cases = {
        {"1\n0\n0\n-1\n5\n", "six numbers, found 5"},
        {"1\n0\nzero\n-1\n5\n6\n", "line 3 (y rotation) is not a number"},
        {"1\n0\n0\n-1\n5 6\n7\n", "line 5"},
        {"0\n0\n0\n-1\n5\n6\n", "pixel size is zero"},
        {"1\n0\n0\nnan\n5\n6\n", "line 4"},
    };
    for (const Case& c : cases) {
        const std::string msg = thrownMessage([&] { parseWorldFile(c.text, "/maps/x.tfw"); });
        // The second argument only labels the messages: the text is parsed from memory, and each
        // message must begin with that label.
        EXPECT_EQ(msg.rfind("/maps/x.tfw: ", 0), 0u) << c.text << ": " << msg;
        EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
    }
}

TEST(WorldFile, WrittenValuesReadBackExactly) {
    fs::path dir = orvex_test::scratchDir();
    GeoReference g;
    g.valid = true;
    // These values show lost digits: 0.1 and 1/3 have no exact binary form, and the last digit of
    // -0.30000000000000004 tells it from -0.3.
    g.resX = 0.1;
    g.resY = 1.0 / 3.0;
    g.xRotation = -1e-9;
    g.yRotation = 0.0;
    g.ulX = 123456789.123456789;
    g.ulY = -0.30000000000000004;
    std::string path = (dir / "image.OXW").string();
    writeWorldFile(path, g);
    // The listing also shows that writing leaves no other file behind.
    EXPECT_EQ(orvex_test::listFiles(dir), std::vector<std::string>{"image.OXW"});
    GeoReference back = readWorldFile(path);
    EXPECT_EQ(back.resX, g.resX);
    EXPECT_EQ(back.resY, g.resY);
    EXPECT_EQ(back.xRotation, g.xRotation);
    EXPECT_EQ(back.yRotation, g.yRotation);
    EXPECT_EQ(back.ulX, g.ulX);
    EXPECT_EQ(back.ulY, g.ulY);
    // Six short lines, the y size negative as world files store it.
    std::string text = formatWorldFile(g);
    // Each number takes only the digits it needs to read back: 0.1 stays short, while ulX is
    // rounded to 17 digits.
    EXPECT_EQ(text, "0.1\n-1e-09\n0\n-0.3333333333333333\n123456789.12345679\n-0.30000000000000004\n");
}

// Only the last extension is replaced. World file names take its first and last letters plus w, so
// tiff gives tfw and ppm gives pmw. A dot in a directory name is no extension, so /data.d/out gets
// wld.
TEST(WorldFile, CompanionNames) {
    EXPECT_EQ(oxwPathFor("/data/city.orx"), "/data/city.OXW");
    EXPECT_EQ(oxwPathFor("/data/city.tar.orx"), "/data/city.tar.OXW");
    EXPECT_EQ(worldFilePathFor("/data/out.png"), "/data/out.pgw");
    EXPECT_EQ(worldFilePathFor("/data/out.tiff"), "/data/out.tfw");
    EXPECT_EQ(worldFilePathFor("/data/out.ppm"), "/data/out.pmw");
    EXPECT_EQ(worldFilePathFor("/data.d/out"), "/data.d/out.wld");
}

}  // namespace
