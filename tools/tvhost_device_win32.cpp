// Device contexts for tvhost on Windows: memory displays over DIB sections and
// metafiles of the graphics device interface itself, played back for saving.
#include <windows.h>

#include <cmath>
#include <stdexcept>

#include "tools/rgb_png.h"
#include "tools/tvhost_device.h"

namespace tvhost {

namespace {

// Frames of metafiles are kept in 0.01 mm of the reference device (the screen).
RECT frameOf(int width, int height) {
    // The size is given in pixels but an enhanced metafile wants its frame in physical units, so
    // the screen's own millimetres per pixel convert it. On a screen 1920 pixels and 508 mm wide,
    // a width of 960 gives 960 * 50800 / 1920 = 25400, which is 254 mm.
    HDC screen = GetDC(nullptr);
    const int mmX = GetDeviceCaps(screen, HORZSIZE), pxX = GetDeviceCaps(screen, HORZRES);
    const int mmY = GetDeviceCaps(screen, VERTSIZE), pxY = GetDeviceCaps(screen, VERTRES);
    ReleaseDC(nullptr, screen);
    return RECT{0, 0, MulDiv(width, mmX * 100, pxX), MulDiv(height, mmY * 100, pxY)};
}

// Plain handles without a destructor: whoever holds a Surface must either pass it to freeSurface
// or hand its handles on. `previous` is the bitmap the context was created with, and `bits` points
// into memory owned by `bitmap`.
struct Surface {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    void* bits = nullptr;
};

// A memory context over a top-down DIB section of 24 or 32 bits, painted white
// (as a fresh window is).
bool makeSurface(int width, int height, int bitsPerPixel, Surface& s) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // The negative height puts the top row first in memory, which is the row order readSurface
    // relies on.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = WORD(bitsPerPixel);
    info.bmiHeader.biCompression = BI_RGB;
    s.dc = CreateCompatibleDC(nullptr);
    if (!s.dc) return false;
    s.bitmap = CreateDIBSection(s.dc, &info, DIB_RGB_COLORS, &s.bits, nullptr, 0);
    // On failure the context is released here, so a caller gets a complete surface or has nothing
    // to free.
    if (!s.bitmap) {
        DeleteDC(s.dc);
        s.dc = nullptr;
        return false;
    }
    s.previous = SelectObject(s.dc, s.bitmap);
    PatBlt(s.dc, 0, 0, width, height, WHITENESS);
    return true;
}

// The bitmap has to leave the context before it can be deleted, so the previous one is selected
// back first. Resetting the struct makes a second call harmless.
void freeSurface(Surface& s) {
    if (s.dc) {
        SelectObject(s.dc, s.previous);
        DeleteDC(s.dc);
    }
    if (s.bitmap) DeleteObject(s.bitmap);
    s = Surface{};
}

RgbImage readSurface(const Surface& s, int width, int height, int bitsPerPixel) {
    // GDI may batch drawing calls, so they must be flushed before the bitmap memory is read
    // directly.
    GdiFlush();
    RgbImage image;
    image.width = width;
    image.height = height;
    image.rgb.resize(size_t(width) * size_t(height) * 3);
    const size_t bytesPerPixel = size_t(bitsPerPixel / 8);
    // DIB rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes and a
    // stride of 16.
    const size_t stride = (size_t(width) * bytesPerPixel + 3) / 4 * 4;
    const auto* bits = static_cast<const uint8_t*>(s.bits);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = bits + size_t(y) * stride + size_t(x) * bytesPerPixel;  // blue, green, red
            uint8_t* q = &image.rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    return image;
}

}  // namespace

// The destructor does not run when a constructor throws, so every throw below happens while no
// handle is held.
Device::Device(const DeviceSpec& spec, int width, int height) : spec_(spec), width_(width), height_(height) {
    const std::string what = "cannot make a " + spec.name() + " device of " + std::to_string(width) + "x" +
                             std::to_string(height) + " pixels";
    switch (spec.kind) {
    case DeviceSpec::Display: {
        if (spec.bitsPerPixel != 24 && spec.bitsPerPixel != 32)
            throw std::invalid_argument(what + ": on Windows a display is a memory context over a 24- or "
                                               "32-bit bitmap (the plug-in sees the screen's depth)");
        Surface s;
        if (!makeSurface(width, height, spec.bitsPerPixel, s)) throw std::invalid_argument(what);
        // The members take over the handles from here, and the local Surface must not be freed.
        hdc_ = s.dc;
        bitmap_ = s.bitmap;
        previousBitmap_ = s.previous;
        bits_ = s.bits;
        break;
    }
    case DeviceSpec::Printer:
        throw std::invalid_argument(what + ": the Windows build draws on no printer");
    case DeviceSpec::Metafile: hdc_ = CreateMetaFileA(nullptr); break;
    case DeviceSpec::EnhancedMetafile: {
        const RECT frame = frameOf(width, height);
        // The null reference context stands for the screen, the same device frameOf measured.
        hdc_ = CreateEnhMetaFileA(nullptr, nullptr, &frame, nullptr);
        break;
    }
    }
    if (!hdc_) throw std::invalid_argument(what);
}

// hdc_ is null once pixels() has ended a metafile. A recording still open has to be closed first,
// since closing is what yields the handle to delete.
Device::~Device() {
    if (hdc_) {
        switch (spec_.kind) {
        case DeviceSpec::Metafile: DeleteMetaFile(CloseMetaFile(hdc_)); break;
        case DeviceSpec::EnhancedMetafile: DeleteEnhMetaFile(CloseEnhMetaFile(hdc_)); break;
        default:
            SelectObject(hdc_, previousBitmap_);
            DeleteDC(hdc_);
        }
    }
    if (bitmap_) DeleteObject(bitmap_);
    if (halftone_) DeleteObject(halftone_);
}

void Device::selectHalftonePalette() {
    // The depth tested is the one the context reports, not spec_.bitsPerPixel. An existing palette
    // makes further calls do nothing.
    if (spec_.kind != DeviceSpec::Display || GetDeviceCaps(hdc_, BITSPIXEL) > 8 || halftone_) return;
    halftone_ = CreateHalftonePalette(hdc_);
    if (!halftone_) return;
    SelectPalette(hdc_, halftone_, FALSE);
    RealizePalette(hdc_);
}

RgbImage Device::pixels() {
    if (spec_.kind == DeviceSpec::Display) {
        // This only borrows the device's handles, so it is not freed and drawing can go on
        // afterwards.
        Surface s{hdc_, bitmap_, previousBitmap_, bits_};
        return readSurface(s, width_, height_, spec_.bitsPerPixel);
    }
    // A metafile ends its recording here and is played back at its own size onto a
    // fresh 24-bit display.
    Surface target;
    // The target is made before the recording is closed, so a failure here leaves the metafile
    // open and intact.
    if (!makeSurface(width_, height_, 24, target)) throw std::runtime_error("cannot make a display to play the metafile back onto");
    bool played = false;
    if (spec_.kind == DeviceSpec::EnhancedMetafile) {
        HENHMETAFILE emf = CloseEnhMetaFile(hdc_);
        // Closing has invalidated the context; clearing it keeps the destructor from closing it
        // again.
        hdc_ = nullptr;
        if (emf) {
            // Playback scales the metafile's frame to this rectangle, which turns the 0.01 mm
            // units of frameOf back into the original width and height in pixels.
            const RECT frame{0, 0, width_, height_};
            played = PlayEnhMetaFile(target.dc, emf, &frame) != FALSE;
            DeleteEnhMetaFile(emf);
        }
    } else {
        HMETAFILE wmf = CloseMetaFile(hdc_);
        hdc_ = nullptr;
        if (wmf) {
            played = PlayMetaFile(target.dc, wmf) != FALSE;
            DeleteMetaFile(wmf);
        }
    }
    if (!played) {
        freeSurface(target);
        throw std::runtime_error("cannot play the metafile back");
    }
    RgbImage image = readSurface(target, width_, height_, 24);
    freeSurface(target);
    return image;
}

void Device::savePNG(const std::string& path) {
    std::string error;
    // Saving goes through pixels(), so for a metafile device it also ends the recording.
    if (!writeRgbPng(path, pixels(), error)) throw std::runtime_error(error);
}

}  // namespace tvhost
