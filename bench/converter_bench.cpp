// The display converters: pixels per second from the decoder's float planes
// into 8-bit blue-green-red or grey rows.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "color/pixel_converters.h"
#include "color/raster_transformer.h"

namespace {

using namespace Vantor;

// sourceWindow: a window over the source range (kRangeNotSet: none), which
// takes the general mapping instead of the plain 8-bit one.
template <typename Op>
void convertRows(benchmark::State& state, int32_t sourceSpace, int32_t destinationSpace,
                 float sourceWindow = kRangeNotSet) {
    // Sixteen rows of 4096 pixels make 65536 pixels for each transform() call, whatever the number
    // of bands.
    constexpr int32_t kWidth = 4096, kRows = 16;
    const int32_t bands = bandCountOf(sourceSpace);
    // The fixed seed gives benchmarks with the same number of source bands identical input, so
    // their figures can be compared.
    std::mt19937 g(3);
    // The draw runs past both ends of the 8-bit range, so the planes also hold values such as -5
    // or 270 that a uint8_t cannot represent.
    std::uniform_real_distribution<float> d(-20.0f, 280.0f);
    std::vector<float> planes(size_t(kWidth) * kRows * size_t(bands));
    for (float& v : planes) v = d(g);
    ImageBufferInfo src(Layout::BSQ, sourceSpace, bands, SampleType::Float32);
    std::vector<int32_t> offsets;
    // Plane offsets count samples, not bytes: three bands start at 0, 65536 and 131072.
    for (int32_t b = 0; b < bands; ++b) offsets.push_back(b * kWidth * kRows);
    src.setBandMap(offsets.data());
    ImageBufferInfo dst(Layout::BIP, destinationSpace, bandCountOf(destinationSpace),
                        SampleType::Uint8);
    if (dst.numBands() == 3) {
        // Band 0 lands in the third byte of a pixel and band 2 in the first; grey output keeps its
        // default map.
        const int32_t bgr[3] = {2, 1, 0};
        dst.setBandMap(bgr);
    }
    std::vector<uint8_t> out(size_t(kWidth) * kRows * size_t(dst.samplesPerPixel()));
    ColorSpaceTransformer<Op> t;
    // Row strides are in bytes, unlike the offsets above: 16384 for a float plane, 12288 for a
    // three-band output row.
    t.setSource(planes.data(), kWidth, kRows, kWidth * 4, src);
    t.setDestination(out.data(), kWidth, kRows, kWidth * dst.samplesPerPixel(), dst);
    t.setSourceWindow(sourceWindow);
    for (auto _ : state) {
        t.transform();
        benchmark::DoNotOptimize(out.data());
    }
    // Items are pixels, so grey and colour runs report the same unit although they touch different
    // numbers of samples.
    state.SetItemsProcessed(state.iterations() * kWidth * kRows);
}

void BM_YiqToBgr(benchmark::State& state) {
    convertRows<YIQtoRGBPixelTransformer<uint8_t, float>>(state, ColorSpace::YIQ, ColorSpace::RGB);
}
BENCHMARK(BM_YiqToBgr);

void BM_YiqToBgrWindowed(benchmark::State& state) {
    // Differs from BM_YiqToBgr only in the window, so the gap between the two is the cost of the
    // general mapping.
    convertRows<YIQtoRGBPixelTransformer<uint8_t, float>>(state, ColorSpace::YIQ, ColorSpace::RGB,
                                                          200.0f);
}
BENCHMARK(BM_YiqToBgrWindowed);

void BM_GreyToGrey(benchmark::State& state) {
    convertRows<PixelCopier<uint8_t, float>>(state, ColorSpace::Grayscale, ColorSpace::Grayscale);
}
BENCHMARK(BM_GreyToGrey);

void BM_GreyToBgr(benchmark::State& state) {
    convertRows<GrayscaleToRGBPixelTransformer<uint8_t, float>>(state, ColorSpace::Grayscale,
                                                                ColorSpace::RGB);
}
BENCHMARK(BM_GreyToBgr);

}  // namespace
