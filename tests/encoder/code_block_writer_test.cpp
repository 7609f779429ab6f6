// Round trips of quantisation indices through the code-block writer and the
// decoder: whole code blocks, sub-rectangles and resumed row ranges.
#include "encoder/code_block_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "buffer/exception.h"
#include "decoder/format_constants.h"
#include "decoder/huffman_decoder.h"

namespace Vantor {
namespace {

const std::string kPath = "roundtrip.orx";

struct Indices {
    int32_t width, height;
    std::vector<int32_t> v;
    int32_t at(int32_t x, int32_t y) const { return v[size_t(y) * size_t(width) + size_t(x)]; }
};

// What follows a stream in a file: the next structure's marker.
const std::vector<uint8_t> kTrailer = {0xFF, 0xD1, 0x00, 0x01};

struct Encoded {
    std::string bytes;
    HuffmanTable table;
};

// encodeCodeBlock fills e.table besides returning the bytes, and the two belong together because
// decodeFresh builds its decoder from that table. The trailer puts a marker right behind the data,
// so a decoder that reads on meets 0xFF 0xD1 instead of the end of the stream.
Encoded encode(const Indices& ix) {
    Encoded e;
    std::vector<uint8_t> s = encodeCodeBlock(ix.v.data(), ix.width, ix.width, ix.height, &e.table);
    s.insert(s.end(), kTrailer.begin(), kTrailer.end());
    e.bytes.assign(s.begin(), s.end());
    return e;
}

// Decodes `wanted` (in code-block coordinates, the code block placed at an
// offset to exercise subband coordinates) with a fresh stream.
std::vector<int32_t> decodeFresh(const Encoded& e, const Indices& ix, const Region& wanted,
                                 bool* allZero = nullptr) {
    // Both rectangles below are shifted by the same offset, so the result must not depend on it: a
    // 5 x 4 block becomes columns 37..41 and rows 11..14. A decoder that mixed up block and
    // subband coordinates could pass at offset 0 but not here.
    const int32_t ox = 37, oy = 11;
    HuffmanDecoder dec(e.table.counts, e.table.values);
    std::istringstream in(e.bytes);
    std::vector<int32_t> out(size_t(wanted.width()) * size_t(wanted.height()), 0);
    auto state = dec.decompress(in, kPath, out.data(),
                                {ox, ox + ix.width - 1, oy, oy + ix.height - 1},
                                {ox + wanted.x0, ox + wanted.x1, oy + wanted.y0, oy + wanted.y1},
                                nullptr);
    // A null state is how the decoder reports a block without any non-zero index;
    // AllZeroBlockIsTheBareMarker relies on this.
    if (allZero) *allZero = !state;
    return out;
}

std::vector<int32_t> expected(const Indices& ix, const Region& r) {
    std::vector<int32_t> out;
    for (int32_t y = r.y0; y <= r.y1; ++y)
        for (int32_t x = r.x0; x <= r.x1; ++x) out.push_back(ix.at(x, y));
    return out;
}

struct Pattern {
    const char* name;
    int32_t width, height;
    std::function<int32_t(std::mt19937&, int32_t x, int32_t y)> value;
};

int32_t pick(std::mt19937& g, std::initializer_list<int32_t> values) {
    std::uniform_int_distribution<size_t> d(0, values.size() - 1);
    return *(values.begin() + d(g));
}

bool chance(std::mt19937& g, double p) { return std::bernoulli_distribution(p)(g); }

const Pattern kPatterns[] = {
    {"sparse", 64, 48, [](std::mt19937& g, int32_t, int32_t) {
         return chance(g, 0.05) ? pick(g, {-3, -1, 1, 2, 7}) : 0;
     }},
    {"dense", 33, 17, [](std::mt19937& g, int32_t, int32_t) {
         // Directly coded values map to symbol 180 + value, from -73 (107) to 75 (255). This range
         // goes on to -74 and -75, so a few escapes turn up among the direct symbols.
         return std::uniform_int_distribution<int32_t>(-75, 75)(g);
     }},
    {"every escape", 29, 23, [](std::mt19937& g, int32_t, int32_t) {
         switch (std::uniform_int_distribution<int>(0, 6)(g)) {
             // These sit on the borders between codings: -73 and 75 are the last values with a
             // symbol of their own, -74 and 76 the first that need raw bits, and 255 is the
             // largest magnitude that fits in 8 of them.
             case 0: return pick(g, {-73, 75, -74, 76, 255, -255});
             case 1: return pick(g, {256, -256, 32767, -32767, -32768, 32768});
             case 2: return std::uniform_int_distribution<int32_t>(-32768, 32768)(g);
             case 3: return pick(g, {-1, 1, 180 - 180});
             default: return 0;
         }
     }},
    // Runs of 101..255 and of several thousand zeros, crossing many rows.
    {"long runs", 97, 300, [](std::mt19937& g, int32_t x, int32_t y) {
         // With one hit in 150 and 97 columns, the average run is longer than a row, so row ranges
         // often end in the middle of a run.
         if (y < 40) return chance(g, 1.0 / 150) ? 5 : 0;
         // At least 110 x 97 + 3 = 10673 zeros precede this value, and 14546 follow it to the end
         // of the block.
         if (y == 150 && x == 3) return -9;
         return 0;
     }},
    // One value in 100000 coefficients: runs longer than a 16-bit escape.
    {"run beyond 65535", 400, 250, [](std::mt19937&, int32_t x, int32_t y) {
         // The value comes after 200 x 400 + 399 = 80399 zeros, which have to be split into 65535
         // and 14864; another 19600 follow it.
         return (x == 399 && y == 200) ? 1 : 0;
     }},
    {"single column", 1, 70, [](std::mt19937& g, int32_t, int32_t) {
         return chance(g, 0.3) ? pick(g, {-200, 4, 1000}) : 0;
     }},
    {"value in the last coefficient only", 13, 9, [](std::mt19937&, int32_t x, int32_t y) {
         return (x == 12 && y == 8) ? -2 : 0;
     }},
    {"all ones", 8, 8, [](std::mt19937&, int32_t, int32_t) { return 1; }},
};

// The seed makes a failure repeatable with one standard library, but the distributions may give
// other numbers with another. The tests therefore compare with the generated indices and hold no
// fixed values from them.
Indices make(const Pattern& p, unsigned seed) {
    std::mt19937 g(seed);
    Indices ix{p.width, p.height, {}};
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x) ix.v.push_back(p.value(g, x, y));
    return ix;
}

class CodeBlockRoundTrip : public ::testing::TestWithParam<Pattern> {};

TEST_P(CodeBlockRoundTrip, WholeBlock) {
    const Indices ix = make(GetParam(), 1);
    const Encoded e = encode(ix);
    const Region all{0, ix.width - 1, 0, ix.height - 1};
    EXPECT_EQ(decodeFresh(e, ix, all), ix.v);
}

TEST_P(CodeBlockRoundTrip, RandomSubRectangles) {
    const Indices ix = make(GetParam(), 2);
    const Encoded e = encode(ix);
    std::mt19937 g(99);
    for (int i = 0; i < 40; ++i) {
        int32_t x0 = std::uniform_int_distribution<int32_t>(0, ix.width - 1)(g);
        int32_t x1 = std::uniform_int_distribution<int32_t>(x0, ix.width - 1)(g);
        int32_t y0 = std::uniform_int_distribution<int32_t>(0, ix.height - 1)(g);
        int32_t y1 = std::uniform_int_distribution<int32_t>(y0, ix.height - 1)(g);
        const Region r{x0, x1, y0, y1};
        ASSERT_EQ(decodeFresh(e, ix, r), expected(ix, r)) << x0 << ".." << x1 << ", " << y0 << ".." << y1;
    }
}

TEST_P(CodeBlockRoundTrip, ResumedRowRanges) {
    const Indices ix = make(GetParam(), 3);
    const Encoded e = encode(ix);
    HuffmanDecoder dec(e.table.counts, e.table.values);
    std::mt19937 g(7);
    // The loader asks for the same columns strip after strip, with one stream
    // that other code blocks move in between.
    for (int trial = 0; trial < 4; ++trial) {
        // Trial 0 takes the full width. The others draw one column range and keep it for the whole
        // trial, since a state is handed on only between strips of the same columns.
        int32_t x0 = trial == 0 ? 0 : std::uniform_int_distribution<int32_t>(0, ix.width - 1)(g);
        int32_t x1 = trial == 0 ? ix.width - 1
                                : std::uniform_int_distribution<int32_t>(x0, ix.width - 1)(g);
        std::istringstream in(e.bytes);
        std::unique_ptr<CodeBlockState> state;
        int32_t y = 0;
        while (y < ix.height) {
            int32_t h = std::uniform_int_distribution<int32_t>(1, 40)(g);
            const Region r{x0, x1, y, std::min(ix.height - 1, y + h - 1)};
            std::vector<int32_t> out(size_t(r.width()) * size_t(r.height()), 0);
            in.seekg(0);  // elsewhere in the file: the resume point must restore the position
            // The first call gets null and starts at the head of the stream. Later the old state
            // is merely lent through get() and replaced after the checks, so it outlives the call
            // that reads it.
            auto next = dec.decompress(in, kPath, out.data(), {0, ix.width - 1, 0, ix.height - 1},
                                       r, state.get());
            ASSERT_EQ(out, expected(ix, r)) << "rows " << r.y0 << ".." << r.y1;
            // A state comes back even for the final strip, so null keeps its one meaning, an
            // all-zero block. A new pattern must therefore yield a non-zero index with seed 3, or
            // this fails.
            ASSERT_TRUE(next);
            state = std::move(next);
            y = r.y1 + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, CodeBlockRoundTrip, ::testing::ValuesIn(kPatterns),
                         [](const auto& info) {
                             // GoogleTest accepts letters, digits and underscores in these names,
                             // so "run beyond 65535" becomes run_beyond_65535. Two patterns must
                             // not end up with the same name.
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(CodeBlockWriter, AllZeroBlockIsTheBareMarker) {
    Indices ix{5, 4, std::vector<int32_t>(20, 0)};
    SymbolFrequencies freq{};
    CodeBlockSymbols symbols = codeBlockSymbols(ix.v.data(), 5, 5, 4, freq);
    EXPECT_TRUE(symbols.allZero());
    EXPECT_EQ(freq, SymbolFrequencies{});
    const Encoded e = encode(ix);
    // The stream is just FF A3; the FF D1 after it is the trailer added by encode(), so no data or
    // padding byte stands between them.
    EXPECT_EQ(e.bytes.substr(0, 4), std::string("\xFF\xA3\xFF\xD1", 4));
    bool allZero = false;
    EXPECT_EQ(decodeFresh(e, ix, {0, 4, 0, 3}, &allZero), ix.v);
    EXPECT_TRUE(allZero);
}

TEST(CodeBlockWriter, SymbolPassSplitsRunsAndPicksEscapes) {
    // 1 zero, 75, 100 zeros, -73, 255 zeros, 76, 256 zeros, -256, 65535 + 101 zeros, 32768.
    std::vector<int32_t> v;
    auto zeros = [&](int n) { v.insert(v.end(), size_t(n), 0); };
    zeros(1);
    v.push_back(75);
    zeros(100);
    v.push_back(-73);
    zeros(255);
    v.push_back(76);
    zeros(256);
    v.push_back(-256);
    zeros(65535 + 101);
    v.push_back(32768);
    SymbolFrequencies freq{};
    CodeBlockSymbols s = codeBlockSymbols(v.data(), ptrdiff_t(v.size()), int32_t(v.size()), 1, freq);
    std::vector<std::pair<int, int>> got;
    for (const CodedSymbol& c : s.symbols) got.push_back({c.symbol, rawBitCount(c.symbol) ? c.raw : -1});
    // Runs of up to 100 are their own symbol, those up to 255 use 105 and longer ones 106. The
    // 65636 zeros exceed 16 bits and split into 106 with 65535 and 105 with 101. The raw value of
    // -256 is its low 16 bits, 0xFF00.
    const std::vector<std::pair<int, int>> want = {
        {1, -1},   {255, -1}, {100, -1}, {107, -1}, {105, 255}, {101, 76},  {106, 256},
        {103, 0xFF00}, {106, 65535}, {105, 101}, {104, 0x8000}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(freq[106], 2u);
    EXPECT_EQ(freq[0], 0u);  // a run of length 0 is never written
}

TEST(CodeBlockWriter, StuffsAfterEveryFFAndPadsWithOnes) {
    // 101 with raw 0xFF coded as 1: the data is 1 11111111 then padding, so
    // both data bytes are 0xFF and each is followed by 0x00.
    HuffmanTable t = huffmanTableFromCounts({2}, {1, 101});
    // Filling the symbol list by hand keeps the test on the bit packing alone: one code bit, eight
    // raw bits and seven padding ones make the 16 bits.
    CodeBlockSymbols s;
    s.symbols = {{101, 0xFF}};
    std::vector<uint8_t> out;
    emitCodeBlock(s, t, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 0xA3, 0xFF, 0x00, 0xFF, 0x00}));
}

TEST(CodeBlockWriter, RefusesWhatCannotBeCoded) {
    for (int32_t bad : {32769, -32769, 1 << 30}) {
        // The bad value comes last, behind indices that can be coded, so counts added along the
        // way would show up in freq.
        std::vector<int32_t> v = {3, 0, bad};
        SymbolFrequencies freq{};
        EXPECT_THROW(codeBlockSymbols(v.data(), 3, 3, 1, freq), InvalidArgumentException) << bad;
        EXPECT_EQ(freq, SymbolFrequencies{});  // nothing counted for a refused block
    }
    CodeBlockSymbols s;
    s.symbols = {{7, 0}};
    std::vector<uint8_t> out;
    EXPECT_THROW(emitCodeBlock(s, huffmanTableFromCounts({1}, {8}), out), InvalidArgumentException);
}

}  // namespace
}  // namespace Vantor
