// `orvex decode` and `orvex info` as a user runs them: outputs equal the
// library's decode in every format, the georeference of the decoded view,
// thread counts that change nothing, and failures that explain themselves,
// exit non-zero and leave no output behind.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "buffer/exception.h"
#include "decoder/orvex_decoder.h"
#include "file/orvex_file.h"
#include "file/orvex_navigator.h"
#include "tests/support/decode_fixture.h"
#include "tests/support/decode_harness.h"
#include "tests/support/decode_process.h"
#include "tests/support/test_paths.h"
#include "tools/image_io.h"

namespace {

namespace fs = std::filesystem;
using orvex_test::ProcessResult;
using orvex_test::runProcess;

// Runs the built tool as a child process and compares its exit status, printed text and files with
// what the library gives when called directly. The fixture writes a small georeferenced image and
// creates a separate output directory, so a listing of that directory shows what a run left
// behind. Pixel tests take their reference from expected() or from a single-threaded run. They
// check the exit status before reading a file, since a failed run may leave nothing to read.
ProcessResult orvex(const std::vector<std::string>& args) { return runProcess(ORVEX_TOOL, args); }

// dir holds the inputs and out only what the tool writes. expectNoOutput() depends on that split,
// so a test must not put its own files in out.
class DecodeCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir = orvex_test::scratchDir();
        out = dir / "out";
        fs::create_directories(out);
        orvex_test::DecodeFixtureOptions o;
        o.width = 90;
        o.height = 70;
        o.bands = 3;
        o.levels = 2;
        // The origin is the centre of the upper-left pixel. With a resolution of 4, the outer
        // corner of the image lies 2 units further out, at (998, 5002), where the world rectangle
        // test starts.
        o.metadata.add<double>("IMAGE::XY_ORIGIN", {1000.0, 5000.0});
        o.metadata.addValue<double>("IMAGE::X_RESOLUTION", 4.0);
        o.metadata.addValue<double>("IMAGE::Y_RESOLUTION", 4.0);
        // A different value for each band, so that NoData with its bands in the wrong order does
        // not pass.
        o.metadata.add<uint8_t>("IMAGE::NO_DATA_VALUE", {1, 2, 3});
        o.metadata.addValue<uint16_t>("GEO::ProjectedCSTypeGeoKey", 32633);
        o.metadata.addValue<uint16_t>("IMAGE::HORIZONTAL_UNITS", 9001);
        o.metadata.addString("ASCII::COMMENT", "a \"quoted\"\tline\nwith \\ and \x01");
        fixture = orvex_test::makeDecodeFixture(o, dir.string(), "rgb.orx");
    }

    // The library's own decode of a region at a scale, as 8-bit RGB.
    orvex_test::DecodeResult expected(int32_t scale, const Vantor::Rectangle* region = nullptr) {
        const Vantor::OrvexFile file{Vantor::FileSpecification(fixture.path)};
        orvex_test::DecodeRequest r;
        r.scale = scale;
        if (region) {
            r.wholeImage = false;
            r.region = *region;
        }
        return orvex_test::runDecode(file, r);
    }

    // Lists the directory rather than testing for the target's name, so a temporary file left
    // under another name fails the test too.
    void expectNoOutput() const { EXPECT_TRUE(orvex_test::listDirectory(out).empty()); }

    fs::path dir, out;
    orvex_test::DecodeFixture fixture;
};

TEST_F(DecodeCli, EveryFormatHoldsTheLibrarysDecode) {
    const auto want = expected(0);
    // Only the extension tells the tool which format to write. These formats can hold 8-bit
    // samples without loss, so pixels are compared for equality.
    for (const char* name : {"a.png", "a.tif", "a.ppm", "a.pnm"}) {
        const std::string target = (out / name).string();
        const ProcessResult r = orvex({"decode", fixture.path, "-o", target, "-q"});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        const orvex::io::RasterImage img = orvex::io::readImage(target);
        EXPECT_EQ(img.width, 90);
        EXPECT_EQ(img.height, 70);
        EXPECT_EQ(img.bands, 3);
        EXPECT_EQ(img.pixels, want.pixels) << name;
    }
}

TEST_F(DecodeCli, ThreadsAndStripHeightsChangeNothing) {
    const std::string one = (out / "one.ppm").string();
    ASSERT_EQ(orvex({"decode", fixture.path, "-o", one, "--threads", "1", "-q"}).status, 0);
    const auto reference = orvex::io::readImage(one).pixels;
    // Against 70 rows, a strip height of 3 leaves one row over (23 x 3 + 1) and 500 exceeds the
    // image. Each list must start with --threads and its value, because extra[1] is printed as the
    // thread count.
    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{"--threads", "4", "--strip-height", "3"},
                                               {"--threads", "7", "--strip-height", "1"},
                                               {"--threads", "2", "--strip-height", "500"}}) {
        const std::string target = (out / "many.ppm").string();
        std::vector<std::string> args{"decode", fixture.path, "-o", target, "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = orvex(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "-q prints nothing, on any number of threads";
        EXPECT_EQ(orvex::io::readImage(target).pixels, reference) << extra[1] << " threads";
    }
}

TEST_F(DecodeCli, RegionAtAScaleWithNoDataBeyondTheImage) {
    // Both corners are inclusive, so the view is 30 x 25. Only its first 15 columns and 15 rows
    // fall on the image. View pixel (29, 24) is pixel (59, 44) of scale 1, so it must hold NoData.
    const Vantor::Rectangle region(30, 20, 59, 44);  // the image is 45 x 35 at scale 1
    const auto want = expected(1, &region);
    const std::string target = (out / "r.tif").string();
    const ProcessResult r =
        orvex({"decode", fixture.path, "-o", target, "--scale", "1", "--region", "30,20,59,44",
               "--threads", "3", "--strip-height", "4", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const orvex::io::RasterImage img = orvex::io::readImage(target);
    ASSERT_EQ(img.width, 30);
    ASSERT_EQ(img.height, 25);
    EXPECT_EQ(img.pixels, want.pixels);
    EXPECT_EQ(img.at(29, 24, 0), 1);
    EXPECT_EQ(img.at(29, 24, 2), 3);
    // Pixel i of scale 1 covers full-resolution pixels 2i and 2i + 1: the
    // centre of view pixel (0, 0) lies half a pixel right of and below the
    // centre of full-resolution pixel (60, 40).
    ASSERT_TRUE(img.geo.valid);
    EXPECT_DOUBLE_EQ(img.geo.resX, 8.0);
    EXPECT_DOUBLE_EQ(img.geo.resY, 8.0);
    // The origin moves by 4 x 60.5 = 242 to 1242, and by 4 x 40.5 = 162 to 4838. World y falls as
    // rows go down, hence the minus.
    EXPECT_DOUBLE_EQ(img.geo.ulX, 1000.0 + 4.0 * 60.5);
    EXPECT_DOUBLE_EQ(img.geo.ulY, 5000.0 - 4.0 * 40.5);
    EXPECT_EQ(img.geo.epsg, 32633);
}

TEST_F(DecodeCli, WorldRectangleChoosesScaleAndViewAsTheMapDisplayDoes) {
    // Full-resolution pixels 10 ... 49 x 5 ... 34 shown in 20 x 15: scale 1.
    const double left = 1000.0 - 2.0, top = 5000.0 + 2.0;
    // The order is left, bottom, right, top, here 1038, 4862, 1198, 4982. That is 160 x 120 units
    // or 40 x 30 pixels, exactly twice 20 x 15, which is why scale 1 is expected.
    const std::string world = std::to_string(left + 10 * 4.0) + "," + std::to_string(top - 35 * 4.0) +
                              "," + std::to_string(left + 50 * 4.0) + "," + std::to_string(top - 5 * 4.0);
    const std::string target = (out / "w.png").string();
    const ProcessResult r = orvex({"decode", fixture.path, "-o", target, "--world", world, "--size", "20x15", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;

    const Vantor::OrvexFile file{Vantor::FileSpecification(fixture.path)};
    Vantor::OrvexNavigator nav(file);
    ASSERT_TRUE(nav.setView(Vantor::RectangleD::world(Vantor::PointD(left + 40, top - 20),
                                                      Vantor::PointD(left + 200, top - 140)),
                            Vantor::Dimension(20, 15), false));
    EXPECT_EQ(nav.scale(), 1);
    const Vantor::Rectangle view = nav.region();
    const auto want = expected(nav.scale(), &view);
    const orvex::io::RasterImage img = orvex::io::readImage(target);
    // The size comes from the navigator's region, not from the 20 x 15 asked for, because the tool
    // has to agree with the navigator on the view.
    EXPECT_EQ(img.width, view.width());
    EXPECT_EQ(img.height, view.height());
    EXPECT_EQ(img.pixels, want.pixels);
}

TEST_F(DecodeCli, BadRequestsFailWithAMessageAndLeaveNothing) {
    const std::string target = (out / "x.png").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;  // part of stderr
    };
    const std::string missing = (dir / "missing.orx").string();
    const std::string notOrvex = (dir / "plain.orx").string();
    // A one-pixel PGM under the .orx extension, so it has to be rejected by content. The temporary
    // stream closes at the end of the statement, which completes the file before the tool runs.
    std::ofstream(notOrvex) << "P5\n1 1\n255\n\x7f";
    // 5,5,1,1 is four valid integers, but its right and bottom come before its left and top.
    // --world and --size need each other, and either one alone gives a message naming --size. The
    // fixture has 2 levels, so scale 3 is out of range. The last case names the input as the
    // output.
    const Case cases[] = {
        {{"decode", fixture.path}, "--output"},
        {{"decode", fixture.path, "-o", target, "--region", "1,2,3"}, "--region"},
        {{"decode", fixture.path, "-o", target, "--region", "5,5,1,1"}, "--region"},
        {{"decode", fixture.path, "-o", target, "--region", "a,b,c,d"}, "not an integer"},
        {{"decode", fixture.path, "-o", target, "--size", "10x10"}, "--size"},
        {{"decode", fixture.path, "-o", target, "--world", "0,0,1,1"}, "--size"},
        {{"decode", fixture.path, "-o", target, "--world", "0,0,1,1", "--size", "0x4"}, "--size"},
        {{"decode", fixture.path, "-o", target, "--scale", "3"}, "levels"},
        {{"decode", fixture.path, "-o", target, "--scale", "-40"}, "scale -40"},
        {{"decode", fixture.path, "-o", target, "--threads", "0"}, "--threads"},
        {{"decode", fixture.path, "-o", target, "--strip-height", "0"}, "--strip-height"},
        {{"decode", fixture.path, "-o", (out / "x.bmp").string()}, "x.bmp"},
        {{"decode", missing, "-o", target}, "Error opening " + missing + " for read."},
        {{"decode", notOrvex, "-o", target}, notOrvex},
        {{"info", missing}, "Error opening " + missing + " for read."},
        {{"info", notOrvex}, notOrvex},
        {{"decode", fixture.path, "-o", (dir / "no-such-dir" / "x.png").string(), "-q"}, "no-such-dir"},
        {{"decode", fixture.path, "-o", fixture.path}, "is the input file"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = orvex(c.args);
        std::string cmd;
        for (const auto& a : c.args) cmd += a + " ";
        EXPECT_NE(r.status, 0) << cmd;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << cmd << "\nstderr: " << r.err;
        expectNoOutput();
    }
    // The input was also given as an output above, so it must still open as a valid file.
    EXPECT_NO_THROW(Vantor::OrvexFile{Vantor::FileSpecification(fixture.path)});
}

TEST_F(DecodeCli, InterruptStopsWithStatus130AndNoOutput) {
    // Large enough that the decode is still running when the signal comes.
    orvex_test::DecodeFixtureOptions o;
    o.width = 2400;
    o.height = 2400;
    o.bands = 3;
    o.levels = 4;
    o.blockSize = 256;
    o.codeBlockWidth = 64;
    o.codeBlockHeight = 64;
    const auto big = orvex_test::makeDecodeFixture(o, dir.string(), "big.orx");
    const std::string target = (out / "big.png").string();
    // The temporary output appears once the tool has parsed its arguments
    // (with the SIGINT handler installed) and begun the decode.
    const ProcessResult r = runProcess(
        ORVEX_TOOL, {"decode", big.path, "-o", target, "--threads", "1", "--strip-height", "2", "-q"},
        [&] { return !orvex_test::listDirectory(out).empty(); });
    // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupted command. The
    // message and the empty directory checked next show that the tool cleaned up rather than dying
    // on the spot.
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("orvex: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(Vantor::messageOf(Vantor::Interrupt())), std::string::npos) << r.err;
    expectNoOutput();
}

TEST_F(DecodeCli, HelpDescribesTheOptions) {
    const ProcessResult r = orvex({"decode", "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--scale", "--region", "--world", "--size", "--strip-height", "--threads", "--quiet", "--output"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST_F(DecodeCli, InfoPrintsTheDescriptionAndJson) {
    const ProcessResult text = orvex({"info", fixture.path});
    ASSERT_EQ(text.status, 0) << text.err;
    // rfind with position 0 can match only at the start, so this tests that the text begins with
    // the file name.
    EXPECT_EQ(text.out.rfind("Filename: " + fixture.path + "\n\n", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("  Image width: 90\n"), std::string::npos);
    EXPECT_NE(text.out.find("Key: IMAGE::XY_ORIGIN"), std::string::npos);

    const ProcessResult json = orvex({"info", "--json", fixture.path});
    ASSERT_EQ(json.status, 0) << json.err;
    // Fragments rather than the whole document, so that added keys do not break the test. The
    // spacing after colons and commas is part of the match.
    for (const char* part : {"\"width\": 90", "\"height\": 70", "\"bands\": 3", "\"levels\": 2",
                             "\"version\": \"1.0.0\"", "\"name\": \"RGB\"", "\"georeferenced\": true",
                             "\"ulX\": 1000", "\"resY\": 4", "\"noData\": [1, 2, 3]",
                             "\"key\": \"IMAGE::XY_ORIGIN\"", "\"typeName\": \"TYPE_DOUBLE\"",
                             "\"kind\": \"array\"", "[1000, 5000]",
                             "\"a \\\"quoted\\\"\\tline\\nwith \\\\ and \\u0001\""})
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
    EXPECT_EQ(json.out.front(), '{');
    EXPECT_EQ(json.out.substr(json.out.size() - 2), "}\n");
}

}  // namespace
