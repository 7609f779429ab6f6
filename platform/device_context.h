// Internal objects behind the stand-in's GDI handles: palettes, device contexts with
// their frame buffers, and the process-wide handle table. Not installed for plug-ins.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/standin.h"
#include "platform/win32.h"

namespace tvcore {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

class GdiObject {
public:
    explicit GdiObject(DWORD type) : type_(type) {}
    virtual ~GdiObject() = default;
    DWORD type() const { return type_; }

private:
    DWORD type_;
};

// An immutable list of colours.
class Palette : public GdiObject {
public:
    explicit Palette(std::vector<PALETTEENTRY> entries);
    const std::vector<PALETTEENTRY>& entries() const { return entries_; }
    // Least squared RGB distance; the lowest index wins ties.
    UINT nearest(Rgb c) const;
    Rgb colour(uint32_t index) const;  // black beyond the last entry

private:
    std::vector<PALETTEENTRY> entries_;
};

// The fixed colour sets of the platform.
const std::vector<PALETTEENTRY>& defaultPaletteEntries();   // 20 static colours
const std::vector<PALETTEENTRY>& halftonePaletteEntries();  // 256 colours
const Palette& sixteenColourPalette();
const Palette& blackWhitePalette();
std::shared_ptr<Palette> stockDefaultPalette();

enum class DeviceKind { Display, Printer, Metafile, EnhancedMetafile };

class DeviceContext : public GdiObject {
public:
    DeviceContext(DeviceKind kind, int width, int height, int bitsPerPixel);

    DeviceKind kind() const { return kind_; }
    bool isMetafile() const {
        return kind_ == DeviceKind::Metafile || kind_ == DeviceKind::EnhancedMetafile;
    }
    int width() const { return width_; }
    int height() const { return height_; }
    int bitsPerPixel() const { return bitsPerPixel_; }
    int deviceCaps(int index) const;

    int stretchMode = BLACKONWHITE;
    int removedCaps = 0;
    HPALETTE selectedHandle = nullptr;
    std::shared_ptr<Palette> selected;  // null: no palette selected
    std::vector<MetafileRecord> records;
    std::vector<BlitRecord> blits;

    // The palette that 8-bit storage refers to.
    const Palette& activePalette() const;

    // Frame buffer access (not for metafiles).
    uint32_t encode(Rgb c) const;
    Rgb decode(uint32_t stored) const;
    void store(int x, int y, uint32_t value) { pixels_[size_t(y) * size_t(width_) + size_t(x)] = value; }
    uint32_t stored(int x, int y) const { return pixels_[size_t(y) * size_t(width_) + size_t(x)]; }
    const std::vector<uint32_t>& pixels() const { return pixels_; }
    void fill(Rgb c);

private:
    DeviceKind kind_;
    int width_;
    int height_;
    int bitsPerPixel_;
    std::vector<uint32_t> pixels_;
};

// The handle table: every live object has a unique, never reused handle value.
HGDIOBJ registerObject(std::shared_ptr<GdiObject> object);
std::shared_ptr<GdiObject> lookupObject(HGDIOBJ handle);
std::shared_ptr<DeviceContext> lookupDC(HDC hdc);
std::shared_ptr<Palette> lookupPalette(HPALETTE hpal);
bool isStockHandle(HGDIOBJ handle);
bool unregisterObject(HGDIOBJ handle);

void setLastError(DWORD error);
// Consumes the pending shortfall of shortenNextPaletteRead.
UINT takePaletteReadShortfall();

// StretchDIBits onto a context whose handle has been resolved.
int stretchDIBitsOnto(DeviceContext& dc, int xDest, int yDest, int destWidth, int destHeight,
                      int xSrc, int ySrc, int srcWidth, int srcHeight, const void* bits,
                      const BITMAPINFO* info, UINT usage, DWORD rop);

}  // namespace tvcore
