// Huffman code lengths from frequencies, limited to 16 bits, and their
// canonical code words.
#include "encoder/huffman_builder.h"

#include <algorithm>

#include "buffer/exception.h"
#include "decoder/format_constants.h"

namespace Vantor {

HuffmanTable huffmanTableFromCounts(const std::array<uint8_t, 16>& counts,
                                    std::vector<uint8_t> values) {
    HuffmanTable t;
    t.counts = counts;
    t.values = std::move(values);
    std::vector<CanonicalCode> codes = canonicalCodes(t.descriptor());
    for (size_t j = 0; j < codes.size(); ++j) {
        const uint8_t s = t.values[j];
        if (t.lengths[s] != 0)
            throw Exception("Invalid Huffman table: symbol " + std::to_string(s) +
                            " has two codes.");
        t.codes[s] = codes[j].code;
        t.lengths[s] = codes[j].length;
    }
    return t;
}

HuffmanTable buildHuffmanTable(const SymbolFrequencies& frequencies) {
    constexpr int kReserved = 256;  // the held-back code point
    constexpr int kSymbols = 257;
    std::array<uint64_t, kSymbols> freq{};
    int used = 0;
    for (int s = 0; s < 256; ++s) {
        freq[size_t(s)] = frequencies[size_t(s)];
        if (freq[size_t(s)] != 0) ++used;
    }
    if (used > format::kMaxHuffmanSymbols)
        throw InvalidArgumentException("buildHuffmanTable: " + std::to_string(used) +
                                       " distinct symbols, a code holds at most 255");
    if (used == 0) return HuffmanTable{};
    freq[kReserved] = 1;

    // Merge the two least frequent trees until one is left; codeSize counts the
    // depth of every symbol and `others` chains the symbols of one tree.
    std::array<int, kSymbols> codeSize{};
    std::array<int, kSymbols> others;
    others.fill(-1);
    // The live trees by frequency, least frequent on top; ties go to the larger
    // symbol number, so the held-back point ends deepest.
    auto later = [&](int a, int b) {
        return freq[size_t(a)] != freq[size_t(b)] ? freq[size_t(a)] > freq[size_t(b)] : a < b;
    };
    std::vector<int> heap;
    heap.reserve(kSymbols);
    for (int i = 0; i < kSymbols; ++i)
        if (freq[size_t(i)] != 0) heap.push_back(i);
    std::make_heap(heap.begin(), heap.end(), later);
    auto pop = [&] {
        std::pop_heap(heap.begin(), heap.end(), later);
        const int v = heap.back();
        heap.pop_back();
        return v;
    };
    while (heap.size() > 1) {
        int v1 = pop();
        int v2 = pop();
        freq[size_t(v1)] += freq[size_t(v2)];
        freq[size_t(v2)] = 0;
        heap.push_back(v1);
        std::push_heap(heap.begin(), heap.end(), later);
        ++codeSize[size_t(v1)];
        while (others[size_t(v1)] >= 0) {
            v1 = others[size_t(v1)];
            ++codeSize[size_t(v1)];
        }
        others[size_t(v1)] = v2;
        ++codeSize[size_t(v2)];
        while (others[size_t(v2)] >= 0) {
            v2 = others[size_t(v2)];
            ++codeSize[size_t(v2)];
        }
    }

    // Number of codes of each length; lengths can reach 256 before limiting.
    std::vector<int> bits(kSymbols + 1, 0);
    for (int i = 0; i < kSymbols; ++i)
        if (codeSize[size_t(i)] != 0) ++bits[size_t(codeSize[size_t(i)])];

    // Limit lengths to 16: move pairs of the longest codes up, one of them
    // taking the place of a shorter code that moves down a level.
    for (int i = kSymbols; i > format::kMaxHuffmanCodeLength; --i) {
        while (bits[size_t(i)] > 0) {
            int j = i - 2;
            while (bits[size_t(j)] == 0) --j;
            bits[size_t(i)] -= 2;
            bits[size_t(i - 1)] += 1;
            bits[size_t(j + 1)] += 2;
            bits[size_t(j)] -= 1;
        }
    }
    // Drop the held-back code point: it is one of the longest codes.
    int longest = format::kMaxHuffmanCodeLength;
    while (bits[size_t(longest)] == 0) --longest;
    --bits[size_t(longest)];

    // Symbols in order of their (unlimited) code size, then by number; the
    // limited lengths are handed out in that order.
    std::vector<uint8_t> values;
    for (int s = 0; s < 256; ++s)
        if (codeSize[size_t(s)] != 0) values.push_back(uint8_t(s));
    std::stable_sort(values.begin(), values.end(),
                     [&](uint8_t a, uint8_t b) { return codeSize[a] < codeSize[b]; });

    std::array<uint8_t, 16> counts{};
    for (int k = 1; k <= format::kMaxHuffmanCodeLength; ++k) counts[size_t(k - 1)] = uint8_t(bits[size_t(k)]);
    return huffmanTableFromCounts(counts, std::move(values));
}

}  // namespace Vantor
