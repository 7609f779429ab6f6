// Drawing of the host image object: device check and palettes, decode straight
// into the bitmap's memory, palette mapping, row reversal for metafiles, the blit.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "buffer/exception.h"
#include "buffer/image_buffer.h"
#include "buffer/image_buffer_info.h"
#include "buffer/limits.h"
#include "file/orvex_file.h"
#include "file/orvex_navigator.h"
#include "host/draw_sizing.h"
#include "host/orvex_image.h"

namespace {

// Paints part of an image by decoding it straight into bitmap memory and stretching that bitmap
// onto a device context. Draw first runs checkDevice, which picks 8 or 24 bits and a palette, then
// computes the world rectangle and output size, then calls decodeAndBlit. These steps pass their
// results through member fields, so their order matters and one object can serve one draw at a
// time. Failures inside decodeAndBlit end in Draw, which frees the bitmap memory; exceptions from
// the earlier steps reach the caller.
constexpr int kRequiredRasterCaps = RC_DIBTODEV | RC_STRETCHDIB;

// Reserves and commits in one call, so one null check covers both. The pages must go back through
// releasePages, since VirtualFree is the counterpart of VirtualAlloc.
BYTE* allocatePages(int64_t bytes) {
    void* p = VirtualAlloc(nullptr, SIZE_T(bytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!p) throw Vantor::OutOfMemoryException();
    return static_cast<BYTE*>(p);
}

// Takes the pointer by reference and nulls it, so a second release does nothing. MEM_RELEASE
// requires a size of 0 and frees the whole reservation.
void releasePages(BYTE*& p) {
    if (p) VirtualFree(p, 0, MEM_RELEASE);
    p = nullptr;
}

}  // namespace

void OrvexImage::releaseBits() {
    releasePages(bits_);
    releasePages(flippedBits_);
}

// A palette borrowed from a device context is only forgotten here; deleting it would destroy an
// object this class did not create.
void OrvexImage::releasePalette() {
    if (palette_ && ownsPalette_) DeleteObject(palette_);
    palette_ = nullptr;
    ownsPalette_ = false;
}

// Fills the per-draw fields that decodeAndBlit and blit read later. False makes Draw return
// without painting.
bool OrvexImage::checkDevice(HDC hdc) {
    const int caps = GetDeviceCaps(hdc, RASTERCAPS);
    // Both capability bits must be present, hence the comparison with the full mask instead of a
    // test for nonzero.
    if ((caps & kRequiredRasterCaps) != kRequiredRasterCaps) return false;
    deviceBitsPerPixel_ = GetDeviceCaps(hdc, BITSPIXEL);
    const DWORD objectType = GetObjectType(hdc);
    // A metafile context can report the technology of its reference device, so the object type is
    // asked first.
    deviceTechnology_ = (objectType == OBJ_METADC || objectType == OBJ_ENHMETADC)
                            ? DT_METAFILE
                            : GetDeviceCaps(hdc, TECHNOLOGY);
    // Must precede setUpPalette, which replaces this mode with HALFTONE for metafiles.
    SetStretchBltMode(hdc, COLORONCOLOR);
    imageBitsPerPixel_ = 8 * samplesPerPixel_;
    flipRows_ = deviceTechnology_ == DT_METAFILE;
    // The 24-bit cases below do not touch these two fields, so values from a previous draw would
    // otherwise survive.
    paletteColourCount_ = 0;
    mapToPalette_ = false;

    switch (deviceTechnology_) {
    case DT_RASDISPLAY:
    case DT_METAFILE:
        if (imageBitsPerPixel_ == 8) {
            dibBitCount_ = 8;
            paletteColourCount_ = 256;  // the grey ramp set at open
        } else if (deviceBitsPerPixel_ <= 8) {
            dibBitCount_ = 8;
            paletteColourCount_ = setUpPalette(hdc, deviceTechnology_ == DT_METAFILE);
            mapToPalette_ = true;
            // Rows are later sized from this count. Mapping reads 3-byte pixels, so the rows must
            // be 24 bits per pixel although the final bitmap has 8.
            samplesPerPixel_ = 3;
        } else {
            dibBitCount_ = 24;
        }
        break;
    case DT_RASPRINTER:
        if (imageBitsPerPixel_ == 8) {
            dibBitCount_ = 8;
            paletteColourCount_ = 256;
        } else if (GetDeviceCaps(hdc, NUMCOLORS) == 2) {
            // A two-colour printer gets colour images as 8-bit indices into a grey ramp.
            dibBitCount_ = 8;
            paletteColourCount_ = setUpGreyPalette();
            mapToPalette_ = true;
            samplesPerPixel_ = 3;
        } else {
            dibBitCount_ = 24;
        }
        break;
    default:
        return false;
    }
    // Minus one comes from a failed palette set-up; the 24-bit cases leave 0 and pass.
    return paletteColourCount_ != -1;
}

int OrvexImage::setUpPalette(HDC hdc, bool useHalftone) {
    releasePalette();
    if (useHalftone) {
        palette_ = CreateHalftonePalette(hdc);
        // Without a palette there are no colours to map to: the check fails.
        if (!palette_) return -1;
        ownsPalette_ = true;
        SetStretchBltMode(hdc, HALFTONE);
    } else {
        // SelectPalette returns the palette it displaces, so selecting the stock one reveals the
        // current palette. It is selected back below, and remains owned by others.
        HPALETTE previous =
            SelectPalette(hdc, static_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE)), FALSE);
        palette_ = previous;
        ownsPalette_ = false;
        if (!previous) return -1;
        SelectPalette(hdc, previous, FALSE);
    }
    // With a null buffer the call returns the number of entries, which sizes the vector for the
    // real read.
    const UINT reported = GetPaletteEntries(palette_, 0, 0, nullptr);
    std::vector<PALETTEENTRY> entries(reported);
    const UINT read = reported ? GetPaletteEntries(palette_, 0, reported, entries.data()) : 0;
    if (read < reported) throw new ImageException(Vantor::kHostErrorPaletteIncomplete, this);
    // An 8-bit bitmap's colour table has 256 entries; a larger palette's further
    // colours cannot be indexed by one byte.
    const UINT n = reported > 256 ? 256 : reported;
    // RGBQUAD stores blue first while PALETTEENTRY stores red first, so the channels are swapped
    // by name.
    for (UINT i = 0; i < n; ++i)
        bitmapInfo_.colours[i] = RGBQUAD{entries[i].peBlue, entries[i].peGreen, entries[i].peRed, 0};
    return int(n);
}

int OrvexImage::setUpGreyPalette() {
    // A LOGPALETTE with 256 entries: the header, then the entries in one block.
    constexpr size_t kEntriesAt = offsetof(LOGPALETTE, palPalEntry);
    std::vector<BYTE> storage(kEntriesAt + 256 * sizeof(PALETTEENTRY));
    LOGPALETTE head{};
    head.palVersion = 0x300;
    head.palNumEntries = 256;
    // Copies just the version and entry count; the entries follow from kEntriesAt onwards.
    std::memcpy(storage.data(), &head, kEntriesAt);
    for (int i = 0; i < 256; ++i) {
        const BYTE v = BYTE(i);
        bitmapInfo_.colours[i] = RGBQUAD{v, v, v, v};
        const PALETTEENTRY entry{v, v, v, 0};
        std::memcpy(storage.data() + kEntriesAt + size_t(i) * sizeof entry, &entry, sizeof entry);
    }
    HPALETTE created = ::CreatePalette(reinterpret_cast<const LOGPALETTE*>(storage.data()));
    releasePalette();
    palette_ = created;
    ownsPalette_ = created != nullptr;
    return created ? 256 : -1;
}

void OrvexImage::Draw(HDC hdc, const RECT& deviceRect, const ImageRect& imageRect, LPVOID,
                      Notifier* notifier) {
    notifier_ = notifier;
    notifyCounter_ = 0;
    flippedBits_ = nullptr;
    deviceContext_ = hdc;
    if (!navigator_) return;  // never opened: nothing to paint

    if (!checkDevice(hdc)) return;

    // Right and bottom are inclusive: left 0 and right 99 give 100. The 64-bit arithmetic keeps
    // extreme coordinates from overflowing.
    const int64_t w = int64_t(deviceRect.right) - int64_t(deviceRect.left) + 1;
    const int64_t h = int64_t(deviceRect.bottom) - int64_t(deviceRect.top) + 1;

    // The world rectangle of the image rectangle: corner 0 from (left, bottom),
    // corner 1 from (right, top).
    Vantor::PointD corner0, corner1;
    // The vertical scale is negative, so bottom yields the lower world y. With ulY 100 and resY 2
    // the origin is 101 and the scale -2: bottom 50 gives 1, top 0 gives 101.
    if (file_->georeferenced()) {
        computeTransform();
        corner0 = Vantor::PointD(imageRect.left * transform_.scaleX + transform_.originX,
                                 imageRect.bottom * transform_.scaleY + transform_.originY, 0.0);
        corner1 = Vantor::PointD(imageRect.right * transform_.scaleX + transform_.originX,
                                 imageRect.top * transform_.scaleY + transform_.originY, 0.0);
    } else {
        using OrvexDraw::truncateToInt32;
        corner0 = navigator_->pixelToWorld(
            Vantor::Point(truncateToInt32(imageRect.left), truncateToInt32(imageRect.bottom), 0));
        corner1 = navigator_->pixelToWorld(
            Vantor::Point(truncateToInt32(imageRect.right), truncateToInt32(imageRect.top), 0));
    }
    const Vantor::RectangleD world = Vantor::RectangleD::world(corner0, corner1);
    // Needs checkDevice to have run, as that may set the sample count to 3. A 5000 x 5000 device
    // with 3 samples gives v = 3 and a factor near 0.577, so 5773 x 5773, unless the coarsest
    // level is larger in both directions.
    const Vantor::Dimension output =
        OrvexDraw::outputSize(w, h, samplesPerPixel_, coarsestWidth_, coarsestHeight_);

    // Host exceptions arrive as pointers and need Delete; library exceptions arrive by value.
    // Either way, releaseBits frees whatever was allocated before the failure.
    try {
        decodeAndBlit(deviceRect, w, h, world, output);
    } catch (CException* e) {
        e->Delete();
        releaseBits();
    } catch (...) {
        releaseBits();
    }
}

void OrvexImage::decodeAndBlit(const RECT& deviceRect, int64_t w, int64_t h,
                               const Vantor::RectangleD& world, const Vantor::Dimension& output) {
    if (!navigator_->setView(world, output, false))
        throw new ImageException(Vantor::kHostErrorViewSetup, this);

    // The bitmap takes its size from the region the navigator holds after setView, not from the
    // requested output. Its corners are inclusive.
    const Vantor::Rectangle& view = navigator_->region();
    const int64_t width = int64_t(view.x1) - int64_t(view.x0) + 1;
    const int64_t height = int64_t(view.y1) - int64_t(view.y0) + 1;
    const std::string& path = file_->fileSpec().pathString();
    if (width <= 0 || height <= 0) throw Vantor::GeometryException(Vantor::kNegativeDimensionMessage);
    // Bitmap sizes are 32-bit in the bitmap header and the blit.
    if (width > INT32_MAX || height > INT32_MAX)
        throw Vantor::Exception("The view of " + path + " is too large for a bitmap.");
    const int64_t rowBits = width * 8 * samplesPerPixel_;
    if (rowBits > INT32_MAX - 31)
        throw Vantor::Exception("The view of " + path + " is too large for a bitmap.");
    bitmapWidth_ = int32_t(width);
    bitmapHeight_ = int32_t(height);
    rowBits_ = int32_t(rowBits);
    // Rounds up to whole 32-bit units: 101 pixels of 3 samples are 2424 bits, giving 304 bytes,
    // not 303.
    rowBytes_ = int32_t((rowBits + 31) / 32 * 4);

    // What the buffer delivers: one grey byte, or blue, green, red.
    const bool grey = file_->colorScheme().colorSpace == Vantor::ColorSpace::Grayscale;
    const int32_t bufferSamples = grey ? 1 : 3;
    // The bitmap geometry follows the band count while the buffer writes 1 or 3
    // samples; a file whose colour scheme disagrees with its bands (a grey scheme
    // over three bands, a colour scheme over one) would make the buffer run past
    // the rows allocated here or the device show scrambled rows, so it is refused.
    const int32_t bitsExpected = mapToPalette_ ? 24 : dibBitCount_;
    // Two bands under a colour scheme fail the second test: at width 100 the rows hold 200 bytes,
    // but the buffer would write 300.
    if (8 * bufferSamples != bitsExpected || OrvexDraw::dibStride(width, 8 * bufferSamples) > rowBytes_)
        throw Vantor::Exception("The colour scheme of " + path + " does not match its bands.");

    const size_t bytes = Vantor::checkedSize({height, rowBytes_}, 1, "bitmap", path);
    bits_ = allocatePages(int64_t(bytes));

    Vantor::ImageBufferInfo info(Vantor::Layout::BIP, grey ? Vantor::ColorSpace::Grayscale : Vantor::ColorSpace::RGB,
                                 bufferSamples, Vantor::SampleType::Uint8);
    // Bitmap rows start on 4-byte boundaries, so the decoder must pad its rows likewise to write
    // directly into this memory.
    info.setRowAlignment(4);
    if (!grey) {
        // Blue comes first both in a 24-bit bitmap and in the pixels that mapToPaletteInPlace
        // reads.
        static const int32_t kBlueGreenRed[3] = {2, 1, 0};
        info.setBandMap(kBlueGreenRed);
    }
    {
        Vantor::ImageBuffer buffer(info, bits_);
        buffer.setFillPixel(file_->noDataPixel());
        navigator_->decode(buffer);
    }

    // Must follow the decode and precede the blit, which steps through rows by rowBytes_. At width
    // 101 the stride drops from 304 to 104.
    if (mapToPalette_) rowBytes_ = mapPixelsToPalette();

    BITMAPINFOHEADER& header = bitmapInfo_.header;
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = bitmapWidth_;
    // A negative height declares the top row first, the order of the decoded rows. Metafiles get a
    // positive height, and blit reverses the rows to match.
    header.biHeight = flipRows_ ? bitmapHeight_ : -bitmapHeight_;
    header.biPlanes = 1;
    header.biBitCount = WORD(dibBitCount_);
    header.biCompression = BI_RGB;
    header.biSizeImage = 0;
    header.biXPelsPerMeter = 0;
    header.biYPelsPerMeter = 0;
    // Zero for 24-bit bitmaps, which carry no colour table.
    header.biClrUsed = DWORD(paletteColourCount_);
    header.biClrImportant = DWORD(paletteColourCount_);

    blit(deviceRect, w, h);

    if (rowBits_ > 0) releasePages(bits_);
    releasePages(flippedBits_);
    deviceContext_ = nullptr;
    notifier_ = nullptr;
    notifyCounter_ = 0;
}

int32_t OrvexImage::mapPixelsToPalette() {
    const HPALETTE palette = palette_;
    const int32_t colours = paletteColourCount_;
    const RGBQUAD* table = bitmapInfo_.colours;
    // A palette of more than 256 colours was cut to the colour table; the nearest
    // colour is then sought among the colours the table holds.
    const bool cut = palette && GetPaletteEntries(palette, 0, 0, nullptr) > UINT(colours);
    return OrvexDraw::mapToPaletteInPlace(
        bits_, bitmapWidth_, bitmapHeight_, rowBytes_, [=](uint8_t r, uint8_t g, uint8_t b) {
            if (!cut) {
                const UINT index = GetNearestPaletteIndex(palette, RGB(r, g, b));
                // A failed lookup returns CLR_INVALID, which is beyond the table and so becomes
                // index 0.
                return uint8_t(index < UINT(colours) ? index : 0);
            }
            int best = 0;
            int64_t bestDistance = INT64_MAX;
            for (int i = 0; i < colours; ++i) {
                const int64_t dr = int(table[i].rgbRed) - r, dg = int(table[i].rgbGreen) - g,
                              db = int(table[i].rgbBlue) - b;
                // Squared distance suffices for comparing. For red 200 against black and pure red,
                // 40000 loses to 3025; on a tie the lower index stays.
                const int64_t d = dr * dr + dg * dg + db * db;
                if (d < bestDistance) best = i, bestDistance = d;
            }
            return uint8_t(best);
        });
}

void OrvexImage::blit(const RECT& deviceRect, int64_t w, int64_t h) {
    if (!deviceContext_ || !bits_) return;
    // The blit takes 32-bit extents; a device rectangle beyond them cannot be painted.
    if (w > INT_MAX || h > INT_MAX || w < INT_MIN || h < INT_MIN) return;
    const BYTE* source = bits_;
    if (flipRows_) {
        releasePages(flippedBits_);
        const size_t stride = size_t(rowBytes_);
        // Held in a member so that Draw can free it if a later step throws. With three rows, row 0
        // is copied to row 2.
        flippedBits_ = allocatePages(int64_t(bitmapHeight_) * rowBytes_);
        for (int32_t row = 0; row < bitmapHeight_; ++row)
            std::memcpy(flippedBits_ + size_t(bitmapHeight_ - 1 - row) * stride,
                        bits_ + size_t(row) * stride, stride);
        source = flippedBits_;
    }
    // Stretches the whole bitmap over the device rectangle, so the decoded size need not equal the
    // device size.
    const int result = StretchDIBits(deviceContext_, deviceRect.left, deviceRect.top, int(w), int(h), 0, 0,
                                     bitmapWidth_, bitmapHeight_, source,
                                     reinterpret_cast<const BITMAPINFO*>(&bitmapInfo_), DIB_RGB_COLORS,
                                     SRCCOPY);
    // Zero and GDI_ERROR both mean that nothing was painted, so the host is not notified.
    if (result != 0 && result != int(GDI_ERROR) && notifier_) {
        if (++notifyCounter_ >= 1) {
            notifier_->Notify();
            notifyCounter_ = 0;
        }
    }
}
