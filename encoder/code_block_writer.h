// Turning a rectangle of quantisation indices into a code-block stream: a
// symbol pass that also counts symbol frequencies, then an emit pass that
// Huffman-codes the symbols with byte stuffing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/format_constants.h"
#include "encoder/huffman_builder.h"

namespace Vantor {

// One symbol of the alphabet with the raw bits that follow it (if any).
struct CodedSymbol {
    uint8_t symbol = 0;
    uint16_t raw = 0;
};

// Number of raw bits that follow `symbol` in a stream.
constexpr int rawBitCount(int symbol) {
    switch (symbol) {
        case format::kSymPositive8:
        case format::kSymNegative8:
        case format::kSymRun8: return 8;
        case format::kSymSigned16:
        case format::kSymNegSigned16:
        case format::kSymRun16: return 16;
        default: return 0;
    }
}

// The symbols of one code block, in coefficient order. Empty when every index
// is zero: such a code block is stored as the bare 0xFF 0xA3.
struct CodeBlockSymbols {
    std::vector<CodedSymbol> symbols;
    bool allZero() const { return symbols.empty(); }
};

// Smallest and largest index a stream can carry (16-bit escapes; +32768 is
// the negation of -32768).
constexpr int32_t kMinCodableIndex = -32768;
constexpr int32_t kMaxCodableIndex = 32768;

// Longest runs the 8-bit and 16-bit run escapes carry.
constexpr int64_t kMaxRun8 = 255;
constexpr int64_t kMaxRun16 = 65535;

[[noreturn]] void refuseIndex(int32_t v);

// The symbol (and raw bits) that codes the nonzero index v: a direct value
// symbol where one exists, else the shortest escape. Throws
// InvalidArgumentException outside kMinCodableIndex..kMaxCodableIndex.
inline CodedSymbol valueSymbol(int32_t v) {
    CodedSymbol s;
    if (v >= format::kMinDirectValue && v <= format::kMaxDirectValue) {
        s.symbol = uint8_t(v + format::kDirectValueBias);
    } else if (v > 0 && v <= 255) {
        s.symbol = uint8_t(format::kSymPositive8);
        s.raw = uint16_t(v);
    } else if (v < 0 && v >= -255) {
        s.symbol = uint8_t(format::kSymNegative8);
        s.raw = uint16_t(-v);
    } else if (v >= kMinCodableIndex && v < kMaxCodableIndex) {
        s.symbol = uint8_t(format::kSymSigned16);
        s.raw = uint16_t(int16_t(v));
    } else if (v == kMaxCodableIndex) {
        s.symbol = uint8_t(format::kSymNegSigned16);
        s.raw = 0x8000;  // -(-32768)
    } else {
        refuseIndex(v);
    }
    return s;
}

// The symbols that code a run of `run` zeros, in stream order: one direct or
// 8-bit run when it fits, else 16-bit runs of the longest length first. Calls
// emit(const CodedSymbol&) for each; nothing for run <= 0.
template <typename Emit>
inline void forEachRunSymbol(int64_t run, Emit&& emit) {
    while (run > 0) {
        CodedSymbol s;
        int64_t take;
        if (run <= format::kMaxDirectRun) {
            s.symbol = uint8_t(run);
            take = run;
        } else if (run <= kMaxRun8) {
            s.symbol = uint8_t(format::kSymRun8);
            s.raw = uint16_t(run);
            take = run;
        } else {
            take = std::min(run, kMaxRun16);
            s.symbol = uint8_t(format::kSymRun16);
            s.raw = uint16_t(take);
        }
        emit(s);
        run -= take;
    }
}

// Symbol pass over `height` rows of `width` indices, rows `stride` values
// apart. Zero runs cross rows; the last run reaches the end of the code block
// so that a decoder finds every coefficient. Adds each symbol to `frequencies`
// (one table can then be built from the statistics of all code blocks of a
// band). Throws InvalidArgumentException for an index outside
// kMinCodableIndex..kMaxCodableIndex.
CodeBlockSymbols codeBlockSymbols(const int32_t* indices, ptrdiff_t stride, int32_t width,
                                  int32_t height, SymbolFrequencies& frequencies);

// Emit pass: appends 0xFF 0xA3 and the coded symbols to `out`, a 0x00 after
// every 0xFF data byte and the last byte padded with 1 bits. Throws
// InvalidArgumentException when the table has no code for a symbol.
//
// The decoder reads one byte (two after a 0xFF) past the data, so whatever is
// written behind a stream must follow directly in the file: another stream,
// a band header or the metadata block, never the end of the file.
void emitCodeBlock(const CodeBlockSymbols& symbols, const HuffmanTable& table,
                   std::vector<uint8_t>& out);

// Both passes for one code block with a table built from its own statistics;
// convenient for tests and single code blocks.
std::vector<uint8_t> encodeCodeBlock(const int32_t* indices, ptrdiff_t stride, int32_t width,
                                     int32_t height, HuffmanTable* tableOut = nullptr);

}  // namespace Vantor
