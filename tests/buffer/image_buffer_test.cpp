// The fill protocol of image buffers: strips, row strides, fill pixels, transformer
// lookups per fill, storage ownership and the hooks a streaming subclass relies on.
#include "buffer/image_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "color/transformer_registry.h"
#include "tests/support/expect_throws.h"

using namespace Vantor;
using orvex_test::thrownMessage;

namespace {

// Drives image buffers through complete fills and checks the bytes that end up in memory. A fill
// runs beginFill, then hasStrip, writeStrip and advanceStrip for each strip, then endFill;
// beginFill checks the rectangle, works out row and buffer sizes and obtains storage. Source
// pixels and the fill pixel are converted by a transformer found by lookup, which some tests count
// through a replaceable hook. Memory comes either from the caller or from the buffer itself, and
// the expected bytes depend on the row padding and band order set up by the helpers here.
const int32_t kBgr[] = {2, 1, 0};

// The display's description: 8-bit blue-green-red rows aligned to 4 bytes.
ImageBufferInfo displayInfo() {
    // Rows are padded to whole multiples of 4: two pixels take 6 bytes and a stride of 8, three
    // take 9 and a stride of 12. The test memory below is sized with these strides.
    ImageBufferInfo info;
    info.setRowAlignment(4);
    info.setBandMap(kBgr);
    return info;
}

// Describes float planes stored one after another. The band map holds the sample offset of each
// plane, so 3 by 128 pixels give 0, 384 and 768. The colour space needs a fixed band count, and
// the offsets hold only for the height passed in, so a shorter last strip needs its own
// description.
ImageBufferInfo floatPlanes(int32_t cs, int32_t width, int32_t height) {
    ImageBufferInfo info(Layout::BSQ, cs, bandCountOf(cs), SampleType::Float32);
    // The constructor derives 32 bits from the 4-byte samples; 8 is set here because the values
    // run on the 8-bit scale.
    info.setBitsPerSample(8);
    std::vector<int32_t> offsets;
    for (int32_t b = 0; b < info.numBands(); ++b) offsets.push_back(b * width * height);
    info.setBandMap(offsets.data());
    return info;
}

// Counts the lookups the buffer layer makes, answering them from the registry.
int lookups = 0;
std::unique_ptr<ImageTransformer> countingLookup(const ImageBufferInfo& d,
                                                 const ImageBufferInfo& s) {
    ++lookups;
    return lookupTransformer(d, s);
}

// Installs the counting hook for one scope and starts from zero. The hook and the counter are
// global, so the destructor has to take the hook out again or later tests would keep counting.
struct CountLookups {
    CountLookups() {
        lookups = 0;
        setTransformerLookup(&countingLookup);
    }
    ~CountLookups() { setTransformerLookup(nullptr); }
};

// Runs a whole fill without writing any source pixels, so just the fill pixel can change memory.
// Returns the strips in the order visited.
std::vector<Rectangle> strips(ImageBuffer& buffer) {
    std::vector<Rectangle> out;
    for (buffer.beginFill(); buffer.hasStrip(); buffer.advanceStrip()) {
        out.push_back(buffer.stripRect());
        // Ends the loop if the buffer never runs out of strips, so the test fails instead of
        // hanging.
        if (out.size() > 100) break;
    }
    buffer.endFill();
    return out;
}

}  // namespace

TEST(ImageBuffer, RowBytesFollowTheAlignment) {
    struct Case {
        int32_t width, spp, type, alignment, rowBytes;
    };
    // The row is width * samples * bytes per sample, rounded up to the alignment: 101 * 3 = 303
    // becomes 304, and 3 * 3 * 4 = 36 becomes 40 at alignment 8. A width of 0 stays 0.
    const Case cases[] = {{101, 3, SampleType::Uint8, 4, 304}, {101, 3, SampleType::Uint8, 1, 303},
                          {100, 3, SampleType::Uint8, 4, 300}, {101, 1, SampleType::Uint8, 4, 104},
                          {3, 3, SampleType::Float32, 8, 40},  {0, 3, SampleType::Uint8, 4, 0}};
    for (const Case& c : cases) {
        ImageBufferInfo info(Layout::BIP, ColorSpace::RGB, 3, c.type);
        info.setSamplesPerPixel(c.spp);
        info.setRowAlignment(c.alignment);
        ImageBuffer buffer(info);
        buffer.setImageRect(Rectangle(0, 0, c.width - 1, 9));
        // The sizes are read after this call, which computes them from the rectangle and the
        // description.
        buffer.beginFill();
        EXPECT_EQ(buffer.rowBytes(), c.rowBytes) << c.width << " x " << c.spp;
        EXPECT_EQ(buffer.bufferSize(), 10 * c.rowBytes);
        buffer.endFill();
    }
}

TEST(ImageBuffer, StripsWalkTheImageRectangle) {
    struct Case {
        int32_t y0, rows, stripHeight;
        std::vector<std::pair<int32_t, int32_t>> strips;  // first and last row
    };
    // The last strip is cut to the rows that remain, as 256 to 299 shows, and 256 rows by 128 give
    // no empty third strip. A height of zero or less means one strip for the whole image. Strips
    // count from the rectangle's first row, so an image starting at row 10 begins with 10 to 17.
    const Case cases[] = {
        {0, 300, 128, {{0, 127}, {128, 255}, {256, 299}}},
        {0, 300, 0, {{0, 299}}},
        {0, 300, -5, {{0, 299}}},
        {0, 256, 128, {{0, 127}, {128, 255}}},
        {0, 1, 128, {{0, 0}}},
        {10, 20, 8, {{10, 17}, {18, 25}, {26, 29}}},
        {0, 0, 128, {}},
    };
    for (const Case& c : cases) {
        ImageBuffer buffer(displayInfo());
        buffer.setImageRect(Rectangle(Point(5, c.y0, 0), Point(104, c.y0 + c.rows - 1, 0)));
        // 128 is the default height, so those cases run without the setter and test the default
        // too.
        if (c.stripHeight != 128) buffer.setStripHeight(c.stripHeight);
        const std::vector<Rectangle> got = strips(buffer);
        // Must stop the test on a mismatch, since the loop below indexes both lists.
        ASSERT_EQ(got.size(), c.strips.size()) << c.rows << " rows by " << c.stripHeight;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].y0, c.strips[i].first);
            EXPECT_EQ(got[i].y1, c.strips[i].second);
            EXPECT_EQ(got[i].x0, 5);
            EXPECT_EQ(got[i].x1, 104);
        }
        EXPECT_FALSE(buffer.hasStrip());
    }
}

TEST(ImageBuffer, NextStripRectLooksAheadAndEndsEmpty) {
    ImageBuffer buffer(displayInfo());
    buffer.setImageRect(Rectangle(0, 0, 9, 199));
    buffer.beginFill();
    // The first strip, rows 0 to 127, is current here; the call looks ahead without moving on.
    EXPECT_EQ(buffer.nextStripRect(), Rectangle(0, 128, 9, 199));
    buffer.advanceStrip();
    // The current strip now ends at row 199, so nothing follows and y takes the empty range 1 to
    // 0.
    const Rectangle after = buffer.nextStripRect();
    EXPECT_EQ(after.area(), 0);
    EXPECT_EQ(after.y0, 1);
    EXPECT_EQ(after.y1, 0);
    buffer.endFill();
}

TEST(ImageBuffer, WithoutFillSamplesMemoryIsLeftAsItWas) {
    // Three rows of 8 bytes; the pattern would reveal a write to the pixels or to the two padding
    // bytes.
    std::vector<uint8_t> memory(8 * 3, 0xAB);
    ImageBuffer buffer(displayInfo(), memory.data());
    buffer.setImageRect(Rectangle(0, 0, 1, 2));
    // A pixel without samples turns filling off.
    buffer.setFillPixel(Pixel());
    strips(buffer);
    EXPECT_EQ(memory, std::vector<uint8_t>(8 * 3, 0xAB));
}

TEST(ImageBuffer, FillPixelIsConvertedOncePerFillAndKeepsItsColours) {
    CountLookups counting;
    // A CMYK no-data pixel (255, 0, 0, 0) is RGB (64, 255, 255); in blue-green-red
    // memory that is 255, 255, 64.
    const uint8_t cyan[] = {255, 0, 0, 0};
    std::vector<uint8_t> memory(8 * 300, 0);
    ImageBuffer buffer(displayInfo(), memory.data());
    buffer.setFillPixel(Pixel(cyan, ImageBufferInfo(Layout::BIP, ColorSpace::CMYK, 4,
                                                    SampleType::Uint8)));
    buffer.setImageRect(Rectangle(0, 0, 1, 299));
    EXPECT_EQ(strips(buffer).size(), 3u);
    // Three strips share one conversion of the fill pixel.
    EXPECT_EQ(lookups, 1);
    for (int row = 0; row < 300; ++row) {
        const uint8_t* p = memory.data() + row * 8;
        // Compares the two pixels, 6 of the 8 bytes in the row.
        ASSERT_EQ(std::vector<int>(p, p + 6), (std::vector<int>{255, 255, 64, 255, 255, 64}))
            << "row " << row;
    }
    // The first fill left the converted pixel in the buffer, so a second fill has nothing to look
    // up.
    strips(buffer);
    EXPECT_EQ(lookups, 1);  // already in the buffer's description
}

TEST(ImageBuffer, FillPixelOfTheSameSpaceIsWrittenThroughTheBandMap) {
    const uint8_t rgb[] = {10, 20, 30};
    std::vector<uint8_t> memory(8 * 2, 0);
    ImageBuffer buffer(displayInfo(), memory.data());
    // Same colour space and sample type, but in red-green-blue order; just the band order differs
    // from the buffer's.
    buffer.setFillPixel(Pixel(rgb, ImageBufferInfo()));
    buffer.setImageRect(Rectangle(0, 0, 1, 1));
    strips(buffer);
    // Each row ends in two padding bytes, which the fill leaves at 0.
    EXPECT_EQ(memory, (std::vector<uint8_t>{30, 20, 10, 30, 20, 10, 0, 0,
                                            30, 20, 10, 30, 20, 10, 0, 0}));
}

TEST(ImageBuffer, WriteStripConvertsDecodedPlanesIntoEachStrip) {
    // 3 x 300 YIQ float planes delivered strip by strip, as the decoder does.
    const int32_t width = 3, height = 300;
    std::vector<uint8_t> memory(12 * height, 0xEE);
    ImageBuffer buffer(displayInfo(), memory.data());
    buffer.setImageRect(Rectangle(0, 0, width - 1, height - 1));
    for (buffer.beginFill(); buffer.hasStrip(); buffer.advanceStrip()) {
        const Rectangle s = buffer.stripRect();
        // The second and third planes stay zero. Without a colour part, the first plane's value
        // comes out equally in red, green and blue, which makes the expected bytes easy to work
        // out.
        std::vector<float> planes(size_t(3 * width * s.height()), 0.0f);
        for (int32_t r = 0; r < s.height(); ++r)
            for (int32_t c = 0; c < width; ++c) planes[size_t(r * width + c)] = float(s.y0 + r) / 2;
        // The position is relative to the current strip, so it is the origin each time although
        // s.y0 advances. The source stride is in bytes: 4 for each of the 3 floats.
        buffer.writeStrip(planes.data(), Dimension(width, s.height()), 4 * width,
                          floatPlanes(ColorSpace::YIQ, width, s.height()), Point(0, 0, 0));
    }
    buffer.endFill();
    for (int32_t row = 0; row < height; ++row) {
        // Conversion rounds halves up: row 1 holds 0.5 and gives 1, row 3 holds 1.5 and gives 2.
        const int v = int(float(row) / 2 + 0.5f);
        const uint8_t* p = memory.data() + row * 12;
        // The tenth byte is the first padding byte and must still hold its pattern.
        ASSERT_EQ(std::vector<int>(p, p + 10),
                  (std::vector<int>{v, v, v, v, v, v, v, v, v, 0xEE})) << "row " << row;
    }
}

TEST(ImageBuffer, WriteStripIsCutToTheStrip) {
    // A 4 x 4 raster placed at (-1, 1) in a 3 x 2 strip: only the overlap is written,
    // taken from the matching source pixels.
    std::vector<uint8_t> memory(4 * 4, 0);
    ImageBufferInfo grey(Layout::BIP, ColorSpace::Grayscale, 1, SampleType::Uint8);
    grey.setRowAlignment(4);
    ImageBuffer buffer(grey, memory.data());
    buffer.setImageRect(Rectangle(0, 0, 2, 3));
    buffer.setStripHeight(2);
    buffer.beginFill();
    std::vector<uint8_t> source(16);
    for (int i = 0; i < 16; ++i) source[size_t(i)] = uint8_t(100 + i);
    // Strip column 0 takes source column 1, and strip row 1 takes source row 0, so 101, 102 and
    // 103 land in the second row. Source value 100 lies left of the strip, and the later source
    // rows fall below it.
    buffer.writeStrip(source.data(), Dimension(4, 4), 4, grey, Point(-1, 1, 0));
    buffer.advanceStrip();
    // Column 5 is beyond the 3-pixel strip, so the overlap is empty and nothing is written.
    buffer.writeStrip(source.data(), Dimension(4, 4), 4, grey, Point(5, 0, 0));  // outside
    buffer.endFill();
    EXPECT_EQ(memory, (std::vector<uint8_t>{0, 0, 0, 0, 101, 102, 103, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ImageBuffer, EachFillLooksUpItsOwnTransformer) {
    CountLookups counting;
    std::vector<uint8_t> memory(4, 0);
    ImageBuffer buffer(displayInfo(), memory.data());
    buffer.setImageRect(Rectangle(0, 0, 0, 0));
    const float rgb[] = {10, 20, 30};
    const float yiq[] = {100, 50, 0};
    // With a single pixel each plane holds one sample, so the default band map 0, 1, 2 already
    // points at the planes.
    ImageBufferInfo rgbF(Layout::BSQ, ColorSpace::RGB, 3, SampleType::Float32);
    rgbF.setBitsPerSample(8);
    buffer.beginFill();
    buffer.writeStrip(rgb, Dimension(1, 1), 4, rgbF, Point());
    buffer.writeStrip(rgb, Dimension(1, 1), 4, rgbF, Point());  // cached within the fill
    buffer.endFill();
    EXPECT_EQ(std::vector<int>(memory.begin(), memory.begin() + 3), (std::vector<int>{30, 20, 10}));
    // A new fill must drop the transformer cached by the last one. Kept, it would treat these
    // samples as RGB and store 0, 50, 100.
    buffer.beginFill();
    buffer.writeStrip(yiq, Dimension(1, 1), 4, floatPlanes(ColorSpace::YIQ, 1, 1), Point());
    buffer.endFill();
    // Blue, green, red order again: the converted colour is RGB (147, 86, 45).
    EXPECT_EQ(std::vector<int>(memory.begin(), memory.begin() + 3), (std::vector<int>{45, 86, 147}));
    // One lookup for each of the two fills, although three strips of data were written.
    EXPECT_EQ(lookups, 2);
}

TEST(ImageBuffer, Failures) {
    std::vector<uint8_t> memory(64, 0);
    {
        ImageBuffer buffer(displayInfo(), memory.data());
        buffer.setImageRect(Rectangle(0, 0, 1, 1));
        buffer.beginFill();
        const float v[3] = {};
        ImageBufferInfo multi(Layout::BIP, ColorSpace::Multispectral, 3, SampleType::Float32);
        EXPECT_EQ(thrownMessage([&] {
                      buffer.writeStrip(v, Dimension(1, 1), 12, multi, Point());
                  }),
                  "No transformer registered");
        // The buffer stays usable.
        ImageBufferInfo rgbF(Layout::BIP, ColorSpace::RGB, 3, SampleType::Float32);
        rgbF.setBitsPerSample(8);
        // The failed write did not end the fill, so a source with a known conversion is accepted
        // in the same strip.
        EXPECT_NO_THROW(buffer.writeStrip(v, Dimension(1, 1), 12, rgbF, Point()));
        buffer.endFill();
    }
    {
        ImageBuffer buffer(ImageBufferInfo(Layout::BIP, ColorSpace::Grayscale, 1,
                                           SampleType::Int32), memory.data());
        buffer.setImageRect(Rectangle(0, 0, 1, 1));
        const int32_t zero[] = {0};
        // The pixel matches the buffer's own description, so no conversion is involved; it is the
        // 32-bit integer format that filling refuses. The error comes from beginFill, not from
        // this setter.
        buffer.setFillPixel(Pixel(zero, ImageBufferInfo(Layout::BIP, ColorSpace::Grayscale, 1,
                                                        SampleType::Int32)));
        EXPECT_EQ(thrownMessage([&] { buffer.beginFill(); }), "Invalid properties.");
    }
    {
        ImageBuffer buffer(displayInfo(), memory.data());
        buffer.setImageRect(Rectangle(0, 0, 1, 1));
        const uint8_t v[] = {1, 2, 3};
        buffer.setFillPixel(Pixel(v, ImageBufferInfo(Layout::BIP, ColorSpace::Multispectral, 3,
                                                     SampleType::Uint8)));
        // A fill pixel without a conversion fails when the fill begins, with a different text from
        // the one writeStrip gives.
        EXPECT_EQ(thrownMessage([&] { buffer.beginFill(); }),
                  "No transformer exists for what you want.");
    }
    {
        ImageBuffer buffer(displayInfo(), memory.data());
        Rectangle bad;
        bad.x0 = 0;
        bad.x1 = 3;
        bad.y0 = 5;
        bad.y1 = 2;  // built field by field, bypassing validation
        // The setter takes the rectangle as it is. Its height is 2 - 5 + 1 = -2, which beginFill
        // then rejects.
        buffer.setImageRect(bad);
        EXPECT_EQ(thrownMessage([&] { buffer.beginFill(); }), kInvalidRectangleMessage);
    }
}

TEST(ImageBuffer, HugeRectanglesFailInsteadOfWrapping) {
    {
        // 2^30 pixels of 3 bytes: the row does not fit 32 bits.
        ImageBuffer buffer(displayInfo());
        // The row needs 3 * 2^30 = 3221225472 bytes, above the signed 32-bit maximum of
        // 2147483647.
        buffer.setImageRect(Rectangle(0, 0, (1 << 30) - 1, 0));
        EXPECT_THROW(buffer.beginFill(), Exception);
        EXPECT_EQ(buffer.data(), nullptr);
    }
    {
        // Rows fit, but the whole buffer passes the allocation limit.
        ImageBuffer buffer(displayInfo());
        buffer.setImageRect(Rectangle(0, 0, 99999, 99999));
        EXPECT_THROW(buffer.beginFill(), Exception);
        EXPECT_EQ(buffer.data(), nullptr);
        // The size is still reported after the failure. It is 3 * 10^10, so the product has to be
        // formed in 64 bits.
        EXPECT_EQ(buffer.bufferSize(), int64_t(300000) * 100000);
    }
}

TEST(ImageBuffer, StorageOwnershipAndRelease) {
    std::vector<uint8_t> memory(16, 0);
    ImageBuffer caller(displayInfo(), memory.data());
    // Memory from the caller is not the buffer's to hand over: the call returns null and the
    // buffer goes on using it.
    EXPECT_EQ(caller.releaseData(), nullptr);
    EXPECT_EQ(caller.data(), memory.data());
    // Two rows of one pixel need 2 * 4 = 8 bytes, within the 16 supplied.
    caller.setImageRect(Rectangle(0, 0, 0, 1));
    EXPECT_NO_THROW(strips(caller));
    EXPECT_EQ(caller.data(), memory.data());

    ImageBuffer owned(displayInfo());
    owned.setImageRect(Rectangle(0, 0, 3, 3));
    strips(owned);
    ASSERT_NE(owned.data(), nullptr);
    // Row 2 starts at 2 * 12 and column 1 adds 3 bytes; the z coordinate plays no part.
    EXPECT_EQ(owned.pixelAddress(Point(1, 2, 7)), owned.data() + 2 * 12 + 3);
    // Ownership passes to the caller, who must free the array with delete[]. The buffer forgets
    // it, so a second release returns null.
    uint8_t* taken = owned.releaseData();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(owned.data(), nullptr);
    EXPECT_EQ(owned.releaseData(), nullptr);
    delete[] taken;
    // A later, larger fill allocates anew.
    owned.setImageRect(Rectangle(0, 0, 99, 99));
    strips(owned);
    EXPECT_NE(owned.data(), nullptr);
    EXPECT_TRUE(owned.ownsData());
    // A row of 100 pixels is 300 bytes and needs no padding.
    EXPECT_GE(owned.bufferSize(), 100 * 300);
}

namespace {

// A writer whose memory holds one strip: each finished strip is copied out.
class StripStreamer : public ImageBuffer {
public:
    explicit StripStreamer(const ImageBufferInfo& info) : ImageBuffer(info) {}
    std::vector<std::string> calls;
    std::vector<uint8_t> out;

    // Treats p as relative to the strip and adds no strip origin, because data_ always starts with
    // the current strip's first row. The 64-bit casts keep the offset from overflowing.
    uint8_t* stripPixelAddress(const Point& p) override {
        return data_ + int64_t(p.y) * rowBytes_ +
               int64_t(p.x) * info_.samplesPerPixel() * info_.bytesPerSample();
    }

protected:
    void onBegin() override { calls.push_back("begin"); }
    void onPrepared() override { calls.push_back("prepared"); }
    void onBeforeTransform() override { calls.push_back("transform"); }
    void onStripDone() override {
        calls.push_back("done");
        // Must copy here, since the next strip reuses the same memory. The height is that of the
        // actual strip, so a short last strip adds just its own rows.
        out.insert(out.end(), data_, data_ + int64_t(stripRect_.height()) * rowBytes_);
    }
    void onEnd() override { calls.push_back("end"); }
    void computeBufferSize() override {
        // Sizes the storage by the strip step instead of the image height: 2 rows of 2 bytes give
        // 4 in the test below, where the full image would need 10.
        setBufferSize(int64_t(stripStep_.y) * rowBytes_);
    }
};

}  // namespace

TEST(ImageBuffer, SubclassHooksStreamOneStripAtATime) {
    ImageBufferInfo grey(Layout::BIP, ColorSpace::Grayscale, 1, SampleType::Uint8);
    StripStreamer buffer(grey);
    // Five rows in strips of two give rows 0 to 1, 2 to 3 and a single last row 4.
    buffer.setImageRect(Rectangle(0, 0, 1, 4));
    buffer.setStripHeight(2);
    const uint8_t fill[] = {7};
    buffer.setFillPixel(Pixel(fill, grey));
    buffer.beginFill();
    EXPECT_EQ(buffer.bufferSize(), 4);
    for (; buffer.hasStrip(); buffer.advanceStrip()) {
        // Covers just the strip's first row and marks it with its image row number; the second row
        // keeps the fill value.
        const uint8_t row[] = {uint8_t(buffer.stripRect().y0), 1};
        buffer.writeStrip(row, Dimension(2, 1), 2, grey, Point(0, 0, 0));
    }
    buffer.endFill();
    EXPECT_EQ(buffer.ownedCapacity(), 4);  // one strip, not the image
    // The 7, 7 after each full strip shows that reused memory is filled afresh, and the output
    // ends at 4, 1 because the last strip has one row.
    EXPECT_EQ(buffer.out, (std::vector<uint8_t>{0, 1, 7, 7, 2, 1, 7, 7, 4, 1}));
    // The first two hooks and the last run once per fill; the middle pair repeats for each of the
    // three strips.
    EXPECT_EQ(buffer.calls,
              (std::vector<std::string>{"begin", "prepared", "transform", "done", "transform",
                                        "done", "transform", "done", "end"}));
}

// Owned storage serves an image rectangle placed anywhere from the buffer's
// origin on: every pixel of the rectangle gets the fill and lies inside the
// storage (the sanitizer run catches a write past it). One that starts before
// the origin is refused before anything is allocated.
TEST(ImageBuffer, OwnedStorageReachesARectangleAwayFromTheOrigin) {
    const uint8_t fill[] = {10, 20, 30};
    // One rectangle at the origin, one away from it on both axes and one of a single pixel in
    // column 7.
    for (const Rectangle& r :
         {Rectangle(0, 0, 4, 3), Rectangle(3, 5, 6, 9), Rectangle(7, 0, 7, 0)}) {
        ImageBuffer buffer(displayInfo());
        buffer.setFillPixel(Pixel(fill, ImageBufferInfo()));
        buffer.setImageRect(r);
        buffer.setStripHeight(2);
        // The body is empty because advancing alone puts the fill pixel into each strip.
        for (buffer.beginFill(); buffer.hasStrip(); buffer.advanceStrip()) {
        }
        buffer.endFill();
        for (int32_t y = r.y0; y <= r.y1; ++y)
            for (int32_t x = r.x0; x <= r.x1; ++x) {
                // Takes image coordinates, so the loops run over the rectangle's own inclusive
                // corners.
                const uint8_t* p = buffer.pixelAddress(Point(x, y, 0));
                EXPECT_EQ(std::vector<uint8_t>(p, p + 3), (std::vector<uint8_t>{30, 20, 10}))
                    << x << "," << y;
            }
    }
    ImageBuffer before(displayInfo());
    before.setImageRect(Rectangle(-2, 0, 5, 5));
    // Looks for part of the message, so the rest of its wording may change.
    EXPECT_NE(thrownMessage([&] { before.beginFill(); }).find("before the buffer's own storage"),
              std::string::npos);
    EXPECT_EQ(before.data(), nullptr);
}
