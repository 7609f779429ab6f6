// The inverse wavelet synthesis: output samples per second for one 128-row
// strip of the shapes the decoder merges (a wide image by number of levels,
// the bench images' strips, a region of the mosaic), per kernel set, and
// merge_1d alone.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "decoder/subband.h"
#include "decoder/synthesis.h"

namespace {

using namespace Vantor;

// A tree for rows y0 ... y0 + 127, columns x0 ... x1 of a width x height image
// with `bands` bands and `levels` levels at scale 0, its leaves filled with
// random coefficients (details smaller than the low-pass band, as in files).
// With `zeroTiles` > 0 that fraction of the 16 x 16 tiles of every detail
// band holds only zeros, as smooth areas of compressed files do.
std::unique_ptr<Subband> filledStrip(int32_t width, int32_t height, int32_t bands, int32_t levels,
                                     int32_t x0, int32_t x1, int32_t y0, double zeroTiles = 0) {
    auto root =
        Subband::build_tree(width, height, bands, levels, Rectangle(x0, y0, x1, y0 + 127), 0);
    std::mt19937 g(1);
    std::uniform_real_distribution<float> d(-50.0f, 50.0f);
    std::bernoulli_distribution zeroTile(zeroTiles);
    for (Subband* leaf = root->first_leaf(); leaf; leaf = leaf->next_leaf()) {
        leaf->allocate();
        const bool detail = leaf->number != 0;
        const float scale = detail ? 0.1f : 1.0f;
        for (int32_t b = 0; b < bands; ++b) {
            const int32_t tilesX = (leaf->width + 15) / 16;
            std::vector<char> zero(size_t(tilesX) * size_t((leaf->height + 15) / 16));
            for (auto& z : zero) z = detail && zeroTile(g);
            for (int32_t y = 0; y < leaf->height; ++y)
                for (int32_t x = 0; x < leaf->width; ++x)
                    leaf->at(x, y, b) = zero[size_t(y / 16) * size_t(tilesX) + size_t(x / 16)]
                                            ? 0.0f
                                            : d(g) * scale;
        }
    }
    return root;
}

// Synthesises copies of one filled tree; only the synthesis is timed.
void runStrip(benchmark::State& state, const Subband& proto, int64_t outputSamples) {
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Subband> tree = Subband::intersect(&proto, &proto, nullptr);
        state.ResumeTiming();
        synthesize(tree.get(), InterruptFunction(), PlaneLayout::oneBlock);
        benchmark::DoNotOptimize(tree->band(0));
    }
    state.SetItemsProcessed(state.iterations() * outputSamples);
}

// A 4096-pixel-wide, one-band image, by number of levels merged.
void BM_SynthesizeStrip(benchmark::State& state) {
    const int32_t levels = int32_t(state.range(0));
    const auto proto = filledStrip(4096, 4096, 1, levels, 0, 4095, 1024);
    runStrip(state, *proto, 4096 * 128);
    state.SetLabel("output samples, " + std::to_string(levels) + " levels");
}
BENCHMARK(BM_SynthesizeStrip)->DenseRange(1, 6)->Unit(benchmark::kMillisecond);

// The strips of the decoder's bench inputs: flower (2268 wide, three bands,
// five levels), a full-width strip of the 16384-wide mosaic, and the 1024
// columns of the mosaic region, all at full resolution; argument 1 selects
// the kernel set (0 scalar, 1 SSE2, 2 AVX), argument 2 the percentage of
// detail tiles that are zero (the bench files have about 80 % zero vectors
// in their finest details).
void BM_SynthesizeShape(benchmark::State& state) {
    struct Shape {
        const char* name;
        int32_t width, height, x0, x1;
    };
    static const Shape shapes[] = {{"flower", 2268, 1512, 0, 2267},
                                   {"mosaic strip", 16384, 16384, 0, 16383},
                                   {"mosaic region", 16384, 16384, 7680, 8703}};
    const Shape& s = shapes[state.range(0)];
    const SynthesisKernels set = state.range(1) == 0   ? SynthesisKernels::scalar
                                 : state.range(1) == 1 ? SynthesisKernels::sse2
                                                       : SynthesisKernels::avx;
    if (!selectSynthesisKernels(set)) {
        state.SkipWithError("kernel set not available");
        return;
    }
    const auto proto =
        filledStrip(s.width, s.height, 3, 5, s.x0, s.x1, 640, double(state.range(2)) / 100);
    runStrip(state, *proto, int64_t(s.x1 - s.x0 + 1) * 128 * 3);
    selectSynthesisKernels(SynthesisKernels::best);
    static const char* const sets[] = {"scalar", "sse2", "avx"};
    state.SetLabel(std::string(s.name) + ", " + sets[state.range(1)] + ", " +
                   std::to_string(state.range(2)) + " % zero tiles");
}
BENCHMARK(BM_SynthesizeShape)
    ->ArgsProduct({{0, 1, 2}, {2}, {0, 75}})
    ->Args({0, 0, 75})
    ->Args({0, 1, 75})
    ->Unit(benchmark::kMillisecond);

void BM_Merge1d(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    std::mt19937 g(2);
    std::uniform_real_distribution<float> d(-50.0f, 50.0f);
    std::vector<float> low((size_t(n) + 1) / 2), high(size_t(n) / 2), out(static_cast<size_t>(n));
    for (float& v : low) v = d(g);
    for (float& v : high) v = d(g);
    for (auto _ : state) {
        merge_1d(out.data(), 0, n - 1, low.data(), high.data(), 1, int32_t(low.size()),
                 int32_t(high.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Merge1d)->Arg(4096);

}  // namespace
