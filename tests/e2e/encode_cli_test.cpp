// `orvex encode` as a user runs it: what it writes decodes close to the input,
// georeference and options reach the file, and failures explain themselves,
// exit non-zero and leave no output behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "file/file_specification.h"
#include "file/metadata_value.h"
#include "file/orvex_file.h"
#include "file/orvex_metadata.h"
#include "tests/support/decode_process.h"
#include "tests/support/encoder_oracle.h"
#include "tests/support/test_paths.h"
#include "tools/image_io.h"

namespace {

namespace fs = std::filesystem;
using orvex_test::ProcessResult;
using orvex_test::runProcess;

// Encodes generated pictures with the real tool in a child process, then judges the result by
// opening the written file through the library or by decoding it again. The fixture keeps the
// source image apart from the output directory, so the failure and interrupt tests can demand that
// the directory is empty. Further input files go beside the source image and must be closed before
// the tool starts.
ProcessResult runOrvex(const std::vector<std::string>& args) { return runProcess(ORVEX_TOOL, args); }

// Fills the image with a smooth wave between 40 and 200 (120 plus or minus 80), so the clamp cuts
// nothing. The band number shifts the phase, which makes the bands differ. Samples are
// interleaved: in RGB, band 2 of pixel 4 is at 4 x 3 + 2 = 14 in its row.
orvex::io::RasterImage gradient(int32_t w, int32_t h, int32_t bands) {
    orvex::io::RasterImage img;
    img.width = w;
    img.height = h;
    img.bands = bands;
    img.colorModel = bands == 1 ? orvex::io::ColorModel::Grey : orvex::io::ColorModel::RGB;
    img.pixels.resize(size_t(w) * size_t(h) * size_t(bands));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t b = 0; b < bands; ++b)
                img.row(y)[size_t(x) * size_t(bands) + size_t(b)] =
                    uint8_t(std::clamp(120 + 80 * std::sin(x * 0.07 + b) * std::cos(y * 0.05), 0.0, 255.0));
    return img;
}

class EncodeCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir = orvex_test::scratchDir();
        rgb = (dir / "in.png").string();
        orvex::io::writeImage(rgb, gradient(150, 100, 3));
        out = dir / "out";
        fs::create_directories(out);
    }
    fs::path dir, out;
    std::string rgb;
};

}  // namespace

TEST_F(EncodeCli, EncodesAndDecodesBackCloseToTheInput) {
    const std::string orx = (out / "a.orx").string();
    ProcessResult r = runOrvex({"encode", rgb, "-o", orx, "--ratio", "8", "--no-dither"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("150 x 100 RGB"), std::string::npos) << r.out;
    // 45000 bytes of raw samples divided by 8 is 5625. The whole file is measured, not just its
    // coded data, and may be 3% off: 5457 to 5793 bytes.
    const double target = 150.0 * 100 * 3 / 8;
    EXPECT_NEAR(double(fs::file_size(orx)) / target, 1.0, 0.03);

    const std::string png = (out / "a.png").string();
    r = runOrvex({"decode", "-q", orx, "-o", png});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto back = orvex::io::readImage(png);
    const auto in = orvex::io::readImage(rgb);
    // Both decodes are measured against the same input, so equal pixels give the same double and
    // no tolerance is needed. At the usual peak of 255, the 35 dB floor below is an RMS error of
    // about 4.5 levels.
    EXPECT_EQ(orvex_test::psnr(back.pixels, in.pixels), orvex_test::psnr(orvex_test::oracleDecode(orx).pixels, in.pixels));
    EXPECT_GT(orvex_test::psnr(back.pixels, in.pixels), 35.0);
    EXPECT_FALSE(Vantor::OrvexFile(Vantor::FileSpecification(orx)).dither());
}

TEST_F(EncodeCli, GeoreferenceFromOptionsWorldFilesAndOxw) {
    // A world file beside the input supplies the georeference.
    {
        // The lines are x pixel size, two rotation terms, negative y size, then the centre of the
        // upper-left pixel. resY() is expected without the sign. The block closes the stream
        // before the tool reads the file.
        std::ofstream w(dir / "in.pgw");
        w << "2.5\n0\n0\n-2.5\n1000.25\n2000.75\n";
    }
    const std::string a = (out / "a.orx").string();
    ProcessResult r = runOrvex({"encode", "-q", rgb, "-o", a, "--bin-width", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    {
        const Vantor::OrvexFile f{Vantor::FileSpecification(a)};
        EXPECT_TRUE(f.georeferenced());
        EXPECT_EQ(f.ulX(), 1000.25);
        EXPECT_EQ(f.ulY(), 2000.75);
        EXPECT_EQ(f.resX(), 2.5);
        EXPECT_EQ(f.resY(), 2.5);
    }
    // --origin and --resolution override it.
    const std::string b = (out / "b.orx").string();
    // in.pgw is still beside the input, so this run has two sources to choose from.
    r = runOrvex({"encode", "-q", rgb, "-o", b, "--origin", "5,6", "--resolution", "0.5,0.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    {
        const Vantor::OrvexFile f{Vantor::FileSpecification(b)};
        EXPECT_EQ(f.ulX(), 5.0);
        EXPECT_EQ(f.resY(), 0.25);
    }
    // --world-file puts it in an OXW file instead of the metadata.
    const std::string c = (out / "c.orx").string();
    r = runOrvex({"encode", "-q", rgb, "-o", c, "--world-file"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(out / "c.OXW"));
    // With no origin in the metadata, the georeference found below has to come from c.OXW.
    EXPECT_FALSE(Vantor::OrvexMetadata(Vantor::FileSpecification(c), 2).contains("IMAGE::XY_ORIGIN"));
    {
        const Vantor::OrvexFile f{Vantor::FileSpecification(c)};
        EXPECT_TRUE(f.georeferenced());
        EXPECT_EQ(f.ulY(), 2000.75);
    }
}

TEST_F(EncodeCli, GreyNoDataAndLevels) {
    const std::string orx = (out / "g.orx").string();
    // --grey turns the RGB input into one band, and the NoData list matches it with one value.
    ProcessResult r = runOrvex({"encode", "-q", rgb, "-o", orx, "--grey", "--nodata", "7", "--levels", "2",
                             "--block-size", "64", "--code-block-size", "32x16"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Vantor::OrvexFile f{Vantor::FileSpecification(orx)};
    EXPECT_EQ(f.numBands(), 1);
    EXPECT_EQ(f.numLevels(), 2);
    const Vantor::OrvexMetadata md(Vantor::FileSpecification(orx), 2);
    EXPECT_EQ(md.get("IMAGE::NO_DATA_VALUE").value(0, 0).uint8Value(), 7);
    EXPECT_EQ(md.get("IMAGE::COMPRESSION_BLOCK_SIZE").value(0, 0).uint32Value(), 64u);
}

TEST_F(EncodeCli, FailuresNameTheProblemAndLeaveNothing) {
    const std::string orx = (out / "x.orx").string();
    // A .png name over other content, so the tool must fail on the data and not on the extension.
    const std::string notImage = (dir / "not.png").string();
    {
        std::ofstream f(notImage);
        f << "hello";
    }
    struct Case {
        std::vector<std::string> args;
        const char* expect;
    };
    // SetUp writes no world file, so --world-file alone has no georeference to store. --origin
    // without --resolution is refused with a message naming the missing half.
    const Case cases[] = {
        {{"encode", (dir / "missing.png").string(), "-o", orx}, "missing.png"},
        {{"encode", notImage, "-o", orx}, "not.png"},
        {{"encode", rgb, "-o", orx, "--levels", "9"}, "levels"},
        {{"encode", rgb, "-o", orx, "--nodata", "1,2"}, "--nodata"},
        {{"encode", rgb, "-o", orx, "--origin", "1,x", "--resolution", "1,1"}, "--origin"},
        {{"encode", rgb, "-o", orx, "--origin", "1,2"}, "--resolution"},
        {{"encode", rgb, "-o", orx, "--world-file"}, "georeference"},
        {{"encode", rgb, "-o", orx, "--ratio", "5", "--bin-width", "2"}, "excludes"},
        {{"encode", rgb, "-o", orx, "--code-block-size", "0"}, "--code-block-size"},
        {{"encode", rgb, "-o", (dir / "no" / "such" / "dir.orx").string()}, "dir.orx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProcessResult r = runOrvex(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
        EXPECT_TRUE(orvex_test::listDirectory(out).empty());
    }
}

TEST_F(EncodeCli, InterruptLeavesNoOutput) {
    const std::string big = (dir / "big.png").string();
    orvex::io::writeImage(big, gradient(1500, 1200, 3));
    const std::string orx = (out / "big.orx").string();
    // Taken before the process is launched, so its start-up counts towards the 150 ms.
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = runProcess(ORVEX_TOOL, {"encode", "-q", big, "-o", orx, "--ratio", "30"}, [&] {
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(150);
    });
    // On a fast machine the encode may end before the signal, and status 0 then says nothing about
    // interrupts. Any other status must be 130, that is 128 plus SIGINT's number 2.
    if (r.status == 0) GTEST_SKIP() << "the encode finished before the interrupt";
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(orvex_test::listDirectory(out).empty());
}
