// Huffman code construction from frequencies: length limit, prefix-freedom,
// the held-back all-ones code point and agreement with the decoder's tree.
#include "encoder/huffman_builder.h"

#include <gtest/gtest.h>

#include <random>

#include "buffer/exception.h"

namespace Vantor {
namespace {

// Checks that the table is a prefix code of lengths 1..16 whose code words
// are never all 1 bits, and that the decoder builds a tree from it that maps
// every code back to its symbol.
void checkTable(const HuffmanTable& t, const SymbolFrequencies& f) {
    // Kraft sum: a code of length len takes 2^-len of the code space. Lengths 1 and 2 give 0.75,
    // and a sum of 1 would leave no room for the held-back code.
    double kraft = 0;
    int symbols = 0;
    for (int s = 0; s < 256; ++s) {
        ASSERT_EQ(t.contains(s), f[size_t(s)] != 0) << "symbol " << s;
        if (!t.contains(s)) continue;
        ++symbols;
        const int len = t.lengths[size_t(s)];
        ASSERT_GE(len, 1);
        ASSERT_LE(len, 16);
        EXPECT_NE(t.codes[size_t(s)], (1u << len) - 1) << "all-ones code for symbol " << s;
        kraft += 1.0 / double(1u << len);
    }
    EXPECT_LT(kraft, 1.0);
    EXPECT_EQ(size_t(symbols), t.values.size());

    // The decoder gets only counts and values, so the walk below proves that it derives the same
    // codes as the table holds.
    HuffmanDecoder dec(t.counts, t.values);
    for (int s = 0; s < 256; ++s) {
        if (!t.contains(s)) continue;
        unsigned node = 0;
        // Codes are right-aligned, so the walk from the root starts at bit len - 1.
        for (int i = t.lengths[size_t(s)] - 1; i >= 0; --i) {
            const int bit = (t.codes[size_t(s)] >> i) & 1;
            const unsigned e = bit ? dec.one(int(node)) : dec.zero(int(node));
            if (i == 0) {
                EXPECT_EQ(e, HuffmanDecoder::kLeaf + unsigned(s));
            } else {
                // A leaf before the last bit would mean a shorter code is a prefix of this one.
                // The assertion also keeps a leaf value from being used as a node index.
                ASSERT_LT(e, HuffmanDecoder::kLeaf) << "symbol " << s;
                node = e;
            }
        }
    }
}

TEST(HuffmanBuilder, TablesOfManyShapes) {
    std::vector<std::pair<const char*, SymbolFrequencies>> cases;
    SymbolFrequencies one{};
    // A lone symbol still needs a one-bit code, and it must be 0 because 1 is all ones.
    one[180] = 12;
    cases.push_back({"one symbol", one});
    SymbolFrequencies two{};
    two[1] = 1;
    two[200] = 1000000;
    cases.push_back({"two symbols", two});
    // Fibonacci frequencies drive unlimited code lengths far beyond 16.
    SymbolFrequencies fib{};
    uint64_t a = 1, b = 1;
    for (int s = 1; s < 60; ++s) {
        fib[size_t(s)] = a;
        uint64_t c = a + b;
        a = b;
        b = c;
    }
    cases.push_back({"fibonacci", fib});
    SymbolFrequencies all{};
    for (int s = 1; s < 256; ++s) all[size_t(s)] = uint64_t(s) * s;
    cases.push_back({"255 symbols", all});
    std::mt19937_64 g(5);
    SymbolFrequencies random{};
    // The random shift spreads the magnitudes widely. A draw shifted down to 0 just leaves that
    // symbol out, which checkTable allows for.
    for (int s = 0; s < 256; s += 2) random[size_t(s)] = g() >> std::uniform_int_distribution<int>(1, 60)(g);
    cases.push_back({"random", random});

    for (const auto& [name, f] : cases) {
        SCOPED_TRACE(name);
        checkTable(buildHuffmanTable(f), f);
    }
}

TEST(HuffmanBuilder, FrequentSymbolsGetShorterCodes) {
    SymbolFrequencies f{};
    f[10] = 1000;
    f[20] = 100;
    f[30] = 10;
    f[40] = 1;
    HuffmanTable t = buildHuffmanTable(f);
    EXPECT_LE(t.lengths[10], t.lengths[20]);
    EXPECT_LE(t.lengths[20], t.lengths[30]);
    EXPECT_LE(t.lengths[30], t.lengths[40]);
    // 1000 outweighs the other three together (111), so this symbol sits directly below the root.
    EXPECT_EQ(t.lengths[10], 1);
}

TEST(HuffmanBuilder, EmptyAndOverfullFrequencyTables) {
    HuffmanTable empty = buildHuffmanTable(SymbolFrequencies{});
    EXPECT_TRUE(empty.values.empty());
    EXPECT_EQ(empty.counts, (std::array<uint8_t, 16>{}));

    SymbolFrequencies full;
    // All 256 symbols in use is one more than the largest case accepted above.
    full.fill(1);
    EXPECT_THROW(buildHuffmanTable(full), InvalidArgumentException);
}

TEST(HuffmanBuilder, TablesFromCountsRefuseDuplicateSymbols) {
    EXPECT_THROW(huffmanTableFromCounts({0, 2}, {5, 5}), Exception);
    HuffmanTable t = huffmanTableFromCounts({1, 2}, {7, 8, 9});
    // Symbol 7 takes 0, 8 takes 10 and 9 takes 11, so given counts may use the all-ones code.
    EXPECT_EQ(t.codes[8], 2);
    EXPECT_EQ(t.lengths[9], 2);
}

}  // namespace
}  // namespace Vantor
