// Device contexts, their capabilities and palettes, and page memory.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "platform/standin.h"
#include "platform/win32.h"

namespace {

// One row of the device table: how to create the device and what it must report. The factory is a
// plain function pointer, which a lambda without captures converts to, so a device is created when
// its row is tested and not when the table is built.
struct DeviceCase {
    const char* what;
    HDC (*make)();
    // numColors is -1 for depths above 8 bits. At 8 bits it is 20 and not 256, matching the number
    // of entries in the stock palette; at 1 and 4 bits it is 2 and 16.
    int technology, bitsPerPixel, numColors;
    DWORD objectType;
    bool palette;  // RC_PALETTE
};

// The enhanced metafile reports the technology of a raster display, so its object type is what
// tells it apart from a real one. It is created without a depth and reports 24 bits, whereas the
// standard metafile is given 8 and therefore has a palette.
const DeviceCase kDevices[] = {
    {"1-bit display", [] { return tvcore::createDisplayDC(8, 8, 1); }, DT_RASDISPLAY, 1, 2, OBJ_DC, false},
    {"4-bit display", [] { return tvcore::createDisplayDC(8, 8, 4); }, DT_RASDISPLAY, 4, 16, OBJ_DC, false},
    {"8-bit display", [] { return tvcore::createDisplayDC(8, 8, 8); }, DT_RASDISPLAY, 8, 20, OBJ_DC, true},
    {"16-bit display", [] { return tvcore::createDisplayDC(8, 8, 16); }, DT_RASDISPLAY, 16, -1, OBJ_DC, false},
    {"24-bit display", [] { return tvcore::createDisplayDC(8, 8, 24); }, DT_RASDISPLAY, 24, -1, OBJ_DC, false},
    {"32-bit display", [] { return tvcore::createDisplayDC(8, 8, 32); }, DT_RASDISPLAY, 32, -1, OBJ_DC, false},
    {"colour printer", [] { return tvcore::createPrinterDC(8, 8, true); }, DT_RASPRINTER, 24, -1, OBJ_DC, false},
    {"two-colour printer", [] { return tvcore::createPrinterDC(8, 8, false); }, DT_RASPRINTER, 1, 2, OBJ_DC, false},
    {"metafile", [] { return tvcore::createMetafileDC(tvcore::MetafileKind::Standard, 8, 8, 8); },
     DT_METAFILE, 8, 20, OBJ_METADC, true},
    {"enhanced metafile", [] { return tvcore::createMetafileDC(tvcore::MetafileKind::Enhanced, 8, 8); },
     DT_RASDISPLAY, 24, -1, OBJ_ENHMETADC, false},
};

TEST(DeviceCaps, ReportedPerKindOfDevice) {
    for (const DeviceCase& c : kDevices) {
        HDC dc = c.make();
        // Fatal, because the remaining checks of a row mean nothing without a device.
        ASSERT_NE(dc, nullptr) << c.what;
        EXPECT_EQ(GetDeviceCaps(dc, TECHNOLOGY), c.technology) << c.what;
        EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), c.bitsPerPixel) << c.what;
        EXPECT_EQ(GetDeviceCaps(dc, NUMCOLORS), c.numColors) << c.what;
        EXPECT_EQ(GetObjectType(dc), c.objectType) << c.what;
        // Kept so that the value after the removal below can be compared with it bit for bit.
        const int caps = GetDeviceCaps(dc, RASTERCAPS);
        // Comparing with the full mask demands both bits; a test for nonzero would pass with just
        // one of them.
        EXPECT_EQ(caps & (RC_DIBTODEV | RC_STRETCHDIB), RC_DIBTODEV | RC_STRETCHDIB) << c.what;
        EXPECT_EQ((caps & RC_PALETTE) != 0, c.palette) << c.what;
        EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 8) << c.what;

        // The removal must clear this one bit and leave the other capabilities alone. It cannot
        // disturb later rows, since each creates its own device.
        ASSERT_TRUE(tvcore::removeRasterCaps(dc, RC_STRETCHDIB));
        EXPECT_EQ(GetDeviceCaps(dc, RASTERCAPS), caps & ~RC_STRETCHDIB) << c.what;
        EXPECT_TRUE(DeleteDC(dc));
    }
}

TEST(DeviceCaps, BadHandlesAndArgumentsFail) {
    HDC stale = tvcore::createDisplayDC(4, 4, 24);
    // Deleting a real device gives a handle that was valid once, a stricter case than an arbitrary
    // number.
    ASSERT_TRUE(DeleteDC(stale));
    EXPECT_EQ(GetDeviceCaps(stale, BITSPIXEL), 0);
    EXPECT_EQ(GetObjectType(stale), 0u);
    // Read directly after the failing calls, because a later call may replace the thread's last
    // error.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DeleteDC(stale));
    EXPECT_EQ(SetStretchBltMode(stale, COLORONCOLOR), 0);
    // Covers a zero width, a negative height, two unsupported depths and an oversized surface.
    // 65536 x 65536 is 2^32 pixels, which wraps to 0 in 32-bit arithmetic, so a size check has to
    // use a wider type to catch it.
    for (auto [w, h, bits] : {std::tuple{0, 4, 24}, {4, -1, 24}, {4, 4, 2}, {4, 4, 12}, {1 << 16, 1 << 16, 24}})
        EXPECT_EQ(tvcore::createDisplayDC(w, h, bits), nullptr) << w << "x" << h << "x" << bits;
}

TEST(StretchMode, SetReturnsThePreviousMode) {
    HDC dc = tvcore::createDisplayDC(4, 4, 24);
    EXPECT_EQ(GetStretchBltMode(dc), BLACKONWHITE);
    EXPECT_EQ(SetStretchBltMode(dc, COLORONCOLOR), BLACKONWHITE);
    EXPECT_EQ(SetStretchBltMode(dc, HALFTONE), COLORONCOLOR);
    // 9 is not a stretch mode. The call returns 0 and the mode set before it stays in force, as
    // the next line checks.
    EXPECT_EQ(SetStretchBltMode(dc, 9), 0);
    EXPECT_EQ(GetStretchBltMode(dc), HALFTONE);
    DeleteDC(dc);
}

// Asks for the count with a null buffer, then copies that many entries. The second resize trims
// the result to what was really copied, so a short read gives a shorter vector instead of made-up
// black entries.
std::vector<PALETTEENTRY> entriesOf(HPALETTE palette) {
    std::vector<PALETTEENTRY> entries(GetPaletteEntries(palette, 0, 0, nullptr));
    entries.resize(GetPaletteEntries(palette, 0, UINT(entries.size()), entries.data()));
    return entries;
}

TEST(Palettes, StockDefaultPaletteHoldsTheTwentyStaticColours) {
    HPALETTE stock = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
    ASSERT_NE(stock, nullptr);
    // Asking again must give the same handle, not a new palette.
    EXPECT_EQ(GetStockObject(DEFAULT_PALETTE), stock);
    EXPECT_EQ(GetObjectType(stock), DWORD(OBJ_PAL));
    const std::vector<PALETTEENTRY> e = entriesOf(stock);
    ASSERT_EQ(e.size(), 20u);
    // Leaves out the flags byte, so that colours alone are compared.
    auto rgb = [](const PALETTEENTRY& p) { return std::tuple(p.peRed, p.peGreen, p.peBlue); };
    // Pixels refer to a palette entry by position, so these checks fix the order of the colours as
    // well as their presence.
    EXPECT_EQ(rgb(e[0]), std::tuple(0, 0, 0));
    EXPECT_EQ(rgb(e[7]), std::tuple(192, 192, 192));
    EXPECT_EQ(rgb(e[8]), std::tuple(192, 220, 192));
    EXPECT_EQ(rgb(e[9]), std::tuple(166, 202, 240));
    EXPECT_EQ(rgb(e[10]), std::tuple(255, 251, 240));
    EXPECT_EQ(rgb(e[12]), std::tuple(128, 128, 128));
    EXPECT_EQ(rgb(e[13]), std::tuple(255, 0, 0));
    EXPECT_EQ(rgb(e[19]), std::tuple(255, 255, 255));
    EXPECT_TRUE(DeleteObject(stock));  // stock objects survive deletion
    EXPECT_EQ(GetPaletteEntries(stock, 0, 0, nullptr), 20u);
}

TEST(Palettes, HalftonePaletteHas256DistinctColoursIncludingTheCube) {
    HDC dc = tvcore::createDisplayDC(4, 4, 8);
    HPALETTE halftone = CreateHalftonePalette(dc);
    const std::vector<PALETTEENTRY> e = entriesOf(halftone);
    ASSERT_EQ(e.size(), 256u);
    std::set<std::tuple<int, int, int>> distinct;
    for (const PALETTEENTRY& p : e) distinct.insert({p.peRed, p.peGreen, p.peBlue});
    // The nearest-colour loop below depends on this: of two equal entries the lower index wins, so
    // the later one would not find itself.
    EXPECT_EQ(distinct.size(), 256u);
    // The cube has six levels per channel in steps of 51, from 0 to 5 x 51 = 255. This samples its
    // 36 colours with green at 0.
    for (int r = 0; r < 6; ++r)
        for (int b = 0; b < 6; ++b) EXPECT_TRUE(distinct.count({r * 51, 0, b * 51}));
    // Every entry is its own nearest colour.
    for (UINT i = 0; i < e.size(); ++i)
        ASSERT_EQ(GetNearestPaletteIndex(halftone, RGB(e[i].peRed, e[i].peGreen, e[i].peBlue)), i);
    EXPECT_TRUE(DeleteObject(halftone));
    EXPECT_EQ(GetPaletteEntries(halftone, 0, 0, nullptr), 0u);
    DeleteDC(dc);
}

TEST(Palettes, CreatedPaletteAndNearestIndex) {
    // LOGPALETTE already contains one entry, so room for three more makes four.
    std::vector<BYTE> memory(sizeof(LOGPALETTE) + 3 * sizeof(PALETTEENTRY));
    auto* log = reinterpret_cast<LOGPALETTE*>(memory.data());
    log->palVersion = 0x300;
    log->palNumEntries = 4;
    // Entries 1 and 3 are the same colour, which sets up the tie tested below.
    const PALETTEENTRY colours[] = {{10, 10, 10, 0}, {200, 0, 0, 0}, {0, 200, 0, 0}, {200, 0, 0, 0}};
    std::copy(std::begin(colours), std::end(colours), log->palPalEntry);
    // Counting against a baseline keeps the test independent of objects that exist already.
    const size_t before = tvcore::liveGdiObjectCount();
    HPALETTE palette = CreatePalette(log);
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(tvcore::liveGdiObjectCount(), before + 1);

    struct Case {
        COLORREF colour;
        UINT index;
    };
    // The last case lies between the entries. By squared distance, (105, 105, 10) is 95² + 95² =
    // 18050 from entry 0 but 95² + 105² + 10² = 20150 from entries 1 and 2, so 0 is expected.
    for (const Case& c : {Case{RGB(0, 0, 0), 0}, Case{RGB(255, 10, 10), 1}, Case{RGB(0, 255, 0), 2},
                          Case{RGB(200, 0, 0), 1},  // ties go to the lowest index
                          Case{RGB(105, 105, 10), 0}})
        EXPECT_EQ(GetNearestPaletteIndex(palette, c.colour), c.index) << std::hex << c.colour;

    PALETTEENTRY part[4] = {};
    // Ten entries are requested from index 2 of a palette of four, so the two that remain are
    // copied. Starting at index 4, just past the end, copies none.
    EXPECT_EQ(GetPaletteEntries(palette, 2, 10, part), 2u);
    EXPECT_EQ(part[0].peGreen, 200);
    EXPECT_EQ(GetPaletteEntries(palette, 4, 1, part), 0u);

    log->palNumEntries = 0;
    EXPECT_EQ(CreatePalette(log), nullptr);
    EXPECT_TRUE(DeleteObject(palette));
    EXPECT_FALSE(DeleteObject(palette));
    EXPECT_EQ(GetNearestPaletteIndex(palette, 0), CLR_INVALID);
    // Back at the baseline, so neither the refused empty palette nor the repeated deletion changed
    // the count.
    EXPECT_EQ(tvcore::liveGdiObjectCount(), before);
}

TEST(Palettes, SelectReturnsThePreviousPalette) {
    HDC dc = tvcore::createDisplayDC(4, 4, 8);
    HPALETTE stock = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
    HPALETTE halftone = CreateHalftonePalette(dc);
    // The stock palette comes back because a new 8-bit display starts with it selected.
    EXPECT_EQ(SelectPalette(dc, halftone, FALSE), stock);
    EXPECT_EQ(SelectPalette(dc, stock, FALSE), halftone);
    EXPECT_EQ(SelectPalette(dc, halftone, FALSE), stock);
    // Deleting a selected palette keeps it working where it is selected.
    EXPECT_TRUE(DeleteObject(halftone));
    // The handle has been deleted, yet the device still realizes all 256 entries of the palette.
    EXPECT_EQ(RealizePalette(dc), 256u);
    // The old handle is still returned as the previous palette. Replacing it ends its last use, so
    // selecting it again fails on the next line.
    EXPECT_EQ(SelectPalette(dc, stock, FALSE), halftone);
    EXPECT_EQ(SelectPalette(dc, halftone, FALSE), nullptr);  // stale handle

    ASSERT_TRUE(tvcore::deselectPalette(dc));
    // Null means success here, unlike for the stale handle above. The following call proves it by
    // returning the stock palette as the previous one.
    EXPECT_EQ(SelectPalette(dc, stock, FALSE), nullptr);  // there was none
    EXPECT_EQ(SelectPalette(dc, stock, FALSE), stock);
    DeleteDC(dc);
}

TEST(Palettes, ShortenedReadAffectsOnlyTheNextCopy) {
    HPALETTE stock = static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
    PALETTEENTRY e[20];
    // The next copy of 20 entries delivers 20 - 3 = 17. The setting outlasts the counting call and
    // is used up by the first real copy.
    tvcore::shortenNextPaletteRead(3);
    EXPECT_EQ(GetPaletteEntries(stock, 0, 0, nullptr), 20u);  // counting is not a copy
    EXPECT_EQ(GetPaletteEntries(stock, 0, 20, e), 17u);
    EXPECT_EQ(GetPaletteEntries(stock, 0, 20, e), 20u);
}

TEST(VirtualMemory, CommittedZeroedPagesAndTheirRelease) {
    // The size is deliberately not a multiple of the usual page size, and the last requested byte,
    // 9999, must still be readable and writable.
    auto* p = static_cast<BYTE*>(VirtualAlloc(nullptr, 10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[9999], 0);
    p[9999] = 7;
    EXPECT_FALSE(VirtualFree(p, 10000, MEM_RELEASE));  // size must be 0
    // Release needs the exact address that the allocation returned. Both failed attempts leave the
    // block in place, so the correct call below still succeeds.
    EXPECT_FALSE(VirtualFree(p + 1, 0, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));

    EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_READWRITE), nullptr);
    // Rounding a size this close to SIZE_MAX up to whole pages would wrap round to a tiny number;
    // the request has to fail instead of returning a small block.
    EXPECT_EQ(VirtualAlloc(nullptr, SIZE_MAX - 10, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
}

}  // namespace
