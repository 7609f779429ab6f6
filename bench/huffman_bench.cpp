// Code-block decoding: symbols and coefficients per second and MB/s of coded
// input, for the bit-serial reader, the table reader and the table reader
// with its pair and skipping tables; the cost of building those tables.
#include <benchmark/benchmark.h>

#include <random>
#include <sstream>

#include "decoder/huffman_decoder.h"
#include "encoder/code_block_writer.h"

namespace {

using namespace Vantor;

struct CodedBlock {
    std::string bytes;
    HuffmanTable table;
    int64_t symbols = 0;
};

// A 256 x 256 code block whose nonzero share is `percent`, with the value mix
// of a wavelet band: mostly small magnitudes, a few large ones.
CodedBlock makeBlock(int percent) {
    constexpr int32_t kSide = 256;
    std::mt19937 g(uint32_t(percent) * 7919u);
    std::vector<int32_t> v(size_t(kSide) * kSide, 0);
    std::geometric_distribution<int32_t> magnitude(0.45);
    for (int32_t& x : v)
        if (int(g() % 1000) < percent * 10) {
            int32_t m = 1 + magnitude(g);
            if (g() % 200 == 0) m += 300;
            x = (g() & 1) ? m : -m;
        }
    CodedBlock b;
    SymbolFrequencies freq{};
    const CodeBlockSymbols symbols = codeBlockSymbols(v.data(), kSide, kSide, kSide, freq);
    b.table = buildHuffmanTable(freq);
    std::vector<uint8_t> out;
    emitCodeBlock(symbols, b.table, out);
    out.insert(out.end(), {0xFF, 0xD1, 0x00, 0x01});
    b.bytes.assign(out.begin(), out.end());
    b.symbols = int64_t(symbols.symbols.size());
    return b;
}

// Reader variants: 0 bit-serial, 1 table, 2 table with the pair and
// skipping tables.
const char* readerName(int64_t reader) {
    return reader == 0 ? "bit-serial" : reader == 1 ? "table" : "table+pairs+skip";
}

HuffmanDecoder decoderFor(const CodedBlock& block, int64_t reader) {
    HuffmanDecoder dec(block.table.counts, block.table.values);
    if (reader == 2) {
        dec.preparePairs();
        dec.prepareSkipping();
    }
    return dec;
}

void BM_CodeBlockDecode(benchmark::State& state) {
    const CodedBlock block = makeBlock(int(state.range(0)));
    const DecodePath path = state.range(1) ? DecodePath::table : DecodePath::bitSerial;
    const HuffmanDecoder dec = decoderFor(block, state.range(1));
    const Region cb{0, 255, 0, 255};
    std::vector<int32_t> out(256 * 256);
    std::istringstream in(block.bytes);
    for (auto _ : state) {
        in.clear();
        in.seekg(0);
        std::fill(out.begin(), out.end(), 0);
        benchmark::DoNotOptimize(dec.decompress(in, "bench.orx", out.data(), cb, cb, nullptr, path));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 256 * 256);
    state.SetBytesProcessed(state.iterations() * int64_t(block.bytes.size()));
    state.counters["symbols/s"] = benchmark::Counter(double(block.symbols) * double(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    state.counters["bits/coef"] = double(block.bytes.size() * 8) / (256.0 * 256.0);
    state.SetLabel(readerName(state.range(1)));
}
// Args: percent of nonzero coefficients, reader.
BENCHMARK(BM_CodeBlockDecode)
    ->ArgsProduct({{2, 10, 30, 70}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

// The last six columns of the code block, as a region's filter margin takes
// them: every coefficient before them in each row is decoded and dropped.
void BM_CodeBlockMargin(benchmark::State& state) {
    const CodedBlock block = makeBlock(int(state.range(0)));
    const HuffmanDecoder dec = decoderFor(block, state.range(1));
    const Region cb{0, 255, 0, 255};
    const Region margin{250, 255, 0, 255};
    std::vector<int32_t> out(6 * 256);
    std::istringstream in(block.bytes);
    for (auto _ : state) {
        in.clear();
        in.seekg(0);
        std::fill(out.begin(), out.end(), 0);
        benchmark::DoNotOptimize(
            dec.decompress(in, "bench.orx", out.data(), cb, margin, nullptr, DecodePath::table));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 256 * 256);
    state.SetLabel(readerName(state.range(1)));
}
BENCHMARK(BM_CodeBlockMargin)->ArgsProduct({{10, 30}, {1, 2}})->Unit(benchmark::kMicrosecond);

// The 256-row code block decoded in two strips of 128 rows with a resume in
// between, as the loader does.
void BM_CodeBlockResume(benchmark::State& state) {
    const CodedBlock block = makeBlock(int(state.range(0)));
    const DecodePath path = state.range(1) ? DecodePath::table : DecodePath::bitSerial;
    const HuffmanDecoder dec = decoderFor(block, state.range(1));
    const Region cb{0, 255, 0, 255};
    std::vector<int32_t> out(256 * 128);
    std::istringstream in(block.bytes);
    for (auto _ : state) {
        in.clear();
        in.seekg(0);
        std::fill(out.begin(), out.end(), 0);
        auto top = dec.decompress(in, "bench.orx", out.data(), cb, {0, 255, 0, 127}, nullptr, path);
        std::fill(out.begin(), out.end(), 0);
        benchmark::DoNotOptimize(
            dec.decompress(in, "bench.orx", out.data(), cb, {0, 255, 128, 255}, top.get(), path));
    }
    state.SetItemsProcessed(state.iterations() * 256 * 256);
    state.SetBytesProcessed(state.iterations() * int64_t(block.bytes.size()));
    state.SetLabel(readerName(state.range(1)));
}
BENCHMARK(BM_CodeBlockResume)->ArgsProduct({{10}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

// Two whole 256 x 256 code blocks of different densities and tables, one
// after the other in one stream, decoded one at a time (0) or through the
// paired loop (1).
void BM_CodeBlockPair(benchmark::State& state) {
    const CodedBlock first = makeBlock(int(state.range(0)));
    const CodedBlock second = makeBlock(int(state.range(0)) + 5);
    HuffmanDecoder decFirst = decoderFor(first, 2);
    HuffmanDecoder decSecond = decoderFor(second, 2);
    const Region cb{0, 255, 0, 255};
    std::vector<int32_t> outFirst(256 * 256), outSecond(256 * 256);
    std::istringstream in(first.bytes + second.bytes);
    const int64_t secondStart = int64_t(first.bytes.size());
    for (auto _ : state) {
        std::fill(outFirst.begin(), outFirst.end(), 0);
        std::fill(outSecond.begin(), outSecond.end(), 0);
        if (state.range(1) == 0) {
            in.clear();
            in.seekg(0);
            benchmark::DoNotOptimize(decFirst.decompress(in, "bench.orx", outFirst.data(), cb, cb, nullptr));
            in.clear();
            in.seekg(secondStart);
            benchmark::DoNotOptimize(decSecond.decompress(in, "bench.orx", outSecond.data(), cb, cb, nullptr));
        } else {
            PairedDecode a{&decFirst, outFirst.data(), cb, cb, nullptr, 0, nullptr, nullptr, nullptr};
            PairedDecode b{&decSecond, outSecond.data(), cb, cb, nullptr, secondStart, nullptr, nullptr, nullptr};
            HuffmanDecoder::decompressPair(in, "bench.orx", a, b, "seek failed");
            benchmark::DoNotOptimize(a.state);
            benchmark::DoNotOptimize(b.state);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * 256 * 256);
    state.SetBytesProcessed(state.iterations() * int64_t(first.bytes.size() + second.bytes.size()));
    state.SetLabel(state.range(1) ? "paired" : "one at a time");
}
// Args: percent of nonzero coefficients of the first (the second has 5 more), paired.
BENCHMARK(BM_CodeBlockPair)->ArgsProduct({{5, 30, 65}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_HuffmanDecoderBuild(benchmark::State& state) {
    const CodedBlock block = makeBlock(30);
    for (auto _ : state) {
        HuffmanDecoder dec(block.table.counts, block.table.values);
        benchmark::DoNotOptimize(&dec);
    }
}
BENCHMARK(BM_HuffmanDecoderBuild);

// The extra tables a decoder builds when it serves regions (skipping) or
// decodes many coefficients (pairs).
void BM_HuffmanDecoderTables(benchmark::State& state) {
    const CodedBlock block = makeBlock(30);
    for (auto _ : state) {
        HuffmanDecoder dec(block.table.counts, block.table.values);
        if (state.range(0) == 0)
            dec.prepareSkipping();
        else
            dec.preparePairs();
        benchmark::DoNotOptimize(&dec);
    }
    state.SetLabel(state.range(0) == 0 ? "skipping" : "pairs");
}
BENCHMARK(BM_HuffmanDecoderTables)->Arg(0)->Arg(1);

}  // namespace
