// StretchDIBits onto frame buffers of every depth, metafile recording and playback,
// and saving frame buffers as PNG.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/standin.h"
#include "platform/win32.h"
#include "tests/support/test_paths.h"

namespace {

// Checks StretchDIBits by painting small synthetic bitmaps onto device contexts and reading the
// pixels back. makeDib turns colour or index functions written in display order into bitmap
// memory, blit fills in the fixed arguments, and pixelAt reads the result, so one function can
// supply both the source and the expected value. The metafile and PNG tests reuse the drawScene
// sequence and compare whole frames. Stretch mode and palette are state of the device context, so
// they must be set before the blit they are meant to affect.
struct Colour {
    int r, g, b;
    bool operator==(const Colour&) const = default;
};
// Lets the test framework print the three channels when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Colour& c) {
    return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}
// New display contexts are expected to start out white, so this also marks pixels that no blit has
// touched.
const Colour kWhite{255, 255, 255};

// A device-independent bitmap built in memory: header, colour table, rows.
struct TestDib {
    // Raw bytes, because the colour table follows the header directly and varies in length.
    // Copying a TestDib copies both buffers, so a copy can be altered freely; pointers from bmi()
    // and header() last only until this vector is resized.
    std::vector<BYTE> info;
    std::vector<BYTE> bits;
    const BITMAPINFO* bmi() const { return reinterpret_cast<const BITMAPINFO*>(info.data()); }
    BITMAPINFOHEADER& header() { return *reinterpret_cast<BITMAPINFOHEADER*>(info.data()); }
};

// bitCount 24, or 8 with the given table; pixel(x, y) in display order (y = 0 top)
// gives the colour (24) or index (8).
TestDib makeDib(int width, int height, int bitCount, bool topDown,
                const std::function<Colour(int, int)>& colourAt,
                const std::function<int(int, int)>& indexAt = nullptr,
                const std::vector<RGBQUAD>& table = {}) {
    TestDib dib;
    // Room for one table entry is kept even without a table, since BITMAPINFO itself declares one.
    // A 24-bit bitmap thus gets 40 + 4 = 44 bytes, and one with 16 colours 40 + 64 = 104.
    dib.info.resize(sizeof(BITMAPINFOHEADER) + std::max<size_t>(1, table.size()) * sizeof(RGBQUAD));
    BITMAPINFOHEADER& h = dib.header();
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = width;
    // A negative height is how the format marks rows stored from the top down.
    h.biHeight = topDown ? -height : height;
    h.biPlanes = 1;
    h.biBitCount = WORD(bitCount);
    h.biCompression = BI_RGB;
    // The count has to be given for short tables, because 0 in an 8-bit bitmap means a full table
    // of 256 entries.
    h.biClrUsed = DWORD(table.size());
    if (!table.empty()) std::memcpy(dib.info.data() + sizeof h, table.data(), table.size() * sizeof(RGBQUAD));
    // Rows are rounded up to whole 32-bit units. Five pixels at 24 bits are 120 bits, so (120 +
    // 31) / 32 = 4 units or 16 bytes, one of them padding; at 8 bits they take 8 bytes, three of
    // them padding.
    const size_t stride = ((size_t(width) * bitCount + 31) / 32) * 4;
    dib.bits.assign(stride * size_t(height), 0xAB);  // padding holds garbage
    for (int y = 0; y < height; ++y) {
        // In a bottom-up bitmap the top display row is stored last: with height 3, y = 0 goes to
        // stored row 2.
        BYTE* row = dib.bits.data() + size_t(topDown ? y : height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            // Only the function for the chosen depth is called, so the other may be null; calling
            // an empty std::function would throw.
            if (bitCount == 8) {
                row[x] = BYTE(indexAt(x, y));
            } else {
                const Colour c = colourAt(x, y);
                // The bytes of a 24-bit pixel are stored in the order blue, green, red.
                row[3 * x] = BYTE(c.b), row[3 * x + 1] = BYTE(c.g), row[3 * x + 2] = BYTE(c.r);
            }
        }
    }
    return dib;
}

// Keep the coordinates inside the frame: when GetPixel fails it returns CLR_INVALID, whose low
// three bytes are all 255, and that would read as white here.
Colour pixelAt(HDC dc, int x, int y) {
    const COLORREF c = GetPixel(dc, x, y);
    return Colour{GetRValue(c), GetGValue(c), GetBValue(c)};
}

// Red identifies the column and green the row, so a wrong sample shows which source pixel was
// taken. Channels must stay within a byte: red allows x up to 7 (230) and green y up to 6 (250),
// which covers the largest source used, 7 by 7.
Colour distinct(int x, int y) { return Colour{20 + 30 * x, 10 + 40 * y, 200 - 10 * x - 5 * y}; }

std::vector<RGBQUAD> rampTable(int n) {
    std::vector<RGBQUAD> t;
    // The members of RGBQUAD run blue, green, red, so entry i has red 7i, green 3i and blue 255 -
    // i. Entry 36 is the last whose red fits in a byte (252).
    for (int i = 0; i < n; ++i) t.push_back(RGBQUAD{BYTE(255 - i), BYTE(3 * i), BYTE(7 * i), 0});
    return t;
}

// The result passed on counts source rows, not painted ones: 6 by 6 pixels shrunk to 2 by 2 give
// 6. A refused call gives 0.
int blit(HDC dc, int xd, int yd, int wd, int hd, int xs, int ys, int ws, int hs, const TestDib& dib) {
    return StretchDIBits(dc, xd, yd, wd, hd, xs, ys, ws, hs, dib.bits.data(), dib.bmi(), DIB_RGB_COLORS,
                         SRCCOPY);
}

TEST(StretchDIBits, CopiesPixelExactlyFromEveryLayout) {
    const std::vector<RGBQUAD> table = rampTable(16);
    for (int bitCount : {24, 8})
        for (bool topDown : {true, false}) {
            SCOPED_TRACE(testing::Message() << bitCount << " bits, " << (topDown ? "top-down" : "bottom-up"));
            const int W = 5, H = 3;  // odd width: rows are padded
            // For 5 by 3 pixels this yields 0 to 14, a different index for each pixel, all within
            // the 16-entry table.
            auto index = [](int x, int y) { return (x + 5 * y) % 16; };
            auto expected = [&](int x, int y) {
                if (bitCount == 24) return distinct(x, y);
                const RGBQUAD q = table[size_t(index(x, y))];
                return Colour{q.rgbRed, q.rgbGreen, q.rgbBlue};
            };
            const TestDib dib = makeDib(W, H, bitCount, topDown, distinct, index, table);
            // The frame is larger than the bitmap on every side, so the loop below also catches
            // painting outside columns 2 to 6 and rows 1 to 3.
            HDC dc = tvcore::createDisplayDC(9, 6, 24);
            SetStretchBltMode(dc, COLORONCOLOR);
            EXPECT_EQ(blit(dc, 2, 1, W, H, 0, 0, W, H, dib), H);
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 9; ++x) {
                    const bool inside = x >= 2 && x < 2 + W && y >= 1 && y < 1 + H;
                    ASSERT_EQ(pixelAt(dc, x, y), inside ? expected(x - 2, y - 1) : kWhite) << x << "," << y;
                }
            DeleteDC(dc);
        }
}

TEST(StretchDIBits, NearestSamplingEnlargesAndShrinksByIntegerMapping) {
    // What Wine's graphics device interface does with these sizes.
    struct Case {
        int srcWidth, destWidth;
        std::vector<int> columns;  // source column of each destination column
        std::vector<int> rows;     // source row of each destination row, from the top
    };
    // Columns and rows need separate lists because they can differ when shrinking: 7 to 3 picks
    // columns 1, 4, 6 but rows 0, 2, 5, and 4 to 1 picks the last column but the top row. In the
    // enlarging cases the two lists agree.
    const Case cases[] = {
        {2, 6, {0, 0, 0, 1, 1, 1}, {0, 0, 0, 1, 1, 1}},
        {3, 7, {0, 0, 1, 1, 1, 2, 2}, {0, 0, 1, 1, 1, 2, 2}},
        {4, 6, {0, 0, 1, 2, 2, 3}, {0, 0, 1, 2, 2, 3}},
        {1, 4, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {6, 2, {2, 5}, {0, 3}},
        {7, 3, {1, 4, 6}, {0, 2, 5}},
        {5, 4, {0, 2, 3, 4}, {0, 1, 3, 4}},
        {4, 1, {3}, {0}},
        {5, 5, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases)
        for (bool topDown : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.srcWidth << " -> " << c.destWidth << (topDown ? " top-down" : ""));
            // A square source onto a square target.
            const TestDib dib = makeDib(c.srcWidth, c.srcWidth, 24, topDown, distinct);
            HDC dc = tvcore::createDisplayDC(c.destWidth, c.destWidth, 32);
            SetStretchBltMode(dc, COLORONCOLOR);
            EXPECT_EQ(blit(dc, 0, 0, c.destWidth, c.destWidth, 0, 0, c.srcWidth, c.srcWidth, dib), c.srcWidth);
            for (int y = 0; y < c.destWidth; ++y)
                for (int x = 0; x < c.destWidth; ++x)
                    ASSERT_EQ(pixelAt(dc, x, y), distinct(c.columns[size_t(x)], c.rows[size_t(y)]))
                        << x << "," << y;
            DeleteDC(dc);
        }
}

TEST(StretchDIBits, HalftoneAveragesTheCoveredSourceArea) {
    // A 4x4 black and white checkerboard halved: every target pixel covers two of each.
    const TestDib checker = makeDib(4, 4, 24, true, [](int x, int y) {
        return (x + y) % 2 ? Colour{255, 255, 255} : Colour{0, 0, 0};
    });
    HDC dc = tvcore::createDisplayDC(2, 2, 24);
    SetStretchBltMode(dc, HALFTONE);
    EXPECT_EQ(blit(dc, 0, 0, 2, 2, 0, 0, 4, 4, checker), 4);
    // Two black and two white pixels average 255 * 2 / 4 = 127.5, which is expected to round up to
    // 128.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) EXPECT_EQ(pixelAt(dc, x, y), (Colour{128, 128, 128}));
    DeleteDC(dc);

    // Two pixels onto three: the middle one straddles both halves equally; 1 x 3
    // onto 1 x 2 weighs the middle source pixel half into each target pixel.
    const TestDib pair = makeDib(2, 1, 24, false, [](int x, int) { return x ? Colour{90, 30, 200} : Colour{0, 0, 0}; });
    dc = tvcore::createDisplayDC(3, 1, 24);
    SetStretchBltMode(dc, HALFTONE);
    blit(dc, 0, 0, 3, 1, 0, 0, 2, 1, pair);
    // Each target pixel spans two thirds of a source pixel, so the outer two lie wholly inside one
    // source pixel and keep its colour unblended.
    EXPECT_EQ(pixelAt(dc, 0, 0), (Colour{0, 0, 0}));
    EXPECT_EQ(pixelAt(dc, 1, 0), (Colour{45, 15, 100}));
    EXPECT_EQ(pixelAt(dc, 2, 0), (Colour{90, 30, 200}));
    DeleteDC(dc);

    const TestDib column = makeDib(1, 3, 24, true, [](int, int y) { return Colour{60 * y, 0, 0}; });
    dc = tvcore::createDisplayDC(1, 2, 24);
    SetStretchBltMode(dc, HALFTONE);
    blit(dc, 0, 0, 1, 2, 0, 0, 1, 3, column);
    EXPECT_EQ(pixelAt(dc, 0, 0), (Colour{20, 0, 0}));   // (2 * 0 + 1 * 60) / 3
    EXPECT_EQ(pixelAt(dc, 0, 1), (Colour{100, 0, 0}));  // (1 * 60 + 2 * 120) / 3
    DeleteDC(dc);
}

TEST(StretchDIBits, SourceRectangleOriginDependsOnRowOrder) {
    // Rows from the top: colours 0, 1, 2, 3. A bottom-up bitmap's origin is its
    // lower-left corner, a top-down one's its upper-left corner.
    auto rowColour = [](int, int y) { return Colour{10 * y, 0, 0}; };
    for (bool topDown : {true, false}) {
        const TestDib dib = makeDib(1, 4, 24, topDown, rowColour);
        HDC dc = tvcore::createDisplayDC(1, 2, 24);
        SetStretchBltMode(dc, COLORONCOLOR);
        // Source rows 1..2 are rows 1 and 2 from the top either way: counted from
        // the bottom of four rows they are rows 2 and 1, painted bottom up.
        EXPECT_EQ(blit(dc, 0, 0, 1, 2, 0, 1, 1, 2, dib), 2);
        EXPECT_EQ(pixelAt(dc, 0, 0), rowColour(0, 1)) << topDown;
        EXPECT_EQ(pixelAt(dc, 0, 1), rowColour(0, 2)) << topDown;
        // Overwrites only the top target pixel. Source row 0 is the top row (red 0) of a top-down
        // bitmap but the bottom row (red 30) of a bottom-up one.
        EXPECT_EQ(blit(dc, 0, 0, 1, 1, 0, 0, 1, 1, dib), 1);
        EXPECT_EQ(pixelAt(dc, 0, 0), rowColour(0, topDown ? 0 : 3)) << topDown;
        DeleteDC(dc);
    }
}

TEST(StretchDIBits, NegativeExtentsMirrorAndTheFrameClips) {
    const TestDib dib = makeDib(3, 2, 24, true, distinct);
    HDC dc = tvcore::createDisplayDC(4, 2, 24);
    SetStretchBltMode(dc, COLORONCOLOR);
    // Destination width -3 from x = 3 covers columns 0..2, mirrored.
    EXPECT_EQ(blit(dc, 3, 0, -3, 2, 0, 0, 3, 2, dib), 2);
    // Target column 0 shows source column 2 and column 2 shows column 0; the rows are not
    // mirrored.
    for (int x = 0; x < 3; ++x) EXPECT_EQ(pixelAt(dc, x, 1), distinct(2 - x, 1)) << x;
    EXPECT_EQ(pixelAt(dc, 3, 0), kWhite);
    // Partly outside the frame on every side.
    tvcore::fillFramebuffer(dc, RGB(255, 255, 255));
    EXPECT_EQ(blit(dc, -1, -1, 6, 4, 0, 0, 3, 2, dib), 2);
    EXPECT_EQ(pixelAt(dc, 0, 0), distinct(0, 0));  // target (-1,-1) and (0,0) share source (0,0)
    // The target doubles the source from (-1,-1), so pixel (3,1) lies 4 columns and 2 rows in,
    // which halves to source (2,1). Clipping must not shift this mapping or change the returned
    // row count.
    EXPECT_EQ(pixelAt(dc, 3, 1), distinct(2, 1));
    DeleteDC(dc);
}

TEST(StretchDIBits, RefusesBadCallsWithoutPainting) {
    const TestDib good = makeDib(2, 2, 24, true, distinct);
    HDC dc = tvcore::createDisplayDC(4, 4, 24);
    struct Case {
        const char* what;
        std::function<void(TestDib&)> damage;
        int wd, ws;
        UINT usage;
        DWORD rop;
    };
    // Each case departs from a valid call in one respect only, so a missed refusal points straight
    // at the check that let it through.
    const Case cases[] = {
        {"header size", [](TestDib& d) { d.header().biSize = 12; }, 2, 2, DIB_RGB_COLORS, SRCCOPY},
        {"planes", [](TestDib& d) { d.header().biPlanes = 2; }, 2, 2, DIB_RGB_COLORS, SRCCOPY},
        {"compressed", [](TestDib& d) { d.header().biCompression = 1; }, 2, 2, DIB_RGB_COLORS, SRCCOPY},
        {"bit count", [](TestDib& d) { d.header().biBitCount = 7; }, 2, 2, DIB_RGB_COLORS, SRCCOPY},
        {"zero width", [](TestDib& d) { d.header().biWidth = 0; }, 2, 2, DIB_RGB_COLORS, SRCCOPY},
        {"zero height", [](TestDib& d) { d.header().biHeight = 0; }, 2, 2, DIB_RGB_COLORS, SRCCOPY},
        {"empty target", [](TestDib&) {}, 0, 2, DIB_RGB_COLORS, SRCCOPY},
        {"empty source", [](TestDib&) {}, 2, 0, DIB_RGB_COLORS, SRCCOPY},
        {"colour usage", [](TestDib&) {}, 2, 2, 7, SRCCOPY},
        {"raster operation", [](TestDib&) {}, 2, 2, DIB_RGB_COLORS, 0x00EE0086},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps one case's damage out of the next.
        TestDib dib = good;
        c.damage(dib);
        EXPECT_EQ(StretchDIBits(dc, 0, 0, c.wd, 2, 0, 0, c.ws, 2, dib.bits.data(), dib.bmi(), c.usage, c.rop), 0)
            << c.what;
    }
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 2, 2, 0, 0, 2, 2, nullptr, good.bmi(), DIB_RGB_COLORS, SRCCOPY), 0);
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 2, 2, 0, 0, 2, 2, good.bits.data(), nullptr, DIB_RGB_COLORS, SRCCOPY), 0);
    EXPECT_EQ(blit(dc, 0, 0, 2, 2, 5, 0, 2, 2, good), 0);  // source beside the bitmap
    EXPECT_EQ(blit(nullptr, 0, 0, 2, 2, 0, 0, 2, 2, good), 0);
    const tvcore::Framebuffer fb = tvcore::readFramebuffer(dc);
    // No refused call may have painted even part of the frame, so every channel must still be the
    // initial 255.
    EXPECT_TRUE(std::all_of(fb.rgb.begin(), fb.rgb.end(), [](uint8_t v) { return v == 255; }));
    // Refused calls are logged too. The ten cases plus null bits, null header and the source
    // beside the bitmap make 13; the call on a null context belongs to no log of this one.
    EXPECT_EQ(tvcore::blitLog(dc).size(), std::size(cases) + 3);
    EXPECT_EQ(tvcore::blitLog(dc).back().result, 0);
    DeleteDC(dc);
}

TEST(StretchDIBits, EightBitDisplayStoresIndicesOfItsPalette) {
    HDC dc = tvcore::createDisplayDC(20, 2, 8);
    SetStretchBltMode(dc, COLORONCOLOR);
    // A bitmap whose colour table is the selected (stock) palette keeps its indices.
    HPALETTE stock = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
    PALETTEENTRY entries[20];
    ASSERT_EQ(GetPaletteEntries(stock, 0, 20, entries), 20u);
    std::vector<RGBQUAD> table;
    // PALETTEENTRY holds red first and RGBQUAD blue first, so the channels are moved by name and
    // not copied as a block.
    for (const PALETTEENTRY& e : entries) table.push_back(RGBQUAD{e.peBlue, e.peGreen, e.peRed, 0});
    // The indices run backwards so that a result which merely stores the column number would fail.
    const TestDib indexed = makeDib(20, 1, 8, true, nullptr, [](int x, int) { return 19 - x; }, table);
    EXPECT_EQ(blit(dc, 0, 0, 20, 1, 0, 0, 20, 1, indexed), 1);
    // Colours of a 24-bit bitmap become the nearest palette entry.
    const TestDib colours = makeDib(3, 1, 24, true, [](int x, int) {
        return x == 0 ? Colour{250, 5, 5} : x == 1 ? Colour{1, 1, 120} : Colour{190, 190, 195};
    });
    EXPECT_EQ(blit(dc, 0, 1, 3, 1, 0, 0, 3, 1, colours), 1);
    const std::vector<uint32_t> values = tvcore::readFramebufferValues(dc);
    // Values are laid out row by row, so 0 to 19 are the top row and the second blit's pixels
    // start at 20.
    for (int x = 0; x < 20; ++x) EXPECT_EQ(values[size_t(x)], uint32_t(19 - x)) << x;
    EXPECT_EQ(values[20], 13u);  // red
    EXPECT_EQ(values[21], 4u);   // dark blue
    EXPECT_EQ(values[22], 7u);   // light grey
    // The top row holds 19 - x, so index 13 sits in column 6; reading it as a colour checks that
    // the palette maps it back to red.
    EXPECT_EQ(pixelAt(dc, 20 - 1 - 13, 0), (Colour{255, 0, 0}));

    // With the halftone palette selected, 256 distinct colours keep their indices too.
    HPALETTE halftone = CreateHalftonePalette(dc);
    SelectPalette(dc, halftone, FALSE);
    std::vector<PALETTEENTRY> all(256);
    ASSERT_EQ(GetPaletteEntries(halftone, 0, 256, all.data()), 256u);
    table.clear();
    for (const PALETTEENTRY& e : all) table.push_back(RGBQUAD{e.peBlue, e.peGreen, e.peRed, 0});
    HDC wide = tvcore::createDisplayDC(256, 1, 8);
    SelectPalette(wide, halftone, FALSE);
    SetStretchBltMode(wide, COLORONCOLOR);
    const TestDib every = makeDib(256, 1, 8, false, nullptr, [](int x, int) { return x; }, table);
    EXPECT_EQ(blit(wide, 0, 0, 256, 1, 0, 0, 256, 1, every), 1);
    const std::vector<uint32_t> stored = tvcore::readFramebufferValues(wide);
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(stored[i], i);
    DeleteDC(wide);
    DeleteDC(dc);
    // Goes last because a palette must not be deleted while a device context still has it
    // selected.
    DeleteObject(halftone);
}

TEST(StretchDIBits, LowDepthDevicesStoreTheirNearestColours) {
    struct Case {
        const char* what;
        HDC (*make)();
        Colour in, shown;
    };
    // The 1-bit cases pin the switch from black to white between grey 100 and a near-grey of 128,
    // and show that pure red counts as dark. In the 16-bit case green 129 cut to six bits is 32,
    // which widens to 32 * 4 + 2 = 130, while blue 7 cut to five bits is 0.
    const Case cases[] = {
        {"1-bit dark", [] { return tvcore::createDisplayDC(1, 1, 1); }, {100, 100, 100}, {0, 0, 0}},
        {"1-bit light", [] { return tvcore::createDisplayDC(1, 1, 1); }, {128, 128, 127}, {255, 255, 255}},
        {"1-bit red", [] { return tvcore::createDisplayDC(1, 1, 1); }, {255, 0, 0}, {0, 0, 0}},
        {"4-bit", [] { return tvcore::createDisplayDC(1, 1, 4); }, {200, 0, 0}, {255, 0, 0}},
        {"4-bit grey", [] { return tvcore::createDisplayDC(1, 1, 4); }, {150, 150, 150}, {128, 128, 128}},
        {"16-bit", [] { return tvcore::createDisplayDC(1, 1, 16); }, {255, 129, 7}, {255, 130, 0}},
        {"two-colour printer", [] { return tvcore::createPrinterDC(1, 1, false); }, {200, 200, 200}, {255, 255, 255}},
        {"colour printer", [] { return tvcore::createPrinterDC(1, 1, true); }, {1, 2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        HDC dc = c.make();
        const TestDib dib = makeDib(1, 1, 24, true, [&](int, int) { return c.in; });
        SetStretchBltMode(dc, COLORONCOLOR);
        EXPECT_EQ(blit(dc, 0, 0, 1, 1, 0, 0, 1, 1, dib), 1) << c.what;
        EXPECT_EQ(pixelAt(dc, 0, 0), c.shown) << c.what;
        DeleteDC(dc);
    }
}

// Draws a fixed sequence: a halftone enlargement of a top-down 24-bit bitmap and a
// nearest-sampled bottom-up 8-bit bitmap.
void drawScene(HDC dc) {
    const TestDib photo = makeDib(3, 3, 24, true, distinct);
    // The bitmap uses only indices 0 to 5, yet the table has nine entries, so a recording that
    // trimmed it to the used colours would be noticed.
    const std::vector<RGBQUAD> table = rampTable(9);
    const TestDib indexed = makeDib(3, 2, 8, false, nullptr, [](int x, int y) { return x + 3 * y; }, table);
    SetStretchBltMode(dc, HALFTONE);
    blit(dc, 1, 1, 7, 5, 0, 0, 3, 3, photo);
    SetStretchBltMode(dc, COLORONCOLOR);
    // Covers columns 5 to 10 and rows 4 to 7, overlapping the first bitmap's columns 1 to 7 and
    // rows 1 to 5, so the frame also depends on the drawing order.
    blit(dc, 5, 4, 6, 4, 0, 0, 3, 2, indexed);
}

TEST(Metafile, PlaybackEqualsDirectDrawing) {
    for (auto kind : {tvcore::MetafileKind::Standard, tvcore::MetafileKind::Enhanced}) {
        HDC direct = tvcore::createDisplayDC(12, 9, 24);
        drawScene(direct);
        HDC meta = tvcore::createMetafileDC(kind, 12, 9);
        drawScene(meta);
        EXPECT_EQ(GetPixel(meta, 0, 0), CLR_INVALID);  // nothing is drawn while recording

        const std::vector<tvcore::MetafileRecord> records = tvcore::metafileRecords(meta);
        // drawScene makes two mode changes and two blits, and each call becomes one record.
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[0].kind, tvcore::MetafileRecord::SetStretchBltMode);
        EXPECT_EQ(records[1].kind, tvcore::MetafileRecord::StretchDIBits);
        // The sign must survive recording, since it tells playback that the rows run from the top
        // down.
        EXPECT_EQ(records[1].header.biHeight, -3);
        EXPECT_EQ(records[3].header.biHeight, 2);
        EXPECT_EQ(records[3].colours.size(), 9u);

        HDC played = tvcore::createDisplayDC(12, 9, 24);
        // A mode that drawScene does not use, so playback that left its own mode behind would be
        // seen.
        SetStretchBltMode(played, BLACKONWHITE);
        ASSERT_TRUE(tvcore::playMetafile(meta, played));
        EXPECT_EQ(GetStretchBltMode(played), BLACKONWHITE);  // restored after playback
        const tvcore::Framebuffer a = tvcore::readFramebuffer(direct), b = tvcore::readFramebuffer(played);
        EXPECT_EQ(a.rgb, b.rgb);
        // Guards the comparison above, which two blank frames would also pass.
        EXPECT_NE(a.rgb, tvcore::readFramebuffer(tvcore::createDisplayDC(12, 9, 24)).rgb);
        // The arguments are swapped: a display context is not a recording and cannot be played.
        EXPECT_FALSE(tvcore::playMetafile(played, meta));
        DeleteDC(direct);
        DeleteDC(meta);
        DeleteDC(played);
    }
}

TEST(Metafile, RecordsPaletteSelection) {
    HDC meta = tvcore::createMetafileDC(tvcore::MetafileKind::Enhanced, 4, 4, 8);
    HPALETTE halftone = CreateHalftonePalette(meta);
    EXPECT_NE(SelectPalette(meta, halftone, FALSE), nullptr);
    RealizePalette(meta);
    const TestDib dib = makeDib(1, 1, 24, true, [](int, int) { return Colour{0, 51, 102}; });
    SetStretchBltMode(meta, COLORONCOLOR);
    blit(meta, 0, 0, 1, 1, 0, 0, 1, 1, dib);
    const auto records = tvcore::metafileRecords(meta);
    // One record each for selecting the palette, realizing it, setting the stretch mode and the
    // blit.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].palette.size(), 256u);
    // Played onto an 8-bit display with the stock palette, the recorded palette is
    // used for the drawing and the display's own is back afterwards.
    HDC display = tvcore::createDisplayDC(1, 1, 8);
    ASSERT_TRUE(tvcore::playMetafile(meta, display));
    const uint32_t index = tvcore::readFramebufferValues(display)[0];
    // The display stores only an index, so its meaning is looked up in the recorded palette; the
    // exact green and blue show that this palette, not the stock one, chose the index.
    EXPECT_EQ(records[0].palette[index].peGreen, 51);
    EXPECT_EQ(records[0].palette[index].peBlue, 102);
    // SelectPalette returns the palette that was selected before, which is how the restored one is
    // observed. It leaves the halftone palette selected, hence the order of the deletions below.
    EXPECT_EQ(SelectPalette(display, halftone, FALSE), GetStockObject(DEFAULT_PALETTE));
    DeleteDC(display);
    DeleteDC(meta);
    DeleteObject(halftone);
}

// Gives an empty frame of size 0 by 0 if the file cannot be opened or decoded, so comparing it
// with a real frame fails without a separate error path.
tvcore::Framebuffer readPNG(const std::string& path) {
    tvcore::Framebuffer fb;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return fb;
    // Has to be set before the size is computed, because PNG_IMAGE_SIZE depends on the format.
    image.format = PNG_FORMAT_RGB;
    fb.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for tightly packed rows.
    if (!png_image_finish_read(&image, nullptr, fb.rgb.data(), 0, nullptr)) return {};
    fb.width = int(image.width);
    fb.height = int(image.height);
    return fb;
}

TEST(FramebufferPNG, SavedFileReadsBackAsTheFrameBuffer) {
    HDC dc = tvcore::createDisplayDC(12, 9, 24);
    drawScene(dc);
    const std::filesystem::path dir = orvex_test::scratchDir();
    const std::string path = (dir / "scene.png").string();
    std::string error;
    ASSERT_TRUE(tvcore::saveFramebufferPNG(dc, path, &error)) << error;
    const tvcore::Framebuffer saved = readPNG(path), shown = tvcore::readFramebuffer(dc);
    EXPECT_EQ(saved.width, 12);
    EXPECT_EQ(saved.height, 9);
    EXPECT_EQ(saved.rgb, shown.rgb);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left

    const std::string nowhere = (dir / "missing" / "scene.png").string();
    // The parent directory does not exist; saving must fail, not create it, and must name the path
    // in the error.
    EXPECT_FALSE(tvcore::saveFramebufferPNG(dc, nowhere, &error));
    EXPECT_NE(error.find(nowhere), std::string::npos) << error;
    HDC meta = tvcore::createMetafileDC(tvcore::MetafileKind::Standard, 4, 4);
    EXPECT_FALSE(tvcore::saveFramebufferPNG(meta, path, &error));
    EXPECT_EQ(readPNG(path).rgb, shown.rgb);  // the earlier file is untouched
    DeleteDC(meta);
    DeleteDC(dc);
}

}  // namespace
