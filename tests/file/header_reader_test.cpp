// The fixed header: facts, the version rule and every way a header is refused.
#include "file/header_reader.h"

#include <gtest/gtest.h>

#include "buffer/exception.h"
#include "tests/file/metadata_fixture.h"
#include "tests/support/byte_builder.h"
#include "tests/support/expect_throws.h"
#include "tests/support/test_paths.h"

using namespace Vantor;
using orvex_test::ByteBuilder;
using orvex_test::kNothingThrown;
using orvex_test::thrownMessage;

namespace {
// Builds a 23-byte header by hand and checks what readHeader extracts from it, or which message it
// throws when the bytes are short or wrong. Most inputs sit in a memory source that also counts
// open streams, so a refusal that leaks its stream is noticed. Version acceptance, its refusal
// text and the metadata pointer position are plain functions, tested without a file.
ByteBuilder header(std::string magic = "orvx") {
    ByteBuilder b;
    b.str(magic).bytes({1, 0, 7});
    b.bytes({0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 4, 0, 0, 0, 3, 0});
    return b;
}
}  // namespace

TEST(HeaderReader, ReadsTheFacts) {
    const std::string path = header().writeTo(orvex_test::scratchDir() / "h.orx");
    HeaderFacts f = readHeader(FileSpecification(path));
    EXPECT_EQ(f.bands, 3);
    EXPECT_EQ(f.levels, 4);
    EXPECT_EQ(f.width, 1024);
    EXPECT_EQ(f.height, 768);
    EXPECT_EQ(f.version, (std::array<uint8_t, 3>{1, 0, 7}));

    // What the header writer produces reads back the same, trailing data ignored.
    HeaderFacts w = orvex_test::headerFacts(-5, 70000, 255, 30, {0, 9, 9});
    // headerBytes appends the subband table, which is the trailing data that readHeader has to
    // leave unread.
    auto bytes = orvex_test::headerBytes(w);
    auto source = std::make_shared<orvex_test::MemoryStreamSource>();
    source->put("w.orx", bytes.data());
    HeaderFacts r = readHeader(FileSpecification("w.orx", source));
    // The four sizes are signed 32-bit values and come back as stored: -5 is not refused, and
    // 70000 would not survive a 16-bit field.
    EXPECT_EQ(r.width, -5);
    EXPECT_EQ(r.height, 70000);
    EXPECT_EQ(r.bands, 255);
    EXPECT_EQ(r.levels, 30);
    EXPECT_EQ(r.version, w.version);
}

TEST(HeaderReader, Refusals) {
    struct Case {
        const char* what;
        ByteBuilder bytes;
        std::string message;  // with P for the path
    };
    // The magic is compared only after four bytes have been read, so "abc" is a read error
    // although it could never match. Height occupies bytes 19 to 22, which means that cuts at 20
    // and 22 both fall inside it and 23 bytes is the shortest header that passes.
    const std::vector<Case> cases = {
        {"empty file", ByteBuilder(), "Error reading P."},
        {"inside the magic", ByteBuilder().str("or"), "Error reading P."},
        {"wrong magic", header("ORVX"), "Error: Pis not a bonafide Orvex image."},
        {"wrong magic, short file", ByteBuilder().str("abc"), "Error reading P."},
        {"inside the version", ByteBuilder().str("orvx").u8(1), "Error reading P."},
        {"20 bytes", ByteBuilder(header()).truncate(20), "Error reading P."},
        {"22 bytes", ByteBuilder(header()).truncate(22), "Error reading P."},
        {"23 bytes", header(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = std::make_shared<orvex_test::MemoryStreamSource>();
        source->put("D:\\x.orx", c.bytes.data());
        std::string expected = c.message;
        // Only the first P is replaced, which is enough because no message has a capital P before
        // its placeholder.
        if (auto p = expected.find('P'); p != std::string::npos) expected.replace(p, 1, "D:\\x.orx");
        std::string got =
            thrownMessage([&] { readHeader(FileSpecification("D:\\x.orx", source)); });
        EXPECT_EQ(got, c.message.empty() ? kNothingThrown : expected);
        // The count must be zero after a throw as well as after a successful read.
        EXPECT_EQ(source->openStreams(), 0);
    }
    EXPECT_EQ(thrownMessage([] { readHeader(FileSpecification("/no/such/file.orx")); }),
              "Error opening /no/such/file.orx for read.");
}

TEST(HeaderReader, VersionRule) {
    struct Case {
        std::array<uint8_t, 3> version;
        bool accepted;
    };
    // Major version 0 passes with any other numbers, major 1 needs a minor of 0, and the third
    // number is ignored.
    const Case cases[] = {{{0, 0, 0}, true},  {{0, 9, 9}, true},   {{0, 255, 255}, true},
                          {{1, 0, 0}, true},  {{1, 0, 7}, true},   {{1, 0, 255}, true},
                          {{1, 1, 0}, false}, {{2, 0, 0}, false},  {{255, 0, 0}, false}};
    for (const Case& c : cases) EXPECT_EQ(acceptsVersion(c.version), c.accepted);
    const std::string m = versionRefusalMessage("C:\\a.orx");
    // rfind with position 0 can only match at the start, which makes this a prefix test. The
    // contact details between this prefix and the 16-character ending are not compared.
    EXPECT_EQ(m.rfind("Error: file C:\\a.orx is a newer Orvex file than this decompression SDK "
                      "supports. Please contact Vantor (",
                      0),
              0u);
    EXPECT_EQ(m.substr(m.size() - 16), ") for an update.");
}

TEST(HeaderReader, MetadataPointerOffset) {
    EXPECT_EQ(metadataPointerOffset(0), 27);
    // Each of the 3 * levels + 1 subbands has a 4-byte table entry after the 23 header bytes, so 4
    // levels give 23 + 52 = 75.
    EXPECT_EQ(metadataPointerOffset(4), 23 + 4 * (3 * 4 + 1));
}
