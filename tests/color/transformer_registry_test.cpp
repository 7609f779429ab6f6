// Registry keys and fallbacks, the raster driver's limits and tables, and pixel
// conversion through the registry.
#include "color/transformer_registry.h"

#include <gtest/gtest.h>

#include <vector>

#include "buffer/pixel.h"

using namespace Vantor;

namespace {

// Float samples carry 8 significant bits, as the decoder's output does.
ImageBufferInfo describe(int32_t cs, int32_t type) {
    // The band count follows from the colour space, so a test names a raster by space and sample
    // type alone. An indexed raster has to lower it to one afterwards.
    ImageBufferInfo info(Layout::BIP, cs, bandCountOf(cs), type);
    info.setBitsPerSample(8);
    return info;
}

// True when the transformer runs exactly this pixel operation. The template arguments name the
// destination sample type first and the source type second, so <uint8_t, float> and <uint8_t,
// uint8_t> count as different answers. A null transformer gives false, because dynamic_cast of a
// null pointer yields null.
template <typename Op>
bool uses(const std::unique_ptr<ImageTransformer>& t) {
    return dynamic_cast<const ColorSpaceTransformer<Op>*>(t.get()) != nullptr;
}

// Runs the callable and returns the text of the Vantor exception it ends in. Other exception types
// pass through to the test framework.
template <typename F>
std::string thrownMessage(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return messageOf(e);
    }
    // A marker instead of an empty string, so that a failed comparison shows that no exception
    // came.
    return "(nothing thrown)";
}

// Counts its calls and makes nothing, to see which factory a lookup reached.
struct CountingFactory : ColorSpaceTransformerFactory {
    // Not owned: the counter must outlive every lookup that can still reach this factory.
    int* calls;
    explicit CountingFactory(int* c) : calls(c) {}
    int32_t destinationColorSpace() const override { return ColorSpace::RGB; }
    int32_t sourceColorSpace() const override { return ColorSpace::YIQ; }
    std::unique_ptr<ImageTransformer> createTransformer(const ImageBufferInfo&,
                                                        const ImageBufferInfo&) override {
        ++*calls;
        return nullptr;
    }
};

}  // namespace

TEST(TransformerRegistry, KeysAndStandardFactories) {
    // The numbers stand in the key in argument order, and a negative one keeps its sign.
    EXPECT_EQ(transformerKey(2, 0), "2.to.0");
    EXPECT_EQ(transformerKey(-1, 50001), "-1.to.50001");
    const auto u8 = SampleType::Uint8;
    const auto f32 = SampleType::Float32;
    // Arguments read from source to destination here, while lookupTransformer takes the
    // destination first.
    auto lookup = [](int32_t from, int32_t type, int32_t to, int32_t dstType = SampleType::Uint8) {
        return lookupTransformer(describe(to, dstType), describe(from, type));
    };
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_TRUE((uses<CMYKtoRGBPixelTransformer<uint8_t, float>>(lookup(2, f32, 0))));
    EXPECT_TRUE((uses<CMYKtoRGBPixelTransformer<uint8_t, uint8_t>>(lookup(2, u8, 0))));
    // The pair 2 to 0 is registered, yet a source that is neither uint8 nor float gets null rather
    // than a converting fallback.
    EXPECT_EQ(lookup(2, SampleType::Uint16, 0), nullptr);
    EXPECT_EQ(lookup(2, SampleType::Float64, 0), nullptr);
    EXPECT_EQ(lookup(2, SampleType::Int32, 0), nullptr);
    EXPECT_TRUE((uses<CMYKtoRGBKPixelTransformer<uint8_t, float>>(lookup(2, f32, 4))));
    EXPECT_TRUE((uses<RGBtoCMYKPixelTransformer<uint8_t, uint8_t>>(lookup(0, u8, 2))));
    EXPECT_TRUE((uses<RGBtoGrayscalePixelTransformer<uint8_t, float>>(lookup(0, f32, 3))));
    EXPECT_TRUE((uses<YIQtoRGBPixelTransformer<uint8_t, float>>(lookup(10, f32, 0))));
    EXPECT_TRUE((uses<RGBtoYIQPixelTransformer<uint8_t, uint8_t>>(lookup(0, u8, 10))));
    EXPECT_TRUE((uses<CMYKtoYIQKPixelTransformer<uint8_t, float>>(lookup(2, f32, 11))));
    EXPECT_TRUE((uses<YIQKtoCMYKPixelTransformer<uint8_t, float>>(lookup(11, f32, 2))));
    EXPECT_TRUE((uses<YIQKtoRGBPixelTransformer<uint8_t, float>>(lookup(11, f32, 0))));
    EXPECT_TRUE((uses<GrayscaleToRGBPixelTransformer<uint8_t, float>>(lookup(3, f32, 0))));
}

TEST(TransformerRegistry, IdentityFallbackAndNullCases) {
    auto lookup = [](int32_t from, int32_t to, int32_t dstType = SampleType::Uint8) {
        return lookupTransformer(describe(to, dstType), describe(from, SampleType::Float32));
    };
    using Copier = PixelCopier<uint8_t, float>;
    // Equal spaces copy even for the unregistered number 3000. Spaces 10 and 11 also copy into
    // grey (3), which takes over their first sample. Only the first pair spells out its type, and
    // the list's element type is deduced from it.
    for (auto [from, to] : {std::pair{0, 0}, {3, 3}, {10, 3}, {11, 3}, {3000, 3000}, {10, 10}})
        EXPECT_TRUE((uses<Copier>(lookup(from, to)))) << from << " to " << to;
    // Differing spaces with no factory of their own give null; the copier does not step in for
    // them.
    for (auto [from, to] : {std::pair{0, 11}, {3000, 0}, {4, 0}, {2, 3}, {0, 3000}})
        EXPECT_EQ(lookup(from, to), nullptr) << from << " to " << to;
    // A 16-bit destination has no transformer, whatever the colour spaces.
    for (auto [from, to] : {std::pair{0, 0}, {10, 0}, {2, 0}, {3, 3}})
        EXPECT_EQ(lookup(from, to, SampleType::Uint16), nullptr) << from << " to " << to;
}

TEST(TransformerRegistry, SecondRegistrationReplacesTheFirst) {
    int calls = 0;
    // The table is shared by the whole process, so this replaces the standard YIQ to RGB factory
    // for other tests too until it is registered again.
    registerFactory(std::make_unique<CountingFactory>(&calls));
    const ImageBufferInfo rgb = describe(0, SampleType::Uint8);
    const ImageBufferInfo yiq = describe(10, SampleType::Float32);
    // The stored factory decides alone, null included: no identity fallback.
    EXPECT_EQ(lookupTransformer(rgb, yiq), nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(findTransformer(rgb, yiq), nullptr);  // the buffer hook sees the same table
    EXPECT_EQ(calls, 2);
    // Puts the standard factory back, so no later lookup reaches the one that points at the local
    // counter. The count staying at 2 below confirms this.
    registerStandardTransformers();
    EXPECT_TRUE((uses<YIQtoRGBPixelTransformer<uint8_t, float>>(lookupTransformer(rgb, yiq))));
    EXPECT_EQ(calls, 2);

    // Without an identity factory even equal colour spaces find nothing; registering the standard
    // set restores it.
    setIdentityFactory(nullptr);
    EXPECT_EQ(lookupTransformer(rgb, rgb), nullptr);
    registerStandardTransformers();
    EXPECT_NE(lookupTransformer(rgb, rgb), nullptr);
}

TEST(RasterTransformer, ConvertsOnlyTheOverlapOfBothRasters) {
    // Source 4 x 100 grey floats, destination 3 x 60 inside a larger block whose
    // remainder must stay untouched.
    std::vector<float> src(4 * 100);
    // Values stay below 200, so each fits a byte exactly after conversion.
    for (size_t i = 0; i < src.size(); ++i) src[i] = float(i % 200);
    const int32_t dstRow = 8;
    // One row more than the 60 described, and five spare bytes in each row, to catch writes past
    // either edge.
    std::vector<uint8_t> dst(size_t(dstRow) * 61, 0xEE);
    auto t = lookupTransformer(describe(3, SampleType::Uint8), describe(3, SampleType::Float32));
    ASSERT_NE(t, nullptr);
    // The row step is in bytes: 4 floats of 4 bytes make 16.
    t->setSource(src.data(), 4, 100, 16, describe(3, SampleType::Float32));
    t->setDestination(dst.data(), 3, 60, dstRow, describe(3, SampleType::Uint8));
    t->transform();
    for (int r = 0; r < 61; ++r)
        for (int c = 0; c < dstRow; ++c) {
            // For r = 59 and c = 2 the source index is 238, which holds 38, expected at
            // destination byte 474. Column 3 exists in the source only and must not be written.
            const uint8_t want = (r < 60 && c < 3) ? uint8_t(src[size_t(r) * 4 + c]) : 0xEE;
            ASSERT_EQ(dst[size_t(r) * dstRow + c], want) << r << "," << c;
        }
}

TEST(RasterTransformer, MissingDataAndIncompatibleTables) {
    const ImageBufferInfo grey8 = describe(3, SampleType::Uint8);
    const ImageBufferInfo greyF = describe(3, SampleType::Float32);
    float in = 1;
    uint8_t out = 0;
    auto t = lookupTransformer(grey8, greyF);
    t->setSource(&in, 1, 1, 4, greyF);
    // No destination has been set yet; the second throw below has a destination but a null source.
    EXPECT_THROW(t->transform(), NullPointerException);
    t->setDestination(&out, 1, 1, 1, grey8);
    t->setSource(nullptr, 1, 1, 4, greyF);
    EXPECT_THROW(t->transform(), NullPointerException);

    t->setSource(&in, 1, 1, 4, greyF);
    const uint8_t greys[] = {0, 255};
    // The table agrees with the raster in colour space and band count; the raster's samples,
    // however, are floats.
    t->setSourceClut(Clut(3, 1, 2, SampleType::Uint8, greys));
    EXPECT_EQ(thrownMessage([&] { t->transform(); }),
              "Invalid argument passed to function: Source raster type incompatible with lookup "
              "table");
    EXPECT_EQ(out, 0);  // nothing written when a check fails

    // A fresh transformer, since the first still holds its source table and would be refused for
    // that.
    auto d = lookupTransformer(grey8, greyF);
    d->setSource(&in, 1, 1, 4, greyF);
    d->setDestination(&out, 1, 1, 1, grey8);
    d->setDestinationClut(Clut(0, 3, 2, SampleType::Uint8));  // RGB table, grey raster
    EXPECT_EQ(thrownMessage([&] { d->transform(); }),
              "Invalid argument passed to function: Destination raster type incompatible with "
              "lookup table");
}

TEST(RasterTransformer, IndexedSourceAndDestination) {
    // An indexed source: each index reads its palette entry; an index past the table
    // reads zeros.
    const uint8_t palette[] = {10, 20, 30, 200, 150, 100};
    Clut table(ColorSpace::RGB, 3, 2, SampleType::Uint8, palette);
    ImageBufferInfo indexInfo = describe(ColorSpace::RGB, SampleType::Uint8);
    // One sample per pixel, the index, while the colour space stays that of the palette's entries.
    indexInfo.setSamplesPerPixel(1);
    const uint8_t indices[] = {1, 0, 7};
    std::vector<uint8_t> rgb(9, 0xEE);
    const ImageBufferInfo rgb8 = describe(ColorSpace::RGB, SampleType::Uint8);
    auto t = lookupTransformer(rgb8, indexInfo);
    ASSERT_NE(t, nullptr);
    t->setSourceClut(table);
    t->setSource(indices, 3, 1, 3, indexInfo);
    t->setDestination(rgb.data(), 3, 1, 9, rgb8);
    t->transform();
    // Index 1 gives the second entry, 0 the first, and 7 lies past the two entries.
    EXPECT_EQ(rgb, (std::vector<uint8_t>{200, 150, 100, 10, 20, 30, 0, 0, 0}));

    // An indexed destination: the nearest palette entry of each converted pixel.
    const float pixels[] = {190, 160, 90, 0, 0, 0, 12, 18, 33};
    const ImageBufferInfo rgbF = describe(ColorSpace::RGB, SampleType::Float32);
    // 9 is no valid index here, so a pixel left unwritten would show.
    uint8_t out[3] = {9, 9, 9};
    auto d = lookupTransformer(indexInfo, rgbF);
    ASSERT_NE(d, nullptr);
    d->setDestinationClut(table);
    d->setSource(pixels, 3, 1, 36, rgbF);
    d->setDestination(out, 3, 1, 3, indexInfo);
    d->transform();
    // By squared distance, (190, 160, 90) is 300 from entry 1 and 55600 from entry 0. Black is
    // nearer to entry 0, at 1400 against 72500.
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{1, 0, 0}));
}

TEST(PixelConversion, ThroughTheRegistry) {
    const ImageBufferInfo yiq8 = describe(ColorSpace::YIQ, SampleType::Uint8);
    const uint8_t v[] = {100, 50, 0};
    Pixel8 target{describe(ColorSpace::RGB, SampleType::Uint8)};
    Pixel8(v, yiq8).convert(target);
    // Held as ints so that a failure prints numbers rather than characters.
    EXPECT_EQ(std::vector<int>({target.sample(0), target.sample(1), target.sample(2)}),
              (std::vector<int>{147, 85, 45}));

    // A target without samples gets them allocated.
    Pixel8 empty(static_cast<const uint8_t*>(nullptr), describe(ColorSpace::Grayscale, 0));
    Pixel8(v, yiq8).convert(empty);
    ASSERT_TRUE(empty.hasSamples());
    // Grey takes the first YIQ sample, 100, unchanged.
    EXPECT_EQ(empty.sample(0), 100);

    const ImageBufferInfo rgb16 = describe(ColorSpace::RGB, SampleType::Uint16);
    const uint16_t w[] = {1, 2, 3};
    // A 16-bit source is refused even when the target has the same description: convert does not
    // copy equal formats by itself, and it reports a missing transformer by throwing.
    for (const ImageBufferInfo& to : {describe(ColorSpace::RGB, SampleType::Uint8), rgb16}) {
        Pixel out(to);
        EXPECT_EQ(thrownMessage([&] { Pixel(w, rgb16).convert(out); }),
                  "No transformer exists for what you want.");
    }
}
