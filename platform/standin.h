// Functions of the stand-in platform that real Windows does not have: making device
// contexts of each kind, configuring them to fail, playing metafiles back, and
// reading or saving what was drawn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tvcore_api.h"
#include "platform/win32.h"

namespace tvcore {

// A raster display of width x height pixels at a depth of 1, 4, 8, 16, 24 or 32 bits.
// Frame buffer storage by depth: 1 bit nearest of black/white; 4 bits index into the
// 16 standard colours; 8 bits index into the selected palette (the stock default
// palette is selected at creation); 16 bits 5-6-5 (channels truncated); 24 and 32
// bits full colour. The frame buffer starts white. Returns null for bad arguments.
TVCORE_API HDC createDisplayDC(int width, int height, int bitsPerPixel);

// A raster printer page: colour (24 bits) or two-colour (1 bit, NUMCOLORS 2).
TVCORE_API HDC createPrinterDC(int width, int height, bool colour);

enum class MetafileKind {
    Standard,  // OBJ_METADC; TECHNOLOGY reports DT_METAFILE
    Enhanced,  // OBJ_ENHMETADC; capabilities are those of its reference display
};

// A recording context. Its capabilities are those of a raster display of the given
// size and depth (except TECHNOLOGY for the standard kind). It has no frame buffer:
// StretchDIBits, SetStretchBltMode, SelectPalette and RealizePalette are recorded
// (bitmaps copied) and can be played back with playMetafile.
TVCORE_API HDC createMetafileDC(MetafileKind kind, int width, int height,
                                int referenceBitsPerPixel = 24);

// Replays the records of a metafile context onto a context with a frame buffer, at
// the recorded coordinates. The target's stretch mode and palette are restored
// afterwards. Returns FALSE when either handle is unusable.
TVCORE_API BOOL playMetafile(HDC metafile, HDC target);

// One recorded operation of a metafile context.
struct MetafileRecord {
    enum Kind { StretchDIBits, SetStretchBltMode, SelectPalette, RealizePalette };
    Kind kind = StretchDIBits;
    int stretchMode = 0;                // SetStretchBltMode
    std::vector<PALETTEENTRY> palette;  // SelectPalette (empty: no palette)
    // StretchDIBits
    int xDest = 0, yDest = 0, destWidth = 0, destHeight = 0;
    int xSrc = 0, ySrc = 0, srcWidth = 0, srcHeight = 0;
    BITMAPINFOHEADER header{};
    std::vector<RGBQUAD> colours;
    std::vector<uint8_t> bits;
    UINT usage = 0;
    DWORD rop = 0;
};
TVCORE_API std::vector<MetafileRecord> metafileRecords(HDC metafile);

// The source index (0-based within the source rectangle) that destination index i
// (0-based within the destination rectangle, rows counted from its top) takes in a
// COLORONCOLOR stretch of s source pixels onto d; column tells the axis, as the
// rules for shrinking differ between columns and rows.
TVCORE_API int64_t nearestStretchSource(int64_t i, int64_t s, int64_t d, bool column);

// The StretchDIBits calls made on a context (of any kind), with their outcome; the
// latest 1024 are kept.
struct BlitRecord {
    int xDest = 0, yDest = 0, destWidth = 0, destHeight = 0;
    int xSrc = 0, ySrc = 0, srcWidth = 0, srcHeight = 0;
    BITMAPINFOHEADER header{};
    std::vector<RGBQUAD> colours;  // the bitmap's colour table as passed
    UINT usage = 0;
    DWORD rop = 0;
    int stretchMode = 0;  // the context's mode at the time of the call
    int result = 0;       // what StretchDIBits returned
};
TVCORE_API std::vector<BlitRecord> blitLog(HDC hdc);

// The frame buffer as 8-bit RGB rows, top row first (3 bytes per pixel). 8-bit
// displays show their stored indices through the palette selected now (the stock
// default palette when none is). Empty for metafile contexts and bad handles.
struct Framebuffer {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};
TVCORE_API Framebuffer readFramebuffer(HDC hdc);

// The stored values themselves, one per pixel, top row first: palette indices for
// depths up to 8 bits, 0x0000-0xFFFF for 16 bits, 0x00RRGGBB above.
TVCORE_API std::vector<uint32_t> readFramebufferValues(HDC hdc);

// Paints the whole frame buffer with one colour (converted to the device's depth).
TVCORE_API BOOL fillFramebuffer(HDC hdc, COLORREF colour);

// Writes the frame buffer as an 8-bit RGB PNG. The file appears complete or not at
// all (written beside the target, then renamed). On failure returns false and, when
// error is given, sets it to a message naming the file.
TVCORE_API bool saveFramebufferPNG(HDC hdc, const std::string& path, std::string* error = nullptr);

// Failure injection.
// Removes raster-capability bits (RC_*) from what GetDeviceCaps(RASTERCAPS) reports.
TVCORE_API BOOL removeRasterCaps(HDC hdc, int capabilities);
// Leaves the context with no palette selected: SelectPalette then returns null.
TVCORE_API BOOL deselectPalette(HDC hdc);
// The next GetPaletteEntries call on this thread that copies entries returns
// `missing` fewer entries than it would.
TVCORE_API void shortenNextPaletteRead(UINT missing);

// Number of live GDI objects (palettes and contexts, stock objects excluded), for
// leak checks.
TVCORE_API size_t liveGdiObjectCount();

// Number of VirtualAlloc blocks not yet released, for leak checks of page memory
// (which the sanitizers do not see).
TVCORE_API size_t liveVirtualAllocationCount();

}  // namespace tvcore
