// Colour-space tables and the rules of the pixel description.
#include "buffer/image_buffer_info.h"

#include <gtest/gtest.h>

#include <vector>

#include "buffer/exception.h"

using namespace Vantor;

// Checks the description of a pixel format: its defaults, the lookup tables for colour spaces and
// sample types, and how its setters affect one another. The central rule is that choosing a colour
// space also sets the band count, may change the samples per pixel and puts the band map back to
// 0, 1, 2 and so on. A custom band map must therefore be set after the colour space, or it is
// lost.
TEST(ImageBufferInfo, DefaultIsEightBitRgb) {
    ImageBufferInfo info;
    EXPECT_EQ(info.layout(), Layout::BIP);
    EXPECT_EQ(info.colorSpace(), ColorSpace::RGB);
    EXPECT_EQ(info.numBands(), 3);
    EXPECT_EQ(info.samplesPerPixel(), 3);
    EXPECT_EQ(info.bitsPerSample(), 8);
    EXPECT_EQ(info.rowAlignment(), 1);
    EXPECT_EQ(info.sampleType(), SampleType::Uint8);
    EXPECT_EQ(std::vector<int32_t>(info.bandMap(), info.bandMap() + 3),
              (std::vector<int32_t>{0, 1, 2}));
}

TEST(ImageBufferInfo, ColorSpaceTable) {
    struct Case {
        int32_t cs;
        int32_t bands;
        const char* name;
    };
    // A band count of 0 marks spaces without a fixed number of bands as well as unknown codes. The
    // user-defined range is tested at both ends: 50001 and 99998 are inside, 50000 and 99999 are
    // not.
    const Case cases[] = {
        {0, 3, "RGB"},           {1, 0, "Unknown"},      {2, 4, "CMYK"},
        {3, 1, "Grayscale"},     {4, 4, "RGBK"},         {5, 0, "Unknown"},
        {10, 3, "YIQ"},          {11, 4, "YIQK"},        {2000, 0, "Elevation"},
        {3000, 0, "Multispectral"}, {50000, 0, "Unknown"}, {50001, 0, "User Defined"},
        {99998, 0, "User Defined"}, {99999, 0, "Unknown"}, {-1, 0, "Unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bandCountOf(c.cs), c.bands) << c.cs;
        EXPECT_STREQ(colorSpaceName(c.cs), c.name) << c.cs;
    }
}

TEST(ImageBufferInfo, SampleTypeSizesAndConstructor) {
    // Pairs of type code and bytes per sample. Unknown codes such as 3 and -1 are accepted by the
    // constructor and give size 0, hence 0 bits.
    const int32_t types[][2] = {{0, 1}, {1, 2}, {2, 4}, {10, 4}, {11, 8}, {3, 0}, {-1, 0}};
    for (const auto& t : types) {
        ImageBufferInfo info(Layout::BSQ, ColorSpace::CMYK, 4, t[0]);
        EXPECT_EQ(info.bytesPerSample(), t[1]) << t[0];
        EXPECT_EQ(info.bitsPerSample(), 8 * t[1]) << t[0];
        EXPECT_EQ(info.samplesPerPixel(), 4);
        EXPECT_EQ(info.layout(), Layout::BSQ);
        EXPECT_EQ(info.bandMap(3), 3);
    }
}

TEST(ImageBufferInfo, SetColorSpaceAdjustsSamplesPerPixelAndResetsBandMap) {
    ImageBufferInfo info;
    const int32_t bgr[] = {2, 1, 0};
    info.setBandMap(bgr);
    info.setColorSpace(ColorSpace::Grayscale);
    EXPECT_EQ(info.numBands(), 1);
    EXPECT_EQ(info.samplesPerPixel(), 1);

    ImageBufferInfo rgb4;
    // Three bands in four samples leave one sample unused. Choosing RGB again keeps the four
    // samples but still resets the band map, so band 0 moves from 2 back to 0.
    rgb4.setSamplesPerPixel(4);
    rgb4.setBandMap(bgr);
    rgb4.setColorSpace(ColorSpace::RGB);
    EXPECT_EQ(rgb4.samplesPerPixel(), 4);
    EXPECT_EQ(rgb4.bandMap(0), 0);

    ImageBufferInfo cmyk;
    cmyk.setColorSpace(ColorSpace::CMYK);
    EXPECT_EQ(cmyk.numBands(), 4);
    EXPECT_EQ(cmyk.samplesPerPixel(), 4);

    ImageBufferInfo multi;
    // Multispectral has no band count of its own, so the second argument supplies it.
    multi.setColorSpace(ColorSpace::Multispectral, 7);
    EXPECT_EQ(multi.numBands(), 7);
    EXPECT_EQ(multi.samplesPerPixel(), 7);
    EXPECT_EQ(multi.bandMap(6), 6);
}

TEST(ImageBufferInfo, CopiesAreDeep) {
    ImageBufferInfo a;
    const int32_t bgr[] = {2, 1, 0};
    a.setBandMap(bgr);
    ImageBufferInfo b = a;
    // Null restores the default order in a alone; the differing band maps are then enough to make
    // the two unequal.
    a.setBandMap(nullptr);
    EXPECT_EQ(b.bandMap(0), 2);
    EXPECT_EQ(a.bandMap(0), 0);
    EXPECT_NE(a, b);
}

TEST(ImageBufferInfo, RefusesImpossibleValues) {
    ImageBufferInfo info;
    EXPECT_THROW(info.setRowAlignment(0), InvalidArgumentException);
    EXPECT_THROW(info.setColorSpace(ColorSpace::RGB, -1), InvalidArgumentException);
    // A refused call leaves the earlier band count in place.
    EXPECT_EQ(info.numBands(), 3);
}
