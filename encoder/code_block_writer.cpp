// Symbol and emit passes of the code-block writer.
#include "encoder/code_block_writer.h"

#include <algorithm>
#include <string>

#include "buffer/exception.h"
#include "decoder/format_constants.h"

namespace Vantor {

namespace {

// Appends and counts in one step, so the frequencies match the symbols. A run of 0 adds nothing,
// which lets callers skip the test. A run of 70000 becomes two 16-bit runs, 65535 and 4465.
void addRun(int64_t run, std::vector<CodedSymbol>& out, SymbolFrequencies& freq) {
    forEachRunSymbol(run, [&](const CodedSymbol& s) {
        out.push_back(s);
        ++freq[s.symbol];
    });
}

// Collects bits most significant first and stuffs a 0x00 after every 0xFF.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
    void put(uint32_t bits, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc_ = uint8_t((acc_ << 1) | ((bits >> i) & 1));
            if (++filled_ == 8) flushByte();
        }
    }
    // Fills the last byte with 1 bits: with 5 bits pending it puts (1 << 3) - 1 = 7 in 3 bits. On
    // a byte boundary, or when nothing was put, it adds nothing. A padded byte that comes out as
    // 0xFF is stuffed like the others.
    void finish() {
        if (filled_ > 0) put((1u << (8 - filled_)) - 1, 8 - filled_);
    }

private:
    void flushByte() {
        out_.push_back(acc_);
        if (acc_ == format::kMarker) out_.push_back(0x00);
        acc_ = 0;
        filled_ = 0;
    }
    std::vector<uint8_t>& out_;
    uint8_t acc_ = 0;
    int filled_ = 0;
};

}  // namespace

void refuseIndex(int32_t v) {
    throw InvalidArgumentException("quantisation index " + std::to_string(v) +
                                   " cannot be coded: indices must lie in -32768..32768");
}

CodeBlockSymbols codeBlockSymbols(const int32_t* indices, ptrdiff_t stride, int32_t width,
                                  int32_t height, SymbolFrequencies& frequencies) {
    if (width <= 0 || height <= 0)
        throw InvalidArgumentException("codeBlockSymbols: empty code block");
    CodeBlockSymbols result;
    // Count into a local table so that a refused index leaves `frequencies` unchanged.
    SymbolFrequencies freq{};
    // Not reset at the end of a row, so one run can span several rows.
    int64_t run = 0;
    bool anyValue = false;
    for (int32_t y = 0; y < height; ++y) {
        const int32_t* row = indices + ptrdiff_t(y) * stride;
        for (int32_t x = 0; x < width; ++x) {
            const int32_t v = row[x];
            if (v == 0) {
                ++run;
                continue;
            }
            // The zeros before a value go out first: 0 0 5 0 gives a run of 2, the value 5 and,
            // after the loops, a run of 1.
            addRun(run, result.symbols, freq);
            run = 0;
            CodedSymbol s = valueSymbol(v);
            result.symbols.push_back(s);
            ++freq[s.symbol];
            anyValue = true;
        }
    }
    // The pending run is dropped and `frequencies` stays as it was, since an all-zero code block
    // needs no Huffman codes.
    if (!anyValue) return CodeBlockSymbols{};
    addRun(run, result.symbols, freq);
    for (size_t i = 0; i < freq.size(); ++i) frequencies[i] += freq[i];
    return result;
}

void emitCodeBlock(const CodeBlockSymbols& symbols, const HuffmanTable& table,
                   std::vector<uint8_t>& out) {
    // Checked for all symbols before the marker is appended, so a throw leaves `out` unchanged.
    for (const CodedSymbol& s : symbols.symbols)
        if (!table.contains(s.symbol))
            throw InvalidArgumentException("emitCodeBlock: the Huffman table has no code for symbol " +
                                           std::to_string(s.symbol));
    out.push_back(format::kMarker);
    out.push_back(format::kCodeBlockMarker);
    BitWriter w(out);
    for (const CodedSymbol& s : symbols.symbols) {
        // The Huffman code comes first, then the raw bits whose number the symbol itself
        // determines.
        w.put(table.codes[s.symbol], table.lengths[s.symbol]);
        if (int n = rawBitCount(s.symbol)) w.put(s.raw, n);
    }
    w.finish();
}

std::vector<uint8_t> encodeCodeBlock(const int32_t* indices, ptrdiff_t stride, int32_t width,
                                     int32_t height, HuffmanTable* tableOut) {
    SymbolFrequencies freq{};
    CodeBlockSymbols symbols = codeBlockSymbols(indices, stride, width, height, freq);
    HuffmanTable table = buildHuffmanTable(freq);
    std::vector<uint8_t> out;
    emitCodeBlock(symbols, table, out);
    // Moved out only now, because emitCodeBlock still needed the table.
    if (tableOut) *tableOut = std::move(table);
    return out;
}

}  // namespace Vantor
