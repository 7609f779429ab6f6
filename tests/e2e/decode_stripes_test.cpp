// `orvex decode` on several threads, which decode tiles of the view (bands of
// rows, cut into column stripes where the view is very wide): whatever the
// thread count, strip height, scale or region, the output is that of one
// thread, and a failure in one tile fails the whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/decode_fixture.h"
#include "tests/support/decode_process.h"
#include "tests/support/test_paths.h"
#include "tools/image_io.h"

namespace {

namespace fs = std::filesystem;

orvex_test::ProcessResult orvex(const std::vector<std::string>& args) {
    return orvex_test::runProcess(ORVEX_TOOL, args);
}

TEST(DecodeStripes, ThreadCountsStripHeightsAndRegionsChangeNothing) {
    const fs::path dir = orvex_test::scratchDir();
    struct Image {
        const char* name;
        int32_t bands;
    };
    for (const Image image : {Image{"wide_rgb.orx", 3}, Image{"wide_grey.orx", 1}}) {
        orvex_test::DecodeFixtureOptions o;
        o.width = 1100;
        o.height = 90;
        o.bands = image.bands;
        o.levels = 3;
        o.blockSize = 64;
        o.codeBlockWidth = 32;
        o.codeBlockHeight = 16;
        if (image.bands == 3) o.metadata.add<uint8_t>("IMAGE::NO_DATA_VALUE", {9, 8, 7});
        const orvex_test::DecodeFixture fixture =
            orvex_test::makeDecodeFixture(o, dir.string(), image.name);
        const std::vector<std::vector<std::string>> views = {
            {},
            {"--scale", "1"},
            {"--region", "-40,10,1180,70"},  // beyond the image on both sides
            {"--scale", "-1", "--region", "500,0,1499,20"},
            {"--region", "0,5,1099,7"},   // fewer rows than threads
            {"--region", "10,-3,10,95"},  // one column
            // Wider than one tile: column stripes, beyond the image on both sides.
            {"--scale", "-3", "--region", "-100,0,8899,30"},
        };
        for (const auto& view : views) {
            std::vector<std::string> base{"decode", fixture.path, "-q"};
            base.insert(base.end(), view.begin(), view.end());
            const std::string one = (dir / "one.pnm").string();
            std::vector<std::string> args = base;
            args.insert(args.end(), {"-o", one, "--threads", "1"});
            const orvex_test::ProcessResult first = orvex(args);
            ASSERT_EQ(first.status, 0) << first.err;
            const auto reference = orvex::io::readImage(one).pixels;
            // PNM rows are written in place by the tiles; PNG takes whole
            // bands in order from memory.
            struct Run {
                std::vector<std::string> extra;
                const char* name;
            };
            for (const Run& run : {Run{{"--threads", "2"}, "many.pnm"},
                                   Run{{"--threads", "5", "--strip-height", "7"}, "many.pnm"},
                                   Run{{"--threads", "9", "--strip-height", "1"}, "many.pnm"},
                                   Run{{"--threads", "3", "--strip-height", "64"}, "many.pnm"},
                                   Run{{"--threads", "4"}, "many.png"}}) {
                const std::vector<std::string>& extra = run.extra;
                const std::string many = (dir / run.name).string();
                args = base;
                args.insert(args.end(), {"-o", many});
                args.insert(args.end(), extra.begin(), extra.end());
                const orvex_test::ProcessResult r = orvex(args);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(orvex::io::readImage(many).pixels, reference)
                    << image.name << " " << (view.empty() ? "whole" : view.back()) << " "
                    << extra[1] << " threads " << run.name;
            }
        }
    }
}

TEST(DecodeStripes, ADamagedTileFailsTheWholeDecodeAndLeavesNoOutput) {
    const fs::path dir = orvex_test::scratchDir();
    orvex_test::DecodeFixtureOptions o;
    o.width = 800;
    o.height = 64;
    o.bands = 3;
    const orvex_test::DecodeFixture fixture = orvex_test::makeDecodeFixture(o, dir.string(), "cut.orx");
    // Cut the file short: the tiles whose code blocks lie past the cut fail.
    const fs::path cut = dir / "short.orx";
    fs::copy_file(fixture.path, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, fs::file_size(cut) * 3 / 4);
    const std::string target = (dir / "never.ppm").string();
    const orvex_test::ProcessResult r =
        orvex({"decode", cut.string(), "-o", target, "-q", "--threads", "4"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("orvex: "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
