// The host image object, driven in-process: open, extent, georeference, and what
// Draw paints on each kind of device, pixel for pixel.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "buffer/exception.h"
#include "file/orvex_navigator.h"
#include "host/orvex_factory.h"
#include "host/orvex_image.h"
#include "platform/standin.h"
#include "tests/host/host_fixture.h"
#include "tests/support/decode_fixture.h"
#include "tests/support/test_paths.h"

using host_test::Picture;

namespace {

class CountingNotifier : public Notifier {
public:
    void Notify() override { ++calls; }
    // Tests expect 1 after a draw that painted and 0 after one that did not.
    int calls = 0;
};

// Owns a device context and deletes it at the end of the scope. A copy would delete the same
// handle twice, so pass the HDC it converts to instead.
struct DC {
    HDC hdc;
    explicit DC(HDC h) : hdc(h) {}
    ~DC() { DeleteDC(hdc); }
    operator HDC() const { return hdc; }  // NOLINT
};

// The scratch directory of the running test, made afresh on the first call only.
const std::filesystem::path& testDir() {
    // The static name remembers which test asked last, so files from an earlier makeFile in the
    // same test stay in place. The key leaves out the suite, so tests that run one after the other
    // need different names. It must be called inside a running test, since there is no current
    // test info elsewhere.
    static std::string test;
    static std::filesystem::path dir;
    const std::string current = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (current != test) {
        test = current;
        dir = orvex_test::scratchDir();
    }
    return dir;
}

std::string makeFile(const std::string& name, int w, int h, int channels, int levels,
                     std::optional<host_test::FixtureGeo> geo = std::nullopt) {
    // A repeated name in one test overwrites the earlier file, which the loops below rely on when
    // they reuse "open.orx" or "geo.orx".
    const auto path = testDir() / name;
    host_test::writeOrvex(path, host_test::testPattern(w, h, channels), levels, geo);
    return path.string();
}

std::unique_ptr<OrvexImage> opened(const std::string& path) {
    auto image = std::make_unique<OrvexImage>(path.c_str());
    // Exceptions from Open pass through to the test, so use this only where opening should
    // succeed; the failure tests call Open themselves.
    image->Open(path.c_str());
    return image;
}

int hostCodeOf(CException* e) {
    auto* image = dynamic_cast<ImageException*>(e);
    // The code is read before Delete, after which the caller must not touch the exception again.
    // Another kind of CException gives -1, which matches none of the expected codes.
    const int code = image ? image->GetCode() : -1;
    e->Delete();
    return code;
}

// The right and bottom edges are inclusive: 50 x 20 at (0, 0) gives {0, 0, 49, 19}. An image's
// extent differs, as its right and bottom equal the width and height.
RECT deviceRect(int x, int y, int w, int h) { return RECT{x, y, x + w - 1, y + h - 1}; }

int successfulBlits(HDC hdc) {
    int n = 0;
    // The log also keeps attempts that returned 0, so its size can be larger than this count.
    for (const auto& b : tvcore::blitLog(hdc)) n += b.result != 0;
    return n;
}

TEST(OrvexImage, OpenReportsExtentBitsPerPixelAndCoarsestLevel) {
    struct Case {
        int w, h, channels, levels, bits, coarsestW, coarsestH;
    };
    // The coarsest size halves with rounding up once per level: 101 becomes 51, 26, 13 and 67
    // becomes 34, 17, 9. With no levels it is the image size itself. Bits per pixel are 8 times
    // the channels.
    const Case cases[] = {{101, 67, 1, 3, 8, 13, 9}, {120, 80, 3, 2, 24, 30, 20}, {64, 48, 3, 0, 24, 64, 48}};
    for (const Case& c : cases) {
        const auto image = opened(makeFile("open.orx", c.w, c.h, c.channels, c.levels));
        const RECT extent = image->GetExtent();
        EXPECT_EQ(extent.left, 0);
        EXPECT_EQ(extent.top, 0);
        EXPECT_EQ(extent.right, c.w);
        EXPECT_EQ(extent.bottom, c.h);
        EXPECT_EQ(image->GetBitsPerPixel(), c.bits);
        EXPECT_EQ(image->coarsestWidth(), c.coarsestW);
        EXPECT_EQ(image->coarsestHeight(), c.coarsestH);
        EXPECT_STREQ(image->GetPath(), (testDir() / "open.orx").c_str());
        // Grey images get the grey ramp at open; colour images keep the table untouched.
        const RGBQUAD& entry = image->bitmapInfo().colours[200];
        // Any entry other than 0 tells a ramp from an untouched table; at 0 both would read the
        // same.
        const int expected = c.channels < 3 ? 200 : 0;
        EXPECT_EQ(entry.rgbBlue, expected);
        // The ramp fills the reserved byte as well as the colours, so it is 200 too for a grey
        // image.
        EXPECT_EQ(entry.rgbReserved, expected);
    }
}

TEST(OrvexImage, GeoreferenceTransformFollowsTheFileOrThePixelGrid) {
    struct Case {
        std::optional<host_test::FixtureGeo> geo;
        ECoordinateSystem expected;
    };
    // The origin is the outer corner of the first pixel. Without a georeference the lower-left
    // pixel's centre is (0, 0), so 80 rows put the top at 79.5. With one, half a pixel is taken
    // off x and added to y: -179.82421875 less 0.17578125 is -180. The y scale is negative because
    // rows run downward.
    const Case cases[] = {
        {std::nullopt, {true, -0.5, 79.5, 1.0, -1.0}},
        {host_test::FixtureGeo{500000.0, 4000000.0, 2.0, 2.0}, {true, 499999.0, 4000001.0, 2.0, -2.0}},
        {host_test::FixtureGeo{-179.82421875, 89.82421875, 0.3515625, 0.3515625},
         {true, -180.0, 90.0, 0.3515625, -0.3515625}},
    };
    for (const Case& c : cases) {
        const auto image = opened(makeFile("geo.orx", 100, 80, 3, 2, c.geo));
        for (int call = 0; call < 2; ++call) {  // computed once, handed out every time
            ECoordinateSystem cs;
            ASSERT_TRUE(image->GetGeoReference(cs));
            EXPECT_TRUE(cs.valid);
            EXPECT_DOUBLE_EQ(cs.originX, c.expected.originX);
            EXPECT_DOUBLE_EQ(cs.originY, c.expected.originY);
            EXPECT_DOUBLE_EQ(cs.scaleX, c.expected.scaleX);
            EXPECT_DOUBLE_EQ(cs.scaleY, c.expected.scaleY);
        }
    }
}

TEST(OrvexImage, BeforeOpenEverythingIsEmptyAndNothingIsPainted) {
    OrvexImage image("never-opened.orx");
    const RECT extent = image.GetExtent();
    EXPECT_EQ(extent.right, 0);
    EXPECT_EQ(extent.bottom, 0);
    EXPECT_EQ(image.GetBitsPerPixel(), 0);
    ECoordinateSystem cs;
    // A value that no default would produce, so that a write by the failing call would show.
    cs.originX = 42.0;
    EXPECT_FALSE(image.GetGeoReference(cs));
    EXPECT_EQ(cs.originX, 42.0);  // left unchanged
    DC dc(tvcore::createDisplayDC(50, 50, 24));
    image.Draw(dc, deviceRect(0, 0, 50, 50), host_test::wholeImage(10, 10), nullptr, nullptr);
    // The whole log must be empty, which is stricter than no successful blit: not even an attempt
    // is allowed before Open.
    EXPECT_TRUE(tvcore::blitLog(dc).empty());
}

TEST(OrvexImage, OpenFailuresReachTheHost) {
    const auto dir = testDir();
    // A path the C library cannot open: the host's exception 1004, before any reading.
    {
        OrvexImage image;
        try {
            image.Open((dir / "missing.orx").c_str());
            // Reached only if Open did not throw. It records the failure and lets the remaining
            // blocks run.
            ADD_FAILURE() << "opened a missing file";
        } catch (CException* e) {
            EXPECT_EQ(hostCodeOf(e), 1004);
        }
        EXPECT_FALSE(image.isOpen());
    }
    // A path longer than the host's path text is refused, not cut.
    {
        OrvexImage image;
        const std::string longPath = (dir / std::string(300, 'a')).string() + ".orx";
        try {
            image.Open(longPath.c_str());
            ADD_FAILURE() << "accepted a path beyond the host's capacity";
        } catch (CException* e) {
            EXPECT_EQ(hostCodeOf(e), 1004);
        }
        // The refused path leaves the stored path empty, so no part of it was copied.
        EXPECT_EQ(std::string(image.GetPath()), "");
    }
    // A file that is no Orvex file: the library's own exception, unchanged.
    {
        const auto bogus = dir / "bogus.orx";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // Open reads it.
        std::ofstream(bogus) << "this is not an Orvex file at all, just some text";
        OrvexImage image(bogus.c_str());
        try {
            image.Open(bogus.c_str());
            ADD_FAILURE() << "opened a text file";
        } catch (const Vantor::Exception& e) {
            // The message must name the file, which tells this exception from a general one of the
            // library.
            EXPECT_NE(Vantor::messageOf(e).find(bogus.string()), std::string::npos) << Vantor::messageOf(e);
        }
        EXPECT_FALSE(image.isOpen());
        EXPECT_EQ(image.GetBitsPerPixel(), 0);
    }
}

TEST(OrvexImage, TooLongPathIsRefusedAtConstructionAndTheFactoryReturnsNull) {
    // The capacity includes the terminating zero: a path of exactly kPathCapacity characters is
    // one too long, and one character fewer is the longest that fits.
    const std::string longPath(Image::kPathCapacity, 'x');
    try {
        OrvexImage image(longPath.c_str());
        ADD_FAILURE() << "constructed with a path beyond the host's capacity";
    } catch (CException* e) {
        EXPECT_EQ(hostCodeOf(e), 1004);
    }
    OrvexFactory factory;
    // The factory turns the constructor's exception into a null pointer, so its caller has to test
    // the result instead of catching.
    EXPECT_EQ(factory.CreateImage(longPath.c_str()), nullptr);
    // No such file exists, so creating an image does not touch the disk; that is left to Open. The
    // caller owns the returned object.
    std::unique_ptr<Image> fits(factory.CreateImage(std::string(Image::kPathCapacity - 1, 'x').c_str()));
    EXPECT_NE(fits, nullptr);
}

// A draw on a 24-bit display equals the decode of the chosen view, stretched by
// nearest sampling onto the device rectangle.
TEST(OrvexImageDraw, TrueColourDisplayShowsTheDecodedViewPixelForPixel) {
    const std::string rgb = makeFile("rgb.orx", 120, 80, 3, 2);
    const std::string grey = makeFile("grey.orx", 101, 67, 1, 3);
    const std::string geo = makeFile("geo.orx", 90, 60, 3, 2, host_test::FixtureGeo{1000.5, 2059.5, 1.0, 1.0});
    const std::string cmyk = makeFile("cmyk.orx", 70, 50, 4, 2);
    struct Case {
        const char* what;
        std::string path;
        ImageRect rect;
        int w, h;
        int scale;
    };
    // The scale follows from the doubled device size. A 30 x 20 device asks for 60 x 40, which is
    // level 1 of the 120 x 80 image, while 60 x 40 asks for the full resolution, level 0. A 20 x
    // 15 device is below the coarsest 30 x 20 in both directions, so level 2 is used. A negative
    // scale stands for an enlarged view.
    const Case cases[] = {
        {"whole image one to one", rgb, host_test::wholeImage(120, 80), 120, 80, 0},
        {"whole image halved", rgb, host_test::wholeImage(120, 80), 60, 40, 0},
        {"whole image quartered", rgb, host_test::wholeImage(120, 80), 30, 20, 1},
        {"enlarged", rgb, host_test::wholeImage(120, 80), 250, 170, -2},
        {"part of the image", rgb, ImageRect{10, 70, 90, 20}, 50, 30, 0},
        {"beyond the edges", rgb, ImageRect{-20, 100, 140, -20}, 80, 60, 0},
        {"smaller than the coarsest level", rgb, host_test::wholeImage(120, 80), 20, 15, 2},
        {"grey", grey, host_test::wholeImage(101, 67), 101, 67, 0},
        {"georeferenced", geo, host_test::wholeImage(90, 60), 90, 60, 0},
        {"four bands", cmyk, host_test::wholeImage(70, 50), 70, 50, 0},
        {"georeferenced part", geo, ImageRect{30.5, 50.25, 80, 10}, 40, 40, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto image = opened(c.path);
        // The display is larger than the painted area, which leaves a margin on every side for the
        // checks on white pixels below.
        DC dc(tvcore::createDisplayDC(c.w + 20, c.h + 10, 24));
        CountingNotifier notifier;
        // Counted after opening, so that only what Draw itself allocates can change the number.
        const size_t pages = tvcore::liveVirtualAllocationCount();
        image->Draw(dc, deviceRect(7, 3, c.w, c.h), c.rect, nullptr, &notifier);
        EXPECT_EQ(tvcore::liveVirtualAllocationCount(), pages);  // bitmap memory released
        ASSERT_EQ(successfulBlits(dc), 1);
        EXPECT_EQ(notifier.calls, 1);
        // No case expects 99, so it would show if expectedPaint left the scale unset.
        int scale = 99;
        const Picture expected = host_test::expectedPaint(c.path, c.rect, c.w, c.h, &scale);
        EXPECT_EQ(scale, c.scale);
        // The image's own navigator must have chosen the same level as the reference; otherwise a
        // difference in pixels would say little about the painting.
        EXPECT_EQ(image->navigator()->scale(), scale);
        const host_test::Difference d = host_test::compare(expected, host_test::framebufferArea(dc, 7, 3, c.w, c.h));
        EXPECT_EQ(d.count, 0) << d.first;
        // Outside the device rectangle the display keeps its white.
        EXPECT_EQ(GetPixel(dc, 6, 3), RGB(255, 255, 255));
        // The painted area ends at column 7 + w - 1, so this is the first column to its right, in
        // the last painted row; the check above takes the column just left of it.
        EXPECT_EQ(GetPixel(dc, 7 + c.w, 3 + c.h - 1), RGB(255, 255, 255));
    }
}

// On a 50 x 20 device this rectangle decodes at full resolution into a view of
// 101 x 40 pixels: the view runs from the truncated left to the truncated right
// corner inclusive, and twice the device (100 x 40) is not exceeded.
const ImageRect kView101x40{0, 39, 100, 0};
RECT device50x20() { return RECT{0, 0, 49, 19}; }

TEST(OrvexImageDraw, BitmapHeaderFollowsTheImageAndTheDevice) {
    // The odd width of 101 makes row padding visible: 303 bytes of colour round up to 304, and 101
    // indices to 104.
    const std::string rgb = makeFile("rgb.orx", 101, 40, 3, 1);
    const std::string grey = makeFile("grey.orx", 101, 40, 1, 1);
    struct Case {
        const char* what;
        std::string path;
        // A function and not a handle, so that a device exists only while its own case runs and DC
        // can delete it.
        HDC (*make)();
        int bitCount, colours;
        bool bottomUp, mapped;
    };
    // Mapping is expected where a colour image goes to a palette device or a two-colour printer.
    // Grey images keep their own 256-entry ramp even on an 8-bit display. The 8-bit display offers
    // the 20 colours of the stock palette, while the 8-bit metafile gets 256.
    const Case cases[] = {
        {"rgb on a 24-bit display", rgb, [] { return tvcore::createDisplayDC(101, 40, 24); }, 24, 0, false,
         false},
        {"grey on a 24-bit display", grey, [] { return tvcore::createDisplayDC(101, 40, 24); }, 8, 256,
         false, false},
        {"rgb on an 8-bit display", rgb, [] { return tvcore::createDisplayDC(101, 40, 8); }, 8, 20, false,
         true},
        {"grey on an 8-bit display", grey, [] { return tvcore::createDisplayDC(101, 40, 8); }, 8, 256,
         false, false},
        {"rgb on a colour printer", rgb, [] { return tvcore::createPrinterDC(101, 40, true); }, 24, 0,
         false, false},
        {"rgb on a two-colour printer", rgb, [] { return tvcore::createPrinterDC(101, 40, false); }, 8, 256,
         false, true},
        {"rgb on a metafile", rgb,
         [] { return tvcore::createMetafileDC(tvcore::MetafileKind::Standard, 101, 40, 24); }, 24, 0, true, false},
        {"rgb on an 8-bit enhanced metafile", rgb,
         [] { return tvcore::createMetafileDC(tvcore::MetafileKind::Enhanced, 101, 40, 8); }, 8, 256, true, true},
        {"grey on a metafile", grey,
         [] { return tvcore::createMetafileDC(tvcore::MetafileKind::Standard, 101, 40, 24); }, 8, 256, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto image = opened(c.path);
        DC dc(c.make());
        image->Draw(dc, device50x20(), kView101x40, nullptr, nullptr);
        const auto log = tvcore::blitLog(dc);
        ASSERT_EQ(log.size(), 1u);
        const tvcore::BlitRecord& b = log[0];
        EXPECT_NE(b.result, 0);
        EXPECT_EQ(b.header.biSize, 40u);
        EXPECT_EQ(b.header.biWidth, 101);
        // A negative height marks rows stored top-down, a positive one bottom-up, which is the
        // form metafiles get.
        EXPECT_EQ(b.header.biHeight, c.bottomUp ? 40 : -40);
        EXPECT_EQ(b.header.biPlanes, 1);
        EXPECT_EQ(b.header.biBitCount, c.bitCount);
        EXPECT_EQ(b.header.biCompression, DWORD(BI_RGB));
        EXPECT_EQ(b.header.biClrUsed, DWORD(c.colours));
        EXPECT_EQ(b.header.biClrImportant, DWORD(c.colours));
        EXPECT_EQ(b.usage, UINT(DIB_RGB_COLORS));
        EXPECT_EQ(b.rop, DWORD(SRCCOPY));
        EXPECT_EQ(b.xDest, 0);
        EXPECT_EQ(b.destWidth, 50);
        EXPECT_EQ(b.destHeight, 20);
        // The source is the whole decoded view, not the 50 x 20 of the destination: shrinking is
        // left to the device's stretch.
        EXPECT_EQ(b.srcWidth, 101);
        EXPECT_EQ(b.srcHeight, 40);
        EXPECT_EQ(image->mapToPalette(), c.mapped);
        EXPECT_EQ(image->rowBytes(), c.bitCount == 8 ? 104 : 304);
        // Only unmapped grey images reach this; a mapped bitmap also has 256 colours on the
        // two-colour printer, but these come from a palette.
        if (c.colours == 256 && !c.mapped) {
            // The grey ramp of the image.
            ASSERT_EQ(b.colours.size(), 256u);
            EXPECT_EQ(b.colours[77].rgbRed, 77);
            EXPECT_EQ(b.colours[77].rgbGreen, 77);
            EXPECT_EQ(b.colours[77].rgbBlue, 77);
        }
    }
}

// On an 8-bit display colour images are decoded as colour and handed over as indices
// of the display's palette; what the display shows is the nearest palette colour of
// every decoded pixel.
TEST(OrvexImageDraw, PaletteDisplayShowsTheNearestPaletteColours) {
    const std::string rgb = makeFile("rgb.orx", 101, 40, 3, 1);
    for (const char* palette : {"stock", "halftone"}) {
        SCOPED_TRACE(palette);
        const auto image = opened(rgb);
        DC dc(tvcore::createDisplayDC(101, 40, 8));
        // Stays null for the stock palette and so also serves as the flag for the choices below.
        HPALETTE halftone = nullptr;
        if (std::string(palette) == "halftone") {
            halftone = CreateHalftonePalette(dc);
            // Must come before Draw, which takes its colours from the palette selected at that
            // moment.
            SelectPalette(dc, halftone, FALSE);
        }
        image->Draw(dc, deviceRect(0, 0, 101, 40), kView101x40, nullptr, nullptr);
        ASSERT_EQ(successfulBlits(dc), 1);
        EXPECT_EQ(image->paletteColourCount(), halftone ? 256 : 20);
        EXPECT_FALSE(image->ownsPalette());  // the display's own palette
        HPALETTE shown = halftone ? halftone : static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE));
        Picture expected = host_test::expectedPaint(rgb, kView101x40, 101, 40);
        // With no buffer given, GetPaletteEntries returns the number of entries, which sizes the
        // vector for the second call.
        std::vector<PALETTEENTRY> entries(GetPaletteEntries(shown, 0, 0, nullptr));
        GetPaletteEntries(shown, 0, UINT(entries.size()), entries.data());
        for (size_t i = 0; i < expected.pixels.size(); i += 3) {
            // Nearest sampling mixes no colours, so replacing colours after the stretch gives the
            // same picture as the image's own order, which maps first and stretches later.
            const PALETTEENTRY& e = entries[GetNearestPaletteIndex(
                shown, RGB(expected.pixels[i], expected.pixels[i + 1], expected.pixels[i + 2]))];
            expected.pixels[i] = e.peRed, expected.pixels[i + 1] = e.peGreen, expected.pixels[i + 2] = e.peBlue;
        }
        const host_test::Difference d = host_test::compare(expected, host_test::framebufferArea(dc, 0, 0, 101, 40));
        EXPECT_EQ(d.count, 0) << d.first;
        if (halftone) {
            // The palette has to be swapped out before it is deleted, as the DC lives until the
            // end of the loop body.
            SelectPalette(dc, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
            DeleteObject(halftone);
        }
    }
}

// A metafile receives the rows bottom-up (a positive height and the rows reversed)
// and, played back, shows the same picture as a display.
TEST(OrvexImageDraw, MetafileGetsRowsBottomUpAndPlaysBackAsTheDisplayShows) {
    const std::string rgb = makeFile("rgb.orx", 101, 40, 3, 1);
    // The reference depth decides the form of the recorded bitmap: 24 keeps colour, 8 makes the
    // image map to palette indices.
    for (int reference : {24, 8}) {
        SCOPED_TRACE(reference);
        const auto image = opened(rgb);
        DC display(tvcore::createDisplayDC(150, 60, 24));
        DC metafile(tvcore::createMetafileDC(tvcore::MetafileKind::Standard, 150, 60, reference));
        const size_t pages = tvcore::liveVirtualAllocationCount();
        // The same image draws on both devices in turn, so the second draw must not depend on the
        // row order left by the first.
        image->Draw(display, deviceRect(5, 5, 50, 20), kView101x40, nullptr, nullptr);
        image->Draw(metafile, deviceRect(5, 5, 50, 20), kView101x40, nullptr, nullptr);
        EXPECT_EQ(tvcore::liveVirtualAllocationCount(), pages);  // the reversed copy too

        std::vector<tvcore::MetafileRecord> blits;
        for (auto& r : tvcore::metafileRecords(metafile))
            if (r.kind == tvcore::MetafileRecord::StretchDIBits) blits.push_back(r);
        ASSERT_EQ(blits.size(), 1u);
        const tvcore::MetafileRecord& r = blits[0];
        EXPECT_EQ(r.header.biHeight, 40);
        // Rows are rounded up to 4 bytes: 303 becomes 304 and 101 becomes 104.
        const size_t stride = reference == 24 ? 304 : 104;
        ASSERT_EQ(r.bits.size(), stride * 40);
        // The unstretched view is the right reference here, because the metafile stores the bitmap
        // as decoded and stretches it only when played.
        const Picture expected = host_test::decodedView(rgb, kView101x40, 50, 20);
        ASSERT_EQ(expected.width, 101);
        if (reference == 24) {
            // Row 0 in memory is the bottom row of the picture.
            for (int x = 0; x < 101; ++x) {
                // Bitmap pixels are stored blue, green, red, so offset 2 is red and matches
                // channel 0 of the picture. The next check takes green from the last row in
                // memory, which is the top row.
                ASSERT_EQ(r.bits[size_t(x) * 3 + 2], expected.at(x, 39)[0]) << x;
                ASSERT_EQ(r.bits[39 * stride + size_t(x) * 3 + 1], expected.at(x, 0)[1]) << x;
            }
            DC target(tvcore::createDisplayDC(150, 60, 24));
            ASSERT_TRUE(tvcore::playMetafile(metafile, target));
            const auto a = tvcore::readFramebuffer(display), b = tvcore::readFramebuffer(target);
            // Whole frame buffers are compared, so the white around the painted area must match as
            // well.
            EXPECT_EQ(a.rgb, b.rgb);
        } else {
            // Halftone palette owned by the image, indices at the 4-byte-rounded width.
            EXPECT_TRUE(image->ownsPalette());
            EXPECT_EQ(r.header.biBitCount, 8);
            EXPECT_EQ(r.colours.size(), 256u);
            for (int x = 0; x < 101; ++x) {
                // Row 39 is the bottom of the picture and comes first in the recorded bits.
                const uint8_t* px = expected.at(x, 39);
                const UINT nearest = GetNearestPaletteIndex(image->palette(), RGB(px[0], px[1], px[2]));
                ASSERT_EQ(r.bits[size_t(x)], nearest) << x;
            }
        }
    }
}

TEST(OrvexImageDraw, TwoColourPrinterGetsGreyIndices) {
    const std::string rgb = makeFile("rgb.orx", 64, 32, 3, 1);
    const auto image = opened(rgb);
    DC printer(tvcore::createPrinterDC(64, 32, false));
    image->Draw(printer, deviceRect(0, 0, 64, 32), host_test::wholeImage(64, 32), nullptr, nullptr);
    const auto log = tvcore::blitLog(printer);
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(log[0].colours.size(), 256u);
    // Entry 90 holding 90 shows the table is a grey ramp and not the halftone palette.
    EXPECT_EQ(log[0].colours[90].rgbRed, 90);
    EXPECT_EQ(log[0].colours[90].rgbBlue, 90);
    EXPECT_TRUE(image->ownsPalette());
    // A second draw replaces the owned palette without leaking it.
    const size_t live = tvcore::liveGdiObjectCount();
    image->Draw(printer, deviceRect(0, 0, 64, 32), host_test::wholeImage(64, 32), nullptr, nullptr);
    EXPECT_EQ(tvcore::liveGdiObjectCount(), live);
}

TEST(OrvexImageDraw, RefusedDevicesAndAbsorbedFailuresPaintNothing) {
    const std::string rgb = makeFile("rgb.orx", 120, 80, 3, 2);
    struct Case {
        const char* what;
        HDC (*make)();
        ImageRect rect;
        RECT device;
    };
    // The first three cases take away one thing the device needs, and the last one spoils the
    // view. There the 40 x 2 device is not below the coarsest 30 x 20 in both directions, so 80 x
    // 4 pixels are asked for a rectangle ten million units wide, far more than the coarsest of two
    // levels can shrink to that size.
    const Case cases[] = {
        {"no stretched-bitmap support",
         [] {
             HDC dc = tvcore::createDisplayDC(120, 80, 24);
             tvcore::removeRasterCaps(dc, RC_STRETCHDIB);
             return dc;
         },
         host_test::wholeImage(120, 80), deviceRect(0, 0, 120, 80)},
        {"no bitmap-to-device support",
         [] {
             HDC dc = tvcore::createPrinterDC(120, 80, true);
             tvcore::removeRasterCaps(dc, RC_DIBTODEV);
             return dc;
         },
         host_test::wholeImage(120, 80), deviceRect(0, 0, 120, 80)},
        {"no palette selected",
         [] {
             HDC dc = tvcore::createDisplayDC(120, 80, 8);
             tvcore::deselectPalette(dc);
             return dc;
         },
         host_test::wholeImage(120, 80), deviceRect(0, 0, 120, 80)},
        {"a view that needs more than the coarsest level", [] { return tvcore::createDisplayDC(120, 80, 24); },
         ImageRect{0, 1e7, 1e7, 0}, deviceRect(0, 0, 40, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto image = opened(rgb);
        DC dc(c.make());
        CountingNotifier notifier;
        const size_t pages = tvcore::liveVirtualAllocationCount();
        // The draw must return normally, so the missing blit and the silent notifier are the only
        // signs of the failure.
        EXPECT_NO_THROW(image->Draw(dc, c.device, c.rect, nullptr, &notifier));
        EXPECT_EQ(tvcore::liveVirtualAllocationCount(), pages);
        EXPECT_EQ(successfulBlits(dc), 0);
        EXPECT_EQ(notifier.calls, 0);
    }
}

TEST(OrvexImageDraw, DecodeFailureAfterOpenIsAbsorbed) {
    const std::string path = makeFile("cut.orx", 120, 80, 3, 2);
    // The file is opened while still whole, so that the failure falls into the decode inside Draw
    // and not into Open.
    const auto image = opened(path);
    // The coefficients vanish under the open image: the decode fails, the draw paints
    // nothing and returns normally.
    std::filesystem::resize_file(path, 200);
    DC dc(tvcore::createDisplayDC(120, 80, 24));
    const size_t pages = tvcore::liveVirtualAllocationCount();
    EXPECT_NO_THROW(image->Draw(dc, deviceRect(0, 0, 120, 80), host_test::wholeImage(120, 80), nullptr, nullptr));
    EXPECT_EQ(successfulBlits(dc), 0);
    EXPECT_EQ(tvcore::liveVirtualAllocationCount(), pages);  // the bitmap allocated before the failure is gone
}

TEST(OrvexImageDraw, DeviceAndRectangleFailuresReachTheHost) {
    const std::string rgb = makeFile("rgb.orx", 120, 80, 3, 2);
    const auto image = opened(rgb);
    // The palette returns fewer entries than it reports: ImageException 1009.
    {
        DC dc(tvcore::createDisplayDC(120, 80, 8));
        // Set just before the draw, so that the palette read it shortens is the one Draw makes.
        tvcore::shortenNextPaletteRead(3);
        try {
            image->Draw(dc, deviceRect(0, 0, 120, 80), host_test::wholeImage(120, 80), nullptr, nullptr);
            ADD_FAILURE() << "short palette read went unnoticed";
        } catch (CException* e) {
            EXPECT_EQ(hostCodeOf(e), 1009);
        }
        EXPECT_EQ(successfulBlits(dc), 0);
    }
    DC dc(tvcore::createDisplayDC(120, 80, 24));
    // An image rectangle whose corners give no valid world rectangle.
    for (const ImageRect& r : {ImageRect{0, 0, 120, 80}, ImageRect{100, 80, 10, 0}}) {
        // The first rectangle has top and bottom swapped (top 0, bottom 80), the second has its
        // left edge at 100, beyond its right edge at 10.
        try {
            image->Draw(dc, deviceRect(0, 0, 120, 80), r, nullptr, nullptr);
            ADD_FAILURE() << "invalid rectangle accepted";
        } catch (const Vantor::GeometryException& e) {
            EXPECT_STREQ(e.getMessage(),
                         "Error constructing rectangle object: points do not specify a valid rectangle.");
        }
    }
    // A device rectangle with its corners swapped gives a negative size.
    try {
        // With inclusive edges the width is 10 - 50 + 1 = -39, while the height of 80 is valid.
        image->Draw(dc, RECT{50, 0, 10, 79}, host_test::wholeImage(120, 80), nullptr, nullptr);
        ADD_FAILURE() << "negative size accepted";
    } catch (const Vantor::GeometryException& e) {
        EXPECT_STREQ(e.getMessage(), "Error construction a dimension object: Cannot have negative dimensions");
    }
    // One check covers the three failing draws on this display, each of which threw before it
    // painted.
    EXPECT_EQ(successfulBlits(dc), 0);
}

}  // namespace

namespace {

// Files whose colour scheme disagrees with their band count: the bitmap laid out
// for the bands cannot hold what the buffer would write in the scheme's form, so
// nothing is painted (and nothing is written past the bitmap's rows).
TEST(OrvexImageDraw, ColourSchemeThatContradictsTheBandsPaintsNothing) {
    struct Case {
        const char* what;
        int32_t bands;
        uint32_t scheme;
    };
    // One case has more colours in the scheme than bands, the other fewer, so both directions of
    // the mismatch are drawn.
    const Case cases[] = {{"colour scheme over one band", 1, 0}, {"grey scheme over three bands", 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvex_test::DecodeFixtureOptions o;
        o.bands = c.bands;
        // The scheme is set through the metadata, which writeOrvex has no option for; hence the
        // other fixture here.
        o.metadata.addValue<uint32_t>("IMAGE::COLOR_SCHEME", c.scheme);
        const auto fixture = orvex_test::makeDecodeFixture(o, testDir().string(), "scheme.orx");
        const auto image = opened(fixture.path);
        // The two depths lead to different bitmaps, plain and mapped to a palette, and the
        // mismatch must stop both. The same image serves both draws.
        for (int depth : {24, 8}) {
            DC dc(tvcore::createDisplayDC(o.width, o.height, depth));
            const size_t pages = tvcore::liveVirtualAllocationCount();
            EXPECT_NO_THROW(image->Draw(dc, deviceRect(0, 0, o.width, o.height),
                                        host_test::wholeImage(o.width, o.height), nullptr, nullptr));
            EXPECT_EQ(successfulBlits(dc), 0) << depth;
            EXPECT_EQ(tvcore::liveVirtualAllocationCount(), pages);
        }
    }
}

// A display palette of more than 256 colours: the bitmap's colour table holds the
// first 256, and every index handed over lies within them.
TEST(OrvexImageDraw, PaletteLargerThanAColourTableIsCut) {
    const std::string rgb = makeFile("rgb.orx", 64, 32, 3, 1);
    const auto image = opened(rgb);
    const int n = 300;
    // LOGPALETTE declares a single entry but is followed by as many as its count says, so the
    // storage is the header's size plus 300 entries.
    std::vector<BYTE> storage(offsetof(LOGPALETTE, palPalEntry) + n * sizeof(PALETTEENTRY));
    LOGPALETTE head{};
    head.palVersion = 0x300;
    head.palNumEntries = WORD(n);
    std::memcpy(storage.data(), &head, offsetof(LOGPALETTE, palPalEntry));
    for (int i = 0; i < n; ++i) {
        // The colours past 256 are the better matches, so an uncut mapping would use them.
        const BYTE v = BYTE(i < 256 ? i / 2 : (i - 256) * 6);
        // The first 256 entries hold v from 0 to 127, each twice; entry 298 holds 252. Strong red
        // and blue therefore exist only past the cut.
        const PALETTEENTRY e{v, BYTE(255 - v), v, 0};
        std::memcpy(storage.data() + offsetof(LOGPALETTE, palPalEntry) + size_t(i) * sizeof e, &e, sizeof e);
    }
    HPALETTE big = CreatePalette(reinterpret_cast<const LOGPALETTE*>(storage.data()));
    ASSERT_NE(big, nullptr);
    DC dc(tvcore::createDisplayDC(64, 32, 8));
    SelectPalette(dc, big, FALSE);
    image->Draw(dc, deviceRect(0, 0, 64, 32), host_test::wholeImage(64, 32), nullptr, nullptr);
    const auto log = tvcore::blitLog(dc);
    ASSERT_EQ(log.size(), 1u);
    // Both the bitmap's table and the image's own count must stop at 256, or an index could point
    // outside the table.
    EXPECT_EQ(log[0].header.biClrUsed, 256u);
    EXPECT_EQ(image->paletteColourCount(), 256);
    // What the display shows is, for every decoded pixel, its nearest colour among
    // the first 256 of the palette.
    Picture expected = host_test::expectedPaint(rgb, host_test::wholeImage(64, 32), 64, 32);
    for (size_t i = 0; i < expected.pixels.size(); i += 3) {
        // A search by hand, because GetNearestPaletteIndex on this palette would also return
        // entries past 256.
        int best = 0, bestDistance = INT32_MAX;
        for (int k = 0; k < 256; ++k) {
            // Repeats the formula that filled the first 256 entries; the two must be changed
            // together.
            const BYTE v = BYTE(k / 2);
            const int dr = v - expected.pixels[i], dg = 255 - v - expected.pixels[i + 1], db = v - expected.pixels[i + 2];
            // The strict comparison keeps the lower index on a tie. Entries 2k and 2k + 1 have the
            // same colour, so the choice between them does not alter the picture.
            if (dr * dr + dg * dg + db * db < bestDistance) best = k, bestDistance = dr * dr + dg * dg + db * db;
        }
        const BYTE v = BYTE(best / 2);
        expected.pixels[i] = v, expected.pixels[i + 1] = BYTE(255 - v), expected.pixels[i + 2] = v;
    }
    const host_test::Difference d = host_test::compare(expected, host_test::framebufferArea(dc, 0, 0, 64, 32));
    EXPECT_EQ(d.count, 0) << d.first;
    // The DC is destroyed only at the end of the test, so the palette is swapped out by hand
    // before it is deleted.
    SelectPalette(dc, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
    DeleteObject(big);
}

}  // namespace
