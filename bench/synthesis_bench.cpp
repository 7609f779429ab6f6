// The inverse wavelet synthesis: output samples per second for one strip of a
// wide image, per number of levels merged, and merge_1d alone.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "decoder/subband.h"
#include "decoder/synthesis.h"

namespace {

using namespace Vantor;

// One 128-row strip of a 4096-pixel-wide, one-band image with `levels`
// levels, its leaves filled with random coefficients.
std::unique_ptr<Subband> filledStrip(int32_t levels, std::mt19937& g) {
    auto root = Subband::build_tree(4096, 4096, 1, levels, Rectangle(0, 1024, 4095, 1151), 0);
    std::uniform_real_distribution<float> d(-50.0f, 50.0f);
    for (Subband* leaf = root->first_leaf(); leaf; leaf = leaf->next_leaf()) {
        leaf->allocate();
        for (int32_t y = 0; y < leaf->height; ++y)
            for (int32_t x = 0; x < leaf->width; ++x) leaf->at(x, y) = d(g);
    }
    return root;
}

void BM_SynthesizeStrip(benchmark::State& state) {
    const int32_t levels = int32_t(state.range(0));
    std::mt19937 g(1);
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Subband> root = filledStrip(levels, g);
        state.ResumeTiming();
        synthesize(root.get(), InterruptFunction(), PlaneLayout::oneBlock);
        benchmark::DoNotOptimize(root->band(0));
    }
    state.SetItemsProcessed(state.iterations() * 4096 * 128);
    state.SetLabel("output samples, " + std::to_string(levels) + " levels");
}
BENCHMARK(BM_SynthesizeStrip)->DenseRange(1, 6)->Unit(benchmark::kMillisecond);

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
