// Pixels, raster filling and the nearest-entry search of colour lookup tables.
#include <gtest/gtest.h>

#include <vector>

#include "buffer/clut.h"
#include "buffer/exception.h"
#include "buffer/pixel.h"
#include "buffer/raster.h"
#include "tests/support/expect_throws.h"

using namespace Vantor;
using orvex_test::thrownMessage;

namespace {
// Entry b is the sample offset of band b inside a pixel, so band 0 sits at offset 2.
const int32_t kBgr[] = {2, 1, 0};

ImageBufferInfo bgrInfo() {
    ImageBufferInfo info;
    info.setBandMap(kBgr);
    return info;
}
}  // namespace

// The constructor reads band b from array[bandMap[b]] and stores it at position b: band 0 comes
// from offset 2 and holds 30. Each of the four source types must give the same result.
TEST(Pixel, ArrayConstructorsFollowTheBandMap) {
    const ImageBufferInfo info = bgrInfo();
    const uint8_t bytes[] = {10, 20, 30};
    const uint16_t shorts[] = {10, 20, 30};
    const int32_t ints[] = {10, 20, 30};
    const float floats[] = {10, 20, 30};
    const Pixel pixels[] = {Pixel(bytes, info), Pixel(shorts, info), Pixel(ints, info),
                            Pixel(floats, info)};
    for (const Pixel& p : pixels) {
        ASSERT_TRUE(p.hasSamples());
        EXPECT_EQ(p.samples()[0], 30);
        EXPECT_EQ(p.samples()[1], 20);
        EXPECT_EQ(p.samples()[2], 10);
    }
    // The cast picks the byte overload. A null array gives a pixel without samples, and must not
    // be read through the band map.
    EXPECT_FALSE(Pixel(static_cast<const uint8_t*>(nullptr), info).hasSamples());
}

TEST(Pixel, ArrayConstructorStoresTheDescriptionsSampleType) {
    // The description decides how samples are stored, whatever the type of the array: byte 200
    // becomes the float 200.0, which PixelFloat can then read back.
    ImageBufferInfo info(Layout::BIP, ColorSpace::Grayscale, 1, SampleType::Float32);
    const uint8_t noData[] = {200};
    PixelFloat p(noData, info);
    EXPECT_FLOAT_EQ(p.sample(0), 200.0f);

    ImageBufferInfo rgb4;
    rgb4.setSamplesPerPixel(4);
    Pixel q(noData, ImageBufferInfo(Layout::BIP, ColorSpace::Grayscale, 1, SampleType::Uint16));
    EXPECT_EQ(q.info().samplesPerPixel(), 1);
    const uint8_t rgb[] = {1, 2, 3};
    EXPECT_EQ(Pixel8(rgb, rgb4).info().samplesPerPixel(), 3);  // numBands, not the stride
}

// A new pixel starts at zero, and setSamples(nullptr) zeroes it again. The copy b is taken in
// between, so its 3 shows that it owns separate storage.
TEST(Pixel, CopiesSetSamplesAndZeroing) {
    Pixel8 a{ImageBufferInfo()};
    EXPECT_EQ(a.sample(0) + a.sample(1) + a.sample(2), 0);
    const uint8_t v[] = {1, 2, 3};
    a.setSamples(v);
    Pixel8 b(a);
    a.setSamples(nullptr);
    EXPECT_EQ(b.sample(2), 3);
    EXPECT_EQ(a.sample(2), 0);
    const Pixel8& alias = b;
    // Self-assignment through a reference: an operator that released its storage before copying
    // would lose the samples here.
    b = alias;
    EXPECT_EQ(b.sample(1), 2);
    Pixel none;
    EXPECT_FALSE(none.hasSamples());
    // Copying a pixel without samples must give another one without samples, not a zeroed pixel.
    Pixel copy(none);
    EXPECT_FALSE(copy.hasSamples());
}

TEST(Pixel, SampleValuesClampToTheType) {
    Pixel p{ImageBufferInfo(Layout::BIP, ColorSpace::Grayscale, 1, SampleType::Uint8)};
    p.setSampleValue(0, 300.0);
    EXPECT_EQ(p.sampleValue(0), 255.0);
    p.setSampleValue(0, -3.0);
    EXPECT_EQ(p.sampleValue(0), 0.0);
    EXPECT_EQ(p.sampleValue(5), 0.0);  // outside the pixel: no read
}

TEST(Raster, FillWritesEveryPixelThroughTheBandMap) {
    // Three pixels of three bytes use 9 of the 10 bytes in a row, so the byte at offset 9 is
    // padding and keeps its 0xEE.
    std::vector<uint8_t> mem(2 * 10, 0xEE);  // 3 x 2 pixels, rows of 10 bytes
    Raster8 r(mem.data(), 3, 2, 10, bgrInfo());
    const uint8_t v[] = {10, 20, 30};
    // The fill pixel holds its bands in plain order. The raster's own map places them, so band 0
    // (10) lands at offset 2 of each pixel.
    r.fill(Pixel8(v, ImageBufferInfo()));
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(mem[y * 10 + x * 3 + 0], 30);
            EXPECT_EQ(mem[y * 10 + x * 3 + 1], 20);
            EXPECT_EQ(mem[y * 10 + x * 3 + 2], 10);
        }
        EXPECT_EQ(mem[y * 10 + 9], 0xEE);  // row padding untouched
    }
}

TEST(Raster, FillOfPlanarFloatAndEmptyPixel) {
    // BSQ: stride 1 sample, bands reached through plane offsets in the band map.
    std::vector<float> mem(12, -1.0f);
    ImageBufferInfo info(Layout::BSQ, ColorSpace::Multispectral, 2, SampleType::Float32);
    // Offsets count samples, not bytes: a plane holds 3 x 2 = 6 floats, so the second band starts
    // at index 6. The row length passed below is in bytes, 3 * 4.
    const int32_t planes[] = {0, 6};
    info.setBandMap(planes);
    RasterFloat r(mem.data(), 3, 2, 3 * 4, info);
    EXPECT_EQ(r.pixelStride(), 1);
    const float v[] = {1.5f, 2.5f};
    r.fill(Pixel(v, ImageBufferInfo(Layout::BIP, ColorSpace::Multispectral, 2,
                                    SampleType::Float32)));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(mem[i], 1.5f);
        EXPECT_EQ(mem[6 + i], 2.5f);
    }
    std::vector<uint8_t> untouched(6, 7);
    // Filling with a pixel that has no samples is a no-op, not a fill with zeros.
    Raster8(untouched.data(), 2, 1, 6, ImageBufferInfo()).fill(Pixel());
    EXPECT_EQ(untouched, std::vector<uint8_t>(6, 7));
}

TEST(Raster, RefusesNegativeExtentsAndShortFillPixels) {
    uint8_t mem[16] = {};
    EXPECT_THROW(Raster8(mem, -1, 2, 4, ImageBufferInfo()), GeometryException);
    const uint8_t grey[] = {9};
    Raster8 r(mem, 1, 1, 4, ImageBufferInfo());
    // The raster has three bands and the pixel one, so filling would need samples the pixel lacks.
    // It is refused by exception.
    EXPECT_THROW(r.fill(Pixel(grey, ImageBufferInfo(Layout::BIP, ColorSpace::Grayscale, 1,
                                                    SampleType::Uint8))),
                 InvalidArgumentException);
}

TEST(Clut, NearestEntryTiesGoToTheLowerIndex) {
    const uint8_t greys[] = {0, 128, 255};
    Clut table(ColorSpace::Grayscale, 1, 3, SampleType::Uint8, greys);
    struct Case {
        uint8_t v;
        int32_t index;
    };
    // 64 lies 64 away from both 0 and 128, so index 0 wins the tie. The switch from 128 to 255
    // falls between 191 (distances 63 and 64) and 192 (64 and 63).
    for (Case c : {Case{64, 0}, Case{200, 2}, Case{0, 0}, Case{128, 1}, Case{191, 1},
                   Case{192, 2}}) {
        EXPECT_EQ(table.nearestEntry(&c.v), c.index) << int(c.v);
    }
    // With no entries there is no index to return, so callers must expect -1.
    EXPECT_EQ(Clut().nearestEntry(greys), -1);
    EXPECT_FALSE(Clut().hasEntries());
}

TEST(Clut, TypedTablesCopiesAndIllegalType) {
    const float rgb[] = {0, 0, 0, 1000, 1000, 1000};
    Clut f(ColorSpace::RGB, 3, 2, SampleType::Float32, rgb);
    // The probe is 100 per band from the second entry and 900 from the first. The values lie far
    // above 255, so the search has to compare real floats.
    const float probe[] = {900, 900, 900};
    EXPECT_EQ(f.nearestEntry(probe), 1);

    Clut copy(f);
    Clut assigned;
    assigned = f;
    f = Clut();  // the copies keep their own entries and search them
    EXPECT_EQ(copy.nearestEntry(probe), 1);
    EXPECT_EQ(assigned.nearestEntry(probe), 1);
    // The address points at raw entry storage, so it is cast to the table's sample type before
    // indexing: [2] is then the third band of entry 1.
    EXPECT_EQ(reinterpret_cast<const float*>(copy.entryAddress(1))[2], 1000.0f);

    const uint16_t wide[] = {0, 60000};
    Clut w(ColorSpace::Grayscale, 1, 2, SampleType::Uint16, wide);
    // 50000 is 10000 away from 60000 but 50000 away from 0, so the search must compare whole
    // 16-bit values.
    const uint16_t high = 50000;
    EXPECT_EQ(w.nearestEntry(&high), 1);

    EXPECT_EQ(thrownMessage([] { Clut(ColorSpace::RGB, 3, 2, SampleType::Int32); }),
              "Illegal sample type");
    EXPECT_THROW(Clut(ColorSpace::RGB, 3, -5, SampleType::Uint8), Exception);
    // Without initial data the entries start at zero.
    Clut zeroed(ColorSpace::RGB, 3, 2, SampleType::Uint8);
    EXPECT_EQ(zeroed.entryAddress(1)[2], 0);
}
