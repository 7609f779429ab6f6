// Damaged files through the whole decode path: every outcome is either
// pixels or a Vantor::Exception, never a crash, a hang or an unbounded
// allocation (the sanitizer build runs these too).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "buffer/exception.h"
#include "file/orvex_file.h"
#include "tests/support/decode_fixture.h"
#include "tests/support/decode_harness.h"
#include "tests/support/test_paths.h"

namespace {

using namespace Vantor;

std::vector<uint8_t> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A file that cannot be opened gives an
    // empty vector, not an error.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Truncating drops the previous trial's bytes, so a shorter file keeps no old tail. The stream
    // closes on return, before the decoder opens the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Opens and decodes at two scales, strip by strip; true when pixels came out.
bool tryDecode(const std::string& path, int model) {
    // Only Vantor::Exception counts as a refusal. Any unrelated exception type, such as
    // std::bad_alloc, escapes and fails the test.
    try {
        const OrvexFile file(FileSpecification(path), model);
        // Both scales must decode for a true result; a throw at scale 1 still counts as refused.
        for (int32_t scale : {0, 1}) {
            orvex_test::DecodeRequest r;
            r.scale = scale;
            r.stripHeight = 5;
            orvex_test::runDecode(file, r);
        }
        return true;
    } catch (const Exception&) {
        return false;
    }
}

class DamagedFiles : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        orvex_test::DecodeFixtureOptions o;
        // Neither side is a multiple of the block size: 40 = 2 * 16 + 8 and 33 = 2 * 16 + 1.
        o.width = 40;
        o.height = 33;
        o.bands = 3;
        o.levels = 2;
        o.blockSize = 16;
        o.codeBlockWidth = 8;
        o.codeBlockHeight = 8;
        fixture = orvex_test::makeDecodeFixture(o, orvex_test::scratchDir().string());
        original = readAll(fixture.path);
        damaged = (orvex_test::scratchDir() / "damaged.orx").string();
    }

    orvex_test::DecodeFixture fixture;
    std::vector<uint8_t> original;
    std::string damaged;
};

TEST_P(DamagedFiles, RandomByteDamageEndsInPixelsOrAnException) {
    // The fixed seed gives each model the same damage and makes a failing trial repeatable.
    std::mt19937 rng(1234);
    int decoded = 0, refused = 0;
    for (int trial = 0; trial < 80; ++trial) {
        std::vector<uint8_t> bytes = original;
        // One to six writes; positions may repeat, and a write may leave its byte unchanged.
        const int flips = 1 + int(rng() % 6);
        for (int i = 0; i < flips; ++i) {
            // Past the fixed header, so that most trials reach the decoder.
            const size_t at = 23 + rng() % (bytes.size() - 23);
            // About a third of the writes force 0xFF, the byte that introduces markers.
            bytes[at] = uint8_t(rng() % 3 == 0 ? 0xFF : rng());
        }
        writeAll(damaged, bytes);
        (tryDecode(damaged, GetParam()) ? decoded : refused)++;
    }
    EXPECT_EQ(decoded + refused, 80);
    EXPECT_GT(decoded, 0) << "damage in coefficient data still decodes";
}

TEST_P(DamagedFiles, TruncatedFilesAreRefusedOrDecoded) {
    // The step grows with the file, keeping it to about 60 cuts: 6000 bytes give steps of 101.
    for (size_t keep = 24; keep < original.size(); keep += 1 + original.size() / 60) {
        writeAll(damaged, std::vector<uint8_t>(original.begin(), original.begin() + std::ptrdiff_t(keep)));
        // The result is ignored because either outcome is acceptable.
        tryDecode(damaged, GetParam());
    }
    SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(MemoryModels, DamagedFiles, ::testing::Values(0, 1, 3),
                         [](const auto& info) { return "model" + std::to_string(info.param); });

}  // namespace
