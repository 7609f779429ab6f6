// Huffman tree construction and code-block decoding on hand-made streams: the
// eager byte fetch, 0xFF handling, escapes, wanted rectangles and bad input.
#include "decoder/huffman_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <sstream>

#include "buffer/exception.h"
#include "tests/support/entropy_bits.h"
#include "tests/support/expect_throws.h"

namespace Vantor {
namespace {

using orvex_test::asString;
using orvex_test::concat;
using orvex_test::kNothingThrown;
using orvex_test::packBits;
using orvex_test::stuff;
using orvex_test::thrownMessage;

const std::vector<uint8_t> kStart = {0xFF, 0xA3};
const std::vector<uint8_t> kNextMarker = {0xFF, 0xD9};
const std::string kPath = "C:\\maps\\tile.orx";

// Eight 3-bit codes: 000 run 1, 001 value 0 (symbol 180), 010 -v8, 011 s16,
// 100 -s16, 101 run v8, 110 run v16, 111 +v8.
HuffmanDecoder threeBitDecoder() {
    return HuffmanDecoder({0, 0, 8}, {1, 180, 102, 103, 104, 105, 106, 101});
}

TEST(HuffmanTree, CanonicalCodesBecomeTreeEntries) {
    // Length 1 code: the leaf sits directly under the root.
    HuffmanDecoder single({1}, {42});
    EXPECT_EQ(single.zero(0), HuffmanDecoder::kLeaf + 42);
    EXPECT_EQ(single.one(0), HuffmanDecoder::kUnused);

    // Codes 0, 10, 11.
    HuffmanDecoder mixed({1, 2}, {7, 8, 9});
    EXPECT_EQ(mixed.zero(0), HuffmanDecoder::kLeaf + 7);
    EXPECT_EQ(mixed.one(0), 1);
    EXPECT_EQ(mixed.zero(1), HuffmanDecoder::kLeaf + 8);
    EXPECT_EQ(mixed.one(1), HuffmanDecoder::kLeaf + 9);
}

// The tree of the insertion the decoder's contract describes: every code
// walked from the root, each missing inner node given the next number; none
// when the codes need more nodes than the tree holds.
std::optional<std::array<std::array<uint16_t, 2>, HuffmanDecoder::kNodes>> insertedTree(
    const std::array<uint8_t, 16>& counts, const std::vector<uint8_t>& values) {
    std::array<std::array<uint16_t, 2>, HuffmanDecoder::kNodes> tree;
    for (auto& n : tree) n = {HuffmanDecoder::kUnused, HuffmanDecoder::kUnused};
    uint32_t code = 0;
    size_t j = 0;
    int nextFree = 1;
    for (int length = 1; length <= 16; ++length, code <<= 1)
        for (int k = 0; k < counts[size_t(length - 1)]; ++k, ++code, ++j) {
            int node = 0;
            for (int i = length - 1; i >= 1; --i) {
                uint16_t& e = tree[size_t(node)][(code >> i) & 1];
                if (e == HuffmanDecoder::kUnused) {
                    if (nextFree >= HuffmanDecoder::kNodes) return std::nullopt;
                    e = uint16_t(nextFree++);
                }
                node = e;
            }
            tree[size_t(node)][code & 1] = uint16_t(HuffmanDecoder::kLeaf + values[j]);
        }
    return tree;
}

TEST(HuffmanTree, NumbersNodesAsInsertingEveryCodeFromTheRootWould) {
    // Random complete and incomplete codes of every depth: each count at most
    // what the codes before it leave free, and at most 255 symbols.
    std::mt19937 g(5);
    for (int trial = 0; trial < 300; ++trial) {
        std::array<uint8_t, 16> counts{};
        uint64_t open = 2;  // codes of the current length still free
        int total = 0;
        const int maxLength = 1 + int(g() % 16);
        for (int length = 1; length <= maxLength && total < 255; ++length) {
            const uint64_t room = std::min<uint64_t>({open, uint64_t(255 - total), 255});
            const uint64_t n = length == maxLength ? room : g() % (room + 1) / (g() % 3 + 1);
            counts[size_t(length - 1)] = uint8_t(n);
            total += int(n);
            open = (open - n) * 2;
        }
        std::vector<uint8_t> values(static_cast<size_t>(total));
        for (uint8_t& v : values) v = uint8_t(g());
        const auto expected = insertedTree(counts, values);
        const std::string refused = thrownMessage([&] { HuffmanDecoder(counts, values); });
        ASSERT_EQ(refused, expected ? kNothingThrown : "Invalid Huffman table: its codes need more than 255 inner nodes.")
            << "trial " << trial;
        if (!expected) continue;
        const HuffmanDecoder d(counts, values);
        for (int node = 0; node < HuffmanDecoder::kNodes; ++node) {
            ASSERT_EQ(d.zero(node), (*expected)[size_t(node)][0]) << "trial " << trial << " node " << node;
            ASSERT_EQ(d.one(node), (*expected)[size_t(node)][1]) << "trial " << trial << " node " << node;
        }
    }
}

TEST(HuffmanTree, UnusableTablesAreRefused) {
    struct Case {
        const char* name;
        std::array<uint8_t, 16> counts;
        size_t values;
        const char* expected;
    };
    std::array<uint8_t, 16> tooMany{};
    tooMany[7] = 200;
    tooMany[8] = 56;  // 256 symbols
    std::array<uint8_t, 16> deep{};
    deep[15] = 255;  // 255 codes of 16 bits need 262 inner nodes
    const Case cases[] = {
        {"256 symbols", tooMany, 256, "its counts give 256 symbols, more than 255."},
        {"over-subscribed", {3}, 3, "more codes of length 1 than fit (over-subscribed)."},
        {"over-subscribed deeper", {1, 3}, 4, "more codes of length 2 than fit (over-subscribed)."},
        {"too many inner nodes", deep, 255, "its codes need more than 255 inner nodes."},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> values(c.values);
        for (size_t i = 0; i < values.size(); ++i) values[i] = uint8_t(i);
        EXPECT_EQ(thrownMessage([&] { HuffmanDecoder(c.counts, values, kPath); }),
                  "Invalid Huffman table in " + kPath + ": " + c.expected)
            << c.name;
    }
}

TEST(HuffmanTree, StandAloneDescriptor) {
    std::istringstream good(asString({0xFF, 0xA6, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      7, 8, 9}));
    HuffmanDecoder d(good);
    EXPECT_EQ(d.descriptor().values, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(d.one(1), HuffmanDecoder::kLeaf + 9);

    struct Case {
        std::vector<uint8_t> bytes;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "Unexpected EOF encountered during decompression."},
        {{0xFF, 0xA3, 1}, "Marker byte problem while reading Huffman descriptor."},
        {{0xFF, 0xA6, 1, 2}, "Read Exception encountered."},
        {{0xFF, 0xA6, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
         "Read Exception encountered."},
    };
    for (const Case& c : cases) {
        std::istringstream in(asString(c.bytes));
        EXPECT_EQ(thrownMessage([&] { HuffmanDecoder{in}; }), c.expected);
    }
}

struct Decoded {
    std::vector<int32_t> out;
    std::unique_ptr<CodeBlockState> state;
};

Decoded decode(const HuffmanDecoder& dec, std::istream& in, const Region& cb, const Region& wanted,
               int32_t fill = 0, const CodeBlockState* resume = nullptr) {
    Decoded d;
    d.out.assign(size_t(wanted.width()) * size_t(wanted.height()), fill);
    d.state = dec.decompress(in, kPath, d.out.data(), cb, wanted, resume);
    return d;
}

TEST(CodeBlockDecode, FirstByteFFAndEightBitEscape) {
    // 111 11111111: +255, packed to FF FF, each stuffed.
    std::istringstream in(asString(concat({kStart, stuff(packBits("111 11111111")), kNextMarker})));
    Decoded d = decode(threeBitDecoder(), in, {0, 0, 0, 0}, {0, 0, 0, 0});
    EXPECT_EQ(d.out, (std::vector<int32_t>{255}));
    ASSERT_TRUE(d.state);
    EXPECT_EQ(*d.state, (CodeBlockState{6, 0xFF, 3, 1}));
}

TEST(CodeBlockDecode, SixteenBitEscapesAndZeroValue) {
    // 103 FFFF -> -1, 104 FFFF -> +1, then symbol 180 (value 0) and a run of 1.
    std::istringstream in(asString(concat(
        {kStart, stuff(packBits("011 1111111111111111 100 1111111111111111 001 000")),
         kNextMarker})));
    // Prefilled with 7: a value of 0 is written, a run leaves its position alone.
    Decoded d = decode(threeBitDecoder(), in, {10, 13, 5, 5}, {10, 13, 5, 5}, 7);
    EXPECT_EQ(d.out, (std::vector<int32_t>{-1, 1, 0, 7}));
}

TEST(CodeBlockDecode, MarkerRightAwayMeansAllZero) {
    std::istringstream in(asString({0xFF, 0xA3, 0xFF, 0xA3, 0x12}));
    Decoded d = decode(threeBitDecoder(), in, {0, 3, 0, 3}, {0, 3, 0, 3}, 7);
    EXPECT_FALSE(d.state);
    EXPECT_EQ(d.out, std::vector<int32_t>(16, 7));
    EXPECT_EQ(in.tellg(), 2);  // the next marker is left unread
}

// 4 x 4 code block: -5 at (1, 0), a run of 7 from (2, 0) down to (1, 2) that
// crosses two row ends, -6 at (1, 2), then zeros to the end.
std::string runAcrossRowsStream() {
    return asString(concat(
        {kStart, stuff(packBits("000 010 00000101 101 00000111 010 00000110 101 00000110")),
         kNextMarker}));
}

TEST(CodeBlockDecode, WantedColumnsWithARunAcrossRows) {
    std::istringstream in(runAcrossRowsStream());
    Decoded d = decode(threeBitDecoder(), in, {20, 23, 40, 43}, {21, 22, 40, 43}, 9);
    EXPECT_EQ(d.out, (std::vector<int32_t>{-5, 9, 9, 9, -6, 9, 9, 9}));
    // Stopped after the run that covers (2, 3), the last wanted coefficient.
    EXPECT_EQ(d.state->count, 16);
}

TEST(CodeBlockDecode, LowerRightCornerDecodesEverythingBefore) {
    std::istringstream in(runAcrossRowsStream());
    Decoded d = decode(threeBitDecoder(), in, {20, 23, 40, 43}, {23, 23, 43, 43}, 9);
    EXPECT_EQ(d.out, (std::vector<int32_t>{9}));
    EXPECT_EQ(d.state->count, 16);
}

TEST(CodeBlockDecode, ResumeStateAfterEagerFetch) {
    struct Case {
        const char* name;
        std::string bits;
        int32_t width;
        CodeBlockState expected;
    };
    const Case cases[] = {
        // The last bit belongs to a code: the byte after 0xFF (the marker) is
        // dropped, and the state records that the data is over.
        {"code meets marker", "001 001 001 001 001 001 001 001", 8, {7, 0xFF, 0, 8, 1}},
        // The last bit is a raw bit: the reader steps back onto the marker.
        {"raw meets marker", "001 001 001 001 001 001 001 010 00000011", 8, {6, 0xFF, 0, 8, 1}},
        // Stopping inside a byte: the position is that of the next byte.
        {"inside a byte", "001 001 001", 2, {3, 0x24, 6, 2}},
    };
    for (const Case& c : cases) {
        std::istringstream in(asString(concat({kStart, stuff(packBits(c.bits)), kNextMarker})));
        Decoded d = decode(threeBitDecoder(), in, {0, c.width - 1, 0, 0}, {0, c.width - 1, 0, 0});
        ASSERT_TRUE(d.state) << c.name;
        EXPECT_EQ(*d.state, c.expected) << c.name;
    }
}

TEST(CodeBlockDecode, ResumedRowsMatchAFreshDecode) {
    const HuffmanDecoder dec = threeBitDecoder();
    std::istringstream first(runAcrossRowsStream());
    Decoded top = decode(dec, first, {0, 3, 0, 3}, {0, 3, 0, 1});
    ASSERT_TRUE(top.state);
    Decoded rest = decode(dec, first, {0, 3, 0, 3}, {0, 3, 2, 3}, 0, top.state.get());
    std::istringstream fresh(runAcrossRowsStream());
    Decoded whole = decode(dec, fresh, {0, 3, 0, 3}, {0, 3, 2, 3});
    EXPECT_EQ(rest.out, whole.out);
    EXPECT_EQ(rest.out, (std::vector<int32_t>{0, -6, 0, 0, 0, 0, 0, 0}));
}

TEST(CodeBlockDecode, BadStreamsEndWithAnError) {
    const std::string corrupt = ". Possible file corruption.";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        HuffmanDecoder decoder;
        int32_t width;
        std::string expected;
    };
    const Case cases[] = {
        {"wrong marker", {0xFF, 0xA4, 0x00, 0xFF, 0xD9}, threeBitDecoder(), 1,
         "Invalid marker sequence encountered while decompressing " + kPath + corrupt},
        {"empty stream", {}, threeBitDecoder(), 1,
         "Unexpected EOF encountered while decompressing " + kPath + corrupt},
        // One symbol, then the padding runs into the end of the file.
        {"truncated", concat({kStart, packBits("001")}), threeBitDecoder(), 4,
         "Unexpected EOF encountered while decompressing " + kPath + corrupt},
        // All coefficients decode, but the eager fetch after the last bit finds no byte.
        {"nothing after the data", concat({kStart, packBits("001 001 001 001 001 001 001 001")}),
         threeBitDecoder(), 8,
         "Unexpected EOF encountered while decompressing " + kPath + corrupt},
        // The data stops at a marker with coefficients still to come; whatever
        // follows the marker is not read as this code block's data.
        {"marker before the end",
         concat({kStart, packBits("001"), kNextMarker, std::vector<uint8_t>(64, 0)}),
         threeBitDecoder(), 4,
         "Code-block data ends before its last coefficient while decompressing " + kPath + corrupt},
        // Only the code 00 exists: a 1 bit walks into an unused branch.
        {"unused branch", concat({kStart, packBits("10"), kNextMarker}), HuffmanDecoder({0, 1}, {1}),
         4, "Read error encountered while decompressing " + kPath + corrupt},
        // An empty table cannot decode any symbol.
        {"empty table", concat({kStart, packBits("0"), kNextMarker}), HuffmanDecoder({}, {}), 4,
         "Read error encountered while decompressing " + kPath + corrupt},
    };
    for (const Case& c : cases) {
        std::istringstream in(asString(c.bytes));
        EXPECT_EQ(thrownMessage([&] {
                      decode(c.decoder, in, {0, c.width - 1, 0, 0}, {0, c.width - 1, 0, 0});
                  }),
                  c.expected)
            << c.name;
    }
}

TEST(CodeBlockDecode, StuckMarkerWithZeroRunsEnds) {
    // Runs of length 0 coded as a single 0 bit, and the raw bits of a run
    // leaving the reader on a marker: the decode must end, not spin on it.
    HuffmanDecoder dec({1, 1}, {0, 105});  // 0 = run of 0, 10 = run v8
    std::istringstream in(asString(concat({kStart, packBits("10 00000001 0000 0"), kNextMarker,
                                           kNextMarker})));
    EXPECT_EQ(thrownMessage([&] {
                  decode(dec, in, {0, 999, 0, 0}, {0, 999, 0, 0});
              }),
              "Code-block data ends before its last coefficient while decompressing " + kPath +
                  ". Possible file corruption.");
}

TEST(CodeBlockDecode, ResumePointsAreChecked) {
    const HuffmanDecoder dec = threeBitDecoder();
    const std::string seek = "Seek error encountered while decompressing " + kPath + ".";
    const CodeBlockState bad[] = {
        {CodeBlockState::kInvalidPosition, 0, 0, 1},
        {3, 0, 9, 1},
        {3, 0, 0, -4},
    };
    for (const CodeBlockState& s : bad) {
        std::istringstream in(runAcrossRowsStream());
        EXPECT_EQ(thrownMessage([&] { decode(dec, in, {0, 3, 0, 3}, {0, 3, 2, 3}, 0, &s); }), seek);
    }
    // A position beyond the end of the stream fails on the first byte it needs.
    const CodeBlockState far{100000, 0x00, 7, 1};
    std::istringstream in(runAcrossRowsStream());
    EXPECT_NE(thrownMessage([&] {
                  decode(dec, in, {0, 3, 0, 3}, {0, 3, 2, 3}, 0, &far);
              }),
              kNothingThrown);
}

TEST(CodeBlockDecode, ResumedDecodeStopsAtTheMarkerThatEndedTheData) {
    // Row 0 of an 8 x 2 code block ends exactly at a byte whose eager fetch
    // meets the next marker; row 1 has no data. Decoded at once or resumed
    // after row 0, the decode fails instead of reading on past the marker
    // into the bytes that follow it (here 0xFF bits, which would decode).
    const std::string data = asString(concat(
        {kStart, stuff(packBits("001 001 001 001 001 001 001 001")), kNextMarker, {0xFF, 0x00, 0xFF, 0x00}}));
    const std::string ends =
        "Code-block data ends before its last coefficient while decompressing " + kPath +
        ". Possible file corruption.";
    std::istringstream whole(data);
    EXPECT_EQ(thrownMessage([&] { decode(threeBitDecoder(), whole, {0, 7, 0, 1}, {0, 7, 0, 1}); }), ends);
    std::istringstream in(data);
    Decoded top = decode(threeBitDecoder(), in, {0, 7, 0, 1}, {0, 7, 0, 0});
    ASSERT_TRUE(top.state);
    EXPECT_EQ(top.state->ended, 1);
    for (DecodePath path : {DecodePath::bitSerial, DecodePath::table}) {
        std::vector<int32_t> out(8);
        EXPECT_EQ(thrownMessage([&] {
                      threeBitDecoder().decompress(in, kPath, out.data(), {0, 7, 0, 1}, {0, 7, 1, 1},
                                                   top.state.get(), path);
                  }),
                  ends);
    }
}

TEST(CodeBlockDecode, EmptyRunsCannotKeepTheDecoderReading) {
    // Code 0 is a run of length 0, code 1 the value +1: a megabyte of zero
    // bytes is eight million empty runs for one coefficient. Both readers give
    // up after a bounded read, where they would otherwise read to the end of
    // the data (and again for every code block pointing at it).
    const HuffmanDecoder dec({2}, {0, 181});
    const std::string data = asString(concat({kStart, std::vector<uint8_t>(1 << 20, 0), kNextMarker}));
    for (DecodePath path : {DecodePath::bitSerial, DecodePath::table}) {
        std::istringstream in(data);
        int32_t out = 0;
        const std::string m = thrownMessage(
            [&] { dec.decompress(in, kPath, &out, {0, 0, 0, 0}, {0, 0, 0, 0}, nullptr, path); });
        EXPECT_NE(m.find("far more bits than its coefficients need"), std::string::npos) << m;
        EXPECT_NE(m.find(kPath), std::string::npos) << m;
        in.clear();
        EXPECT_LT(in.tellg(), 4096) << "read on into the empty runs";
    }
    // A stream with an empty run between every two values still decodes.
    std::string bits;
    for (int i = 0; i < 64; ++i) bits += "1 0 ";
    std::istringstream in(asString(concat({kStart, stuff(packBits(bits)), kNextMarker})));
    std::vector<int32_t> out(64);
    dec.decompress(in, kPath, out.data(), {0, 7, 0, 7}, {0, 7, 0, 7}, nullptr);
    EXPECT_EQ(out, std::vector<int32_t>(64, 1));
}

TEST(CodeBlockDecode, WantedMustLieInTheCodeBlock) {
    std::istringstream in(runAcrossRowsStream());
    EXPECT_THROW(decode(threeBitDecoder(), in, {0, 3, 0, 3}, {2, 4, 0, 0}),
                 InvalidArgumentException);
}

}  // namespace
}  // namespace Vantor
