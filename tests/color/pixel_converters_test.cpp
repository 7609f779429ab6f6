// Worked values of the pixel converters, the sample mapping, window and level.
#include "color/pixel_converters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "color/raster_transformer.h"

using namespace Vantor;

namespace {

// The band count follows from the colour space. The bit depth sets the value range of float
// samples, for example 0..4095 for 12 bits, and so the scale to the other side.
ImageBufferInfo describe(int32_t cs, int32_t type, int32_t bits = 8) {
    ImageBufferInfo info(Layout::BIP, cs, bandCountOf(cs), type);
    info.setBitsPerSample(bits);
    return info;
}

// The defaults change nothing: kRangeNotSet keeps the width of a range, and a level of 0 keeps its
// centre.
struct Ranges {
    float sourceWindow = kRangeNotSet, sourceLevel = 0;
    float destinationWindow = kRangeNotSet, destinationLevel = 0;
};

// Converts one pixel with converter Op through the raster driver.
template <typename Op>
std::vector<int> convert1(const ImageBufferInfo& dst, const ImageBufferInfo& src,
                          std::vector<typename Op::Src> in, Ranges ranges = {}) {
    // Sized by the samples a pixel spans, so a band map that reorders samples still writes inside
    // the buffer.
    std::vector<typename Op::Dst> out(size_t(dst.samplesSpanned()), 0);
    ColorSpaceTransformer<Op> t;
    t.setSource(in.data(), 1, 1, int32_t(in.size() * sizeof(in[0])), src);
    // The row length is in bytes. The sample count can stand in for it only because Op::Dst is one
    // byte wide in every use here; a wider type would need the sizeof factor that the source has.
    t.setDestination(out.data(), 1, 1, int32_t(out.size()), dst);
    t.setSourceWindow(ranges.sourceWindow);
    t.setSourceLevel(ranges.sourceLevel);
    t.setDestinationWindow(ranges.destinationWindow);
    t.setDestinationLevel(ranges.destinationLevel);
    // Buffers and ranges have to be set before this call, which does the conversion.
    t.transform();
    // Widened to int so that results compare directly with V and a failure prints numbers.
    return std::vector<int>(out.begin(), out.end());
}

// Returns the message of a Vantor exception. If nothing is thrown, the placeholder text makes the
// comparison fail readably; exceptions of other types pass through to the test framework.
template <typename F>
std::string thrownMessage(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return messageOf(e);
    }
    return "(nothing thrown)";
}

using V = std::vector<int>;
const ImageBufferInfo kRgb8 = describe(ColorSpace::RGB, SampleType::Uint8);

}  // namespace

TEST(PixelConverters, YiqToRgbFromFloat) {
    // Float sources are rounded to nearest after conversion: with I = 50 the sums 147.26, 85.53
    // and 45.02 become 147, 86 and 45. Results outside 0..255 are clamped, and with I = Q = 0 all
    // three outputs equal Y.
    const ImageBufferInfo yiq = describe(ColorSpace::YIQ, SampleType::Float32);
    using Op = YIQtoRGBPixelTransformer<uint8_t, float>;
    EXPECT_EQ(convert1<Op>(kRgb8, yiq, {100, 0, 0}), (V{100, 100, 100}));
    EXPECT_EQ(convert1<Op>(kRgb8, yiq, {100, 50, 0}), (V{147, 86, 45}));
    EXPECT_EQ(convert1<Op>(kRgb8, yiq, {-20, 0, 0}), (V{0, 0, 0}));
    EXPECT_EQ(convert1<Op>(kRgb8, yiq, {300, 0, 0}), (V{255, 255, 255}));
    EXPECT_EQ(convert1<Op>(kRgb8, yiq, {NAN, 0, 0}), (V{0, 0, 0}));  // never undefined
}

TEST(PixelConverters, FloatSampleMappingByBitsPerSample) {
    struct Case {
        int bits;
        float in;
        int out;
    };
    // The scale is the ratio of range widths, 256 / 2^bits, followed by rounding with halves going
    // up. At 16 bits 128 / 256 = 0.5 gives 1 while 127 / 256 gives 0. At 12 bits 4095 / 16 =
    // 255.94 would round to 256 and is clamped to 255.
    const Case cases[] = {
        {8, -0.7f, 0},     {8, 0.49f, 0},   {8, 0.5f, 1},      {8, 127.5f, 128},
        {8, 254.6f, 255},  {8, 1e30f, 255}, {16, 65535, 255},  {16, 128, 1},
        {16, 127, 0},      {16, 32768, 128}, {12, 4095, 255},  {12, 8, 1},
    };
    using Op = PixelCopier<uint8_t, float>;
    const ImageBufferInfo grey8 = describe(ColorSpace::Grayscale, SampleType::Uint8);
    for (const Case& c : cases) {
        const ImageBufferInfo src = describe(ColorSpace::Grayscale, SampleType::Float32, c.bits);
        EXPECT_EQ(convert1<Op>(grey8, src, {c.in}), V{c.out}) << c.bits << " bits, " << c.in;
    }
}

// Byte sources drop the fraction where float sources round: the YIQ triple (100, 50, 0) gives
// green 85 here but 86 from floats.
TEST(PixelConverters, EightBitSourcesTruncateIntermediates) {
    // Pure blue: Y = 25.5 -> 25, I = -81.6 -> clamped to 0, Q = 81.6 -> 81.
    const ImageBufferInfo yiq8 = describe(ColorSpace::YIQ, SampleType::Uint8);
    EXPECT_EQ((convert1<RGBtoYIQPixelTransformer<uint8_t, uint8_t>>(yiq8, kRgb8, {0, 0, 255})),
              (V{25, 0, 81}));
    // 8-bit YIQ (100, 50, 0): 147.26, 85.53, 45.02 all truncated.
    EXPECT_EQ((convert1<YIQtoRGBPixelTransformer<uint8_t, uint8_t>>(kRgb8, yiq8, {100, 50, 0})),
              (V{147, 85, 45}));
    EXPECT_EQ((convert1<PixelCopier<uint8_t, uint8_t>>(kRgb8, kRgb8, {0, 7, 255})),
              (V{0, 7, 255}));
}

TEST(PixelConverters, CmykToRgbFloatAveragesAndEightBitHalves) {
    // Float and byte sources follow different arithmetic and may differ by one, so each case has
    // its own expected triple for both. Full black alone gives 63 from floats and 64 from bytes.
    struct Case {
        std::vector<int> cmyk;
        V fromFloat, fromBytes;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, {255, 255, 255}, {255, 255, 255}},
        {{0, 0, 0, 255}, {63, 63, 63}, {64, 64, 64}},
        {{255, 0, 0, 0}, {63, 255, 255}, {64, 255, 255}},
        {{255, 255, 255, 255}, {0, 0, 0}, {0, 0, 0}},
    };
    const ImageBufferInfo cmykF = describe(ColorSpace::CMYK, SampleType::Float32);
    const ImageBufferInfo cmyk8 = describe(ColorSpace::CMYK, SampleType::Uint8);
    for (const Case& c : cases) {
        // The same ink values feed both paths, so a difference in the results comes from the
        // arithmetic and not from the input.
        std::vector<float> f(c.cmyk.begin(), c.cmyk.end());
        std::vector<uint8_t> b(c.cmyk.begin(), c.cmyk.end());
        EXPECT_EQ((convert1<CMYKtoRGBPixelTransformer<uint8_t, float>>(kRgb8, cmykF, f)),
                  c.fromFloat);
        EXPECT_EQ((convert1<CMYKtoRGBPixelTransformer<uint8_t, uint8_t>>(kRgb8, cmyk8, b)),
                  c.fromBytes);
    }
}

TEST(PixelConverters, TheRestOfTheFamily) {
    const ImageBufferInfo grey8 = describe(ColorSpace::Grayscale, SampleType::Uint8);
    const ImageBufferInfo greyF = describe(ColorSpace::Grayscale, SampleType::Float32);
    const ImageBufferInfo rgbF = describe(ColorSpace::RGB, SampleType::Float32);
    const ImageBufferInfo cmyk8 = describe(ColorSpace::CMYK, SampleType::Uint8);
    const ImageBufferInfo rgbk8 = describe(ColorSpace::RGBK, SampleType::Uint8);
    const ImageBufferInfo yiqk8 = describe(ColorSpace::YIQK, SampleType::Uint8);

    EXPECT_EQ((convert1<GrayscaleToRGBPixelTransformer<uint8_t, float>>(kRgb8, greyF, {41.6f})),
              (V{42, 42, 42}));
    // 0.3 x 10 + 0.6 x 20 + 0.1 x 200 = 35 in double precision.
    EXPECT_EQ((convert1<RGBtoGrayscalePixelTransformer<uint8_t, float>>(grey8, rgbF,
                                                                        {10, 20, 200})),
              V{35});
    // The complement of (255, 100, 0) is (0, 155, 255). Its smallest value is 0, so K is 0 and the
    // other inks stay as they are.
    EXPECT_EQ((convert1<RGBtoCMYKPixelTransformer<uint8_t, uint8_t>>(cmyk8, kRgb8, {255, 100, 0})),
              (V{0, 155, 255, 0}));
    // The complement is (200, 200, 100). The common part, 100, moves into K and is taken off the
    // other inks, which leaves (100, 100, 0, 100).
    EXPECT_EQ((convert1<RGBtoCMYKPixelTransformer<uint8_t, uint8_t>>(cmyk8, kRgb8, {55, 55, 155})),
              (V{100, 100, 0, 100}));
    // R = 255 - (10 + 50) / 2 = 225, G = 255 - 45 = 210, B = 255 - 65 = 190, K = min = 10.
    EXPECT_EQ((convert1<CMYKtoRGBKPixelTransformer<uint8_t, uint8_t>>(rgbk8, cmyk8,
                                                                     {10, 40, 80, 50})),
              (V{225, 210, 190, 10}));
    // Y = 255 - 1.5 - 12 - 4 - 25 = 212.5 -> 212; I = -3 + 5.6 + 12.8 = 15.4 -> 15;
    // Q = -1.05 + 10.6 - 12.8 = -3.25 -> 0; K = 10.
    EXPECT_EQ((convert1<CMYKtoYIQKPixelTransformer<uint8_t, uint8_t>>(yiqk8, cmyk8,
                                                                     {10, 40, 80, 50})),
              (V{212, 15, 0, 10}));
}

TEST(PixelConverters, YiqkPathUndoesCmykToYiqk) {
    // YIQK floats as the encoder stores them for a CMYK pixel, decoded through
    // YIQK -> CMYK -> RGB, agree with CMYK -> RGB of the original within rounding.
    const ImageBufferInfo yiqkF = describe(ColorSpace::YIQK, SampleType::Float32);
    const ImageBufferInfo cmykF = describe(ColorSpace::CMYK, SampleType::Float32);
    const ImageBufferInfo cmyk8 = describe(ColorSpace::CMYK, SampleType::Uint8);
    const float samples[][4] = {{0, 0, 0, 0}, {10, 40, 80, 50}, {200, 30, 0, 100},
                                {255, 255, 255, 255}, {0, 128, 64, 0}};
    for (const auto& p : samples) {
        const float c = p[0], m = p[1], y = p[2], k = p[3];
        const std::vector<float> yiqk = {
            255.0f - 0.15f * c - 0.3f * m - 0.05f * y - 0.5f * k,
            -0.3f * c + 0.14f * m + 0.16f * y,
            -0.105f * c + 0.265f * m - 0.16f * y,
            std::min({c, m, y}),
        };
        const V viaYiqk = convert1<YIQKtoRGBPixelTransformer<uint8_t, float>>(kRgb8, yiqkF, yiqk);
        const V direct = convert1<CMYKtoRGBPixelTransformer<uint8_t, float>>(kRgb8, cmykF,
                                                                            {c, m, y, k});
        // One step of tolerance, since the two routes round at different points.
        for (int b = 0; b < 3; ++b) EXPECT_NEAR(viaYiqk[b], direct[b], 1) << c << " " << b;

        // Stopping at CMYK checks the inks themselves, which the RGB comparison could hide because
        // different ink mixes can give the same colour. The tolerance here is two steps.
        const V cmykBack = convert1<YIQKtoCMYKPixelTransformer<uint8_t, float>>(cmyk8, yiqkF, yiqk);
        for (int b = 0; b < 4; ++b) EXPECT_NEAR(cmykBack[b], p[b], 2) << c << " band " << b;
    }
}

TEST(PixelConverters, WindowAndLevelOnAFloatSourceRange) {
    const ImageBufferInfo src = describe(ColorSpace::Grayscale, SampleType::Float32);
    const ImageBufferInfo dst = describe(ColorSpace::Grayscale, SampleType::Uint8);
    PixelCopier<uint8_t, float> op;
    op.init(dst, src);
    // A window alone keeps the centre: 127.5 - 100 / 2 = 77.5. Both bounds belong to the range, so
    // the maximum is the minimum plus 99, not plus 100.
    op.setSourceWindow(100);
    EXPECT_FLOAT_EQ(op.sourceMinimum(), 77.5f);
    EXPECT_FLOAT_EQ(op.sourceMaximum(), 176.5f);
    // A level keeps the width and moves the range. The minimum is the level less the whole part of
    // (width - 1) / 2: 50 - 49 = 1, and the maximum is again 99 above it.
    op.setSourceLevel(50);
    EXPECT_FLOAT_EQ(op.sourceMinimum(), 1.0f);
    EXPECT_FLOAT_EQ(op.sourceMaximum(), 100.0f);

    op.init(dst, src);
    op.setSourceWindow(100);
    // The same rule gives 20 - 49 = -29. A source range may reach below zero.
    op.setSourceLevel(20);
    EXPECT_FLOAT_EQ(op.sourceMinimum(), -29.0f);
    EXPECT_FLOAT_EQ(op.sourceMaximum(), 70.0f);

    // Through the driver: the range -29..70 stretched onto 0..255 (scale 2.56).
    Ranges r;
    r.sourceWindow = 100;
    r.sourceLevel = 20;
    using Op = PixelCopier<uint8_t, float>;
    EXPECT_EQ(convert1<Op>(dst, src, {-29.0f}, r), V{0});
    // (20 + 29) * 2.56 = 125.44, which rounds to 125.
    EXPECT_EQ(convert1<Op>(dst, src, {20.0f}, r), V{125});
    // The top of the window gives 99 * 2.56 = 253.44 and so 253, not 255, because the scale
    // divides widths (256 / 100) and not the distances between the end points.
    EXPECT_EQ(convert1<Op>(dst, src, {70.0f}, r), V{253});
    // Values above the window go past the output range, here 109 * 2.56 = 279, and are clamped.
    EXPECT_EQ(convert1<Op>(dst, src, {80.0f}, r), V{255});
    // A window equal to the current width changes nothing; a level alone moves it.
    Ranges same;
    // The range 0..255 counts 256 values, so this is its present width.
    same.sourceWindow = 256;
    EXPECT_EQ(convert1<Op>(dst, src, {100.0f}, same), V{100});
    Ranges level;
    level.sourceLevel = 200;  // width 256: 73..328
    // Both widths are 256, so the scale is 1 and only the shift remains: 100 - 73 = 27.
    EXPECT_EQ(convert1<Op>(dst, src, {100.0f}, level), V{27});
}

TEST(PixelConverters, WindowOnEightBitRanges) {
    // Byte ranges have whole-number bounds, so halves are cut off here where the float range above
    // keeps its 77.5.
    PixelCopier<uint8_t, uint8_t> op;
    const ImageBufferInfo g8 = describe(ColorSpace::Grayscale, SampleType::Uint8);
    op.init(g8, g8);
    op.setDestinationWindow(101);  // centre 127: minimum trunc(76.5) = 76
    EXPECT_EQ(op.destinationMinimum(), 76);
    EXPECT_EQ(op.destinationMaximum(), 176);
    op.setDestinationLevel(20);  // width 101: 20 - 50 = -30 .. 70
    EXPECT_EQ(op.destinationMinimum(), -30);
    EXPECT_EQ(op.destinationMaximum(), 70);
    // The scale depends on both ranges, so it has to be brought up to date after the setters and
    // before map is called directly.
    op.recomputeScale();
    // Output below 0 is clamped, never wrapped.
    EXPECT_EQ(op.map(0), 0);
    // The scale is 101 / 256, so 255 maps to 100.6, cut to 100, and adding the minimum of -30
    // gives 70. Input 0 would give -30, hence the clamp.
    EXPECT_EQ(op.map(255), 70);
}

TEST(PixelConverters, BandMapsSelectTheBands) {
    ImageBufferInfo bgr = kRgb8;
    const int32_t map[] = {2, 1, 0};
    bgr.setBandMap(map);
    // The converter works on logical bands and the map decides where each is stored, so band 0
    // (10) goes to offset 2.
    EXPECT_EQ((convert1<PixelCopier<uint8_t, uint8_t>>(bgr, kRgb8, {10, 20, 30})),
              (V{30, 20, 10}));
    const ImageBufferInfo yiqF = describe(ColorSpace::YIQ, SampleType::Float32);
    const ImageBufferInfo grey8 = describe(ColorSpace::Grayscale, SampleType::Uint8);
    // A grey destination has one band, so only band 0 of the YIQ source, its Y, is copied: 99.6
    // rounds to 100. The other two are ignored.
    EXPECT_EQ((convert1<PixelCopier<uint8_t, float>>(grey8, yiqF, {99.6f, -40, 40})), V{100});
    EXPECT_EQ((convert1<YIQtoRGBPixelTransformer<uint8_t, float>>(bgr, yiqF, {100, 50, 0})),
              (V{45, 86, 147}));
}

// Each case calls only init, with no pixel data, so a bad pairing must be refused before a
// conversion starts. Sample types and band counts are reported by PixelOperator, colour spaces by
// the converter, and the exact texts are part of what is tested.
TEST(PixelConverters, InitChecksAndMessages) {
    const ImageBufferInfo rgbF = describe(ColorSpace::RGB, SampleType::Float32);
    const ImageBufferInfo rgb16 = describe(ColorSpace::RGB, SampleType::Uint16);
    const ImageBufferInfo cmykF = describe(ColorSpace::CMYK, SampleType::Float32);
    const ImageBufferInfo yiqkF = describe(ColorSpace::YIQK, SampleType::Float32);
    const ImageBufferInfo greyF = describe(ColorSpace::Grayscale, SampleType::Float32);
    const ImageBufferInfo cmyk8 = describe(ColorSpace::CMYK, SampleType::Uint8);
    const ImageBufferInfo rgbk8 = describe(ColorSpace::RGBK, SampleType::Uint8);
    const ImageBufferInfo yiq8 = describe(ColorSpace::YIQ, SampleType::Uint8);
    const ImageBufferInfo yiqk8 = describe(ColorSpace::YIQK, SampleType::Uint8);
    struct Case {
        // Held as a callable, so the exception is raised inside thrownMessage and not while the
        // table is being built.
        std::function<void()> init;
        const char* message;
    };
    const Case cases[] = {
        {[&] { PixelCopier<uint8_t, float>().init(kRgb8, rgb16); },
         "PixelOperator: source buffer properties mismatch"},
        {[&] { PixelCopier<uint8_t, uint8_t>().init(kRgb8, rgbF); },
         "PixelOperator: source buffer properties mismatch"},
        {[&] { PixelCopier<uint8_t, float>().init(rgbF, rgbF); },
         "PixelOperator: destination buffer properties mismatch"},
        {[&] { PixelCopier<uint8_t, float>().init(kRgb8, cmykF); },
         "PixelCopier: incompatible source and destination colorspace"},
        {[&] { YIQtoRGBPixelTransformer<uint8_t, float>().init(kRgb8, rgbF); },
         "YIQtoRGBPixelTransformer: invalid colorspace provided"},
        {[&] { RGBtoYIQPixelTransformer<uint8_t, float>().init(kRgb8, rgbF); },
         "RGBtoYIQPixelTransformer: invalid colorspace provided"},
        {[&] { CMYKtoRGBPixelTransformer<uint8_t, float>().init(rgbk8, cmykF); },
         "CMYKtoRGBPixelTransformer: invalid colorspace provided"},
        {[&] { CMYKtoRGBKPixelTransformer<uint8_t, float>().init(kRgb8, cmykF); },
         "CMYKtoRGBPixelTransformer: invalid colorspace provided"},
        {[&] { RGBtoCMYKPixelTransformer<uint8_t, float>().init(rgbk8, rgbF); },
         "RGBtoCMYKPixelTransformer: invalid colorspace provided"},
        {[&] { CMYKtoYIQKPixelTransformer<uint8_t, float>().init(yiq8, cmykF); },
         "CMYKtoYIQKPixelTransformer: invalid colorspace provided"},
        {[&] { YIQKtoCMYKPixelTransformer<uint8_t, float>().init(kRgb8, yiqkF); },
         "YIQKtoCMYKPixelTransformer: invalid colorspace provided"},
        {[&] { YIQKtoRGBPixelTransformer<uint8_t, float>().init(cmyk8, yiqkF); },
         "YIQKtoRGBPixelTransformer: invalid colorspace provided"},
        {[&] {
             ImageBufferInfo negative = greyF;
             // A negative bit depth leads to a source range whose maximum lies below its minimum,
             // and setting that range is what throws.
             negative.setBitsPerSample(-1);
             PixelCopier<uint8_t, float>().init(describe(ColorSpace::Grayscale, 0), negative);
         },
         "Invalid argument passed to function: Attempt to set range with min > max."},
        // A description short of the bands a converter reads is refused.
        {[&] {
             ImageBufferInfo oneBand = yiq8;
             // The colour space still says YIQ but only one band is described. The converter reads
             // three, so accepting this would let it read past the described samples.
             oneBand.setColorSpace(ColorSpace::YIQ, 1);
             YIQtoRGBPixelTransformer<uint8_t, uint8_t>().init(kRgb8, oneBand);
         },
         "PixelOperator: source buffer properties mismatch"},
        {[&] {
             ImageBufferInfo wideGrey = describe(ColorSpace::Grayscale, 0);
             // The colour spaces match, so only the band count can refuse this pair: three grey
             // destination bands need three source bands and greyF has one. That is why the
             // message names the source.
             wideGrey.setColorSpace(ColorSpace::Grayscale, 3);
             PixelCopier<uint8_t, float>().init(wideGrey, greyF);
         },
         "PixelOperator: source buffer properties mismatch"},
    };
    // Comparing texts also catches a case that throws for another reason than the one it is meant
    // to show.
    for (const Case& c : cases) EXPECT_EQ(thrownMessage(c.init), c.message);
    (void)yiqk8;
}
