// The stand-in's GDI objects and handle table, and the device-query, palette and
// context functions of the Windows interface built on them.
#include "platform/device_context.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace tvcore {

namespace {

// GDI handles are numbers that lead through a mutex-guarded table to shared palettes and device
// contexts, the latter keeping their pixels in memory at their own depth. The exported functions
// resolve a handle, act on the object and report bad handles through a last-error code kept per
// thread. Colours enter the pixels through encode and come back through decode, which use the same
// palette for a given depth. Metafile contexts hold no pixels: mode and palette calls on them
// append records, which playMetafile replays onto a pixel context.
thread_local DWORD lastError = ERROR_SUCCESS;
// Set by shortenNextPaletteRead and used up by the next GetPaletteEntries call on the same thread
// that gets as far as copying entries.
thread_local UINT paletteReadShortfall = 0;

PALETTEENTRY entry(BYTE r, BYTE g, BYTE b) { return PALETTEENTRY{r, g, b, 0}; }

// The 20 static colours: 10 at the start and 10 at the end of a 256-entry system
// palette.
const std::array<PALETTEENTRY, 10> kStaticLow = {
    entry(0, 0, 0),       entry(128, 0, 0),     entry(0, 128, 0),   entry(128, 128, 0),
    entry(0, 0, 128),     entry(128, 0, 128),   entry(0, 128, 128), entry(192, 192, 192),
    entry(192, 220, 192), entry(166, 202, 240),
};
const std::array<PALETTEENTRY, 10> kStaticHigh = {
    entry(255, 251, 240), entry(160, 160, 164), entry(128, 128, 128), entry(255, 0, 0),
    entry(0, 255, 0),     entry(255, 255, 0),   entry(0, 0, 255),     entry(255, 0, 255),
    entry(0, 255, 255),   entry(255, 255, 255),
};

// Handles start at 0x10000 and go up in steps of 16 (0x10000, 0x10010, ...). next only grows, so a
// deleted object's handle is not given to a later one. The mutex is not recursive: code holding it
// must not call another function that locks the table.
struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<GdiObject>> objects;
    uintptr_t next = 0x10000;
    uintptr_t stockPalette = 0;
};

HandleTable& table() {
    static HandleTable* t = new HandleTable;  // outlives every static destructor
    return *t;
}

}  // namespace

void setLastError(DWORD error) { lastError = error; }

Palette::Palette(std::vector<PALETTEENTRY> entries)
    : GdiObject(OBJ_PAL), entries_(std::move(entries)) {}

// Picks the entry with the smallest squared RGB distance. On a tie the lower index wins, because
// only a strictly smaller distance replaces the best. An empty palette yields 0, which colour then
// treats as out of range.
UINT Palette::nearest(Rgb c) const {
    UINT best = 0;
    // A negative value means that no entry has been measured yet, so the first entry is accepted
    // whatever its distance.
    long bestDistance = -1;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const long dr = long(entries_[i].peRed) - c.r;
        const long dg = long(entries_[i].peGreen) - c.g;
        const long db = long(entries_[i].peBlue) - c.b;
        const long d = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best = UINT(i);
            if (d == 0) break;
        }
    }
    return best;
}

Rgb Palette::colour(uint32_t index) const {
    // Stored pixels can hold indexes beyond the present palette, for example after a smaller one
    // was selected; those give a default Rgb instead of reading past the end.
    if (index >= entries_.size()) return Rgb{};
    const PALETTEENTRY& e = entries_[index];
    return Rgb{e.peRed, e.peGreen, e.peBlue};
}

const std::vector<PALETTEENTRY>& defaultPaletteEntries() {
    static const std::vector<PALETTEENTRY> entries = [] {
        std::vector<PALETTEENTRY> v(kStaticLow.begin(), kStaticLow.end());
        v.insert(v.end(), kStaticHigh.begin(), kStaticHigh.end());
        return v;
    }();
    return entries;
}

// 10 static colours, the 6x6x6 colour cube (levels 0, 51, ..., 255) without the 8
// corners that are static colours already, 28 further grey levels spread between
// the cube's, and the last 10 static colours. No two entries are equal, so a colour
// taken from the palette maps back to its own index.
const std::vector<PALETTEENTRY>& halftonePaletteEntries() {
    static const std::vector<PALETTEENTRY> entries = [] {
        std::vector<PALETTEENTRY> v(kStaticLow.begin(), kStaticLow.end());
        // Looks in the high static colours too, although they are appended last, so that neither
        // the cube nor the greys duplicate them.
        auto present = [&v](BYTE r, BYTE g, BYTE b) {
            auto same = [&](const PALETTEENTRY& e) {
                return e.peRed == r && e.peGreen == g && e.peBlue == b;
            };
            return std::any_of(v.begin(), v.end(), same) ||
                   std::any_of(kStaticHigh.begin(), kStaticHigh.end(), same);
        };
        for (int r = 0; r < 6; ++r)
            for (int g = 0; g < 6; ++g)
                for (int b = 0; b < 6; ++b)
                    if (!present(BYTE(r * 51), BYTE(g * 51), BYTE(b * 51)))
                        v.push_back(entry(BYTE(r * 51), BYTE(g * 51), BYTE(b * 51)));
        // The 10 low colours and 208 cube colours make 218, and 10 places are kept for the high
        // colours, which leaves 256 - 218 - 10 = 28 greys.
        const int greys = 256 - int(v.size()) - int(kStaticHigh.size());
        for (int k = 1; k <= greys; ++k) {
            // Spreads the greys evenly between black and white, rounding to the nearest level: k =
            // 1 gives (255 + 14) / 29 = 9 and k = 28 gives 246. A level that is already present is
            // stepped past, which keeps the entries distinct.
            int level = (k * 255 + (greys + 1) / 2) / (greys + 1);
            while (present(BYTE(level), BYTE(level), BYTE(level))) ++level;
            v.push_back(entry(BYTE(level), BYTE(level), BYTE(level)));
        }
        v.insert(v.end(), kStaticHigh.begin(), kStaticHigh.end());
        return v;
    }();
    return entries;
}

// The order matters, since 4-bit pixels store the index itself: pure red is 9 and white is 15.
const Palette& sixteenColourPalette() {
    static const Palette p({
        entry(0, 0, 0),       entry(128, 0, 0),   entry(0, 128, 0),   entry(128, 128, 0),
        entry(0, 0, 128),     entry(128, 0, 128), entry(0, 128, 128), entry(192, 192, 192),
        entry(128, 128, 128), entry(255, 0, 0),   entry(0, 255, 0),   entry(255, 255, 0),
        entry(0, 0, 255),     entry(255, 0, 255), entry(0, 255, 255), entry(255, 255, 255),
    });
    return p;
}

// A 1-bit pixel of 0 is black and 1 is white. Other colours go to the nearer of the two.
const Palette& blackWhitePalette() {
    static const Palette p({entry(0, 0, 0), entry(255, 255, 255)});
    return p;
}

// One shared object serves the stock handle, new contexts and the fallback in activePalette.
std::shared_ptr<Palette> stockDefaultPalette() {
    static const std::shared_ptr<Palette> p = std::make_shared<Palette>(defaultPaletteEntries());
    return p;
}

// ---- Device contexts ------------------------------------------------------------

DeviceContext::DeviceContext(DeviceKind kind, int width, int height, int bitsPerPixel)
    : GdiObject(kind == DeviceKind::Metafile           ? DWORD(OBJ_METADC)
                : kind == DeviceKind::EnhancedMetafile ? DWORD(OBJ_ENHMETADC)
                                                       : DWORD(OBJ_DC)),
      kind_(kind),
      width_(width),
      height_(height),
      bitsPerPixel_(bitsPerPixel) {
    // Metafile contexts get no pixel buffer, which is why the framebuffer functions and GetPixel
    // turn them away. Others start out white, which on an 8-bit context is index 19 of the stock
    // palette.
    if (!isMetafile()) {
        pixels_.resize(size_t(width) * size_t(height));
        fill(Rgb{255, 255, 255});
    }
}

// Answers from the context's kind and depth alone; an index not listed here gives 0.
int DeviceContext::deviceCaps(int index) const {
    switch (index) {
    case TECHNOLOGY:
        if (kind_ == DeviceKind::Printer) return DT_RASPRINTER;
        // Only the standard kind reports DT_METAFILE. An enhanced metafile goes on to
        // DT_RASDISPLAY and so looks like a display to a caller that tests the technology.
        if (kind_ == DeviceKind::Metafile) return DT_METAFILE;
        return DT_RASDISPLAY;
    case HORZRES: return width_;
    case VERTRES: return height_;
    case BITSPIXEL: return bitsPerPixel_;
    case PLANES: return 1;
    case NUMCOLORS:
        if (bitsPerPixel_ == 1) return 2;
        if (bitsPerPixel_ == 4) return 16;
        if (bitsPerPixel_ == 8) return 20;  // the static colours of a palette device
        return -1;
    case RASTERCAPS: {
        int caps = kind_ == DeviceKind::Printer
                       ? RC_BITBLT | RC_BANDING | RC_BITMAP64 | RC_DI_BITMAP | RC_DIBTODEV |
                             RC_STRETCHBLT | RC_STRETCHDIB
                       : RC_BITBLT | RC_BITMAP64 | RC_GDI20_OUTPUT | RC_DI_BITMAP | RC_DIBTODEV |
                             RC_BIGFONT | RC_STRETCHBLT | RC_FLOODFILL | RC_STRETCHDIB;
        // Metafile contexts with an 8-bit reference depth count as palette devices too;
        // SIZEPALETTE and NUMRESERVED apply the same condition and have to stay in step with it.
        if (bitsPerPixel_ == 8 && kind_ != DeviceKind::Printer) caps |= RC_PALETTE;
        // Masked last, so removeRasterCaps can also take away RC_PALETTE.
        return caps & ~removedCaps;
    }
    case SIZEPALETTE: return bitsPerPixel_ == 8 && kind_ != DeviceKind::Printer ? 256 : 0;
    case NUMRESERVED: return bitsPerPixel_ == 8 && kind_ != DeviceKind::Printer ? 20 : 0;
    default: return 0;
    }
}

const Palette& DeviceContext::activePalette() const {
    // Falls back to the stock palette after deselectPalette or a replayed record without entries,
    // so 8-bit pixels still have a palette to go through.
    return selected ? *selected : *stockDefaultPalette();
}

// Turns a colour into the value stored for a pixel: a palette index up to 8 bits, packed channels
// above. An 8-bit value depends on the palette active at that moment; selecting another later does
// not rewrite the pixels, but changes the colours they decode to.
uint32_t DeviceContext::encode(Rgb c) const {
    switch (bitsPerPixel_) {
    case 1: return blackWhitePalette().nearest(c);
    case 4: return sixteenColourPalette().nearest(c);
    case 8: return activePalette().nearest(c);
    // Keeps the top 5, 6 and 5 bits: (255, 128, 0) becomes 0xF800 | 0x0400 = 0xFC00.
    case 16: return (uint32_t(c.r >> 3) << 11) | (uint32_t(c.g >> 2) << 5) | uint32_t(c.b >> 3);
    // For 24 and 32 bits, red is in the high byte and blue in the low one, the reverse of a
    // COLORREF.
    default: return (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b;
    }
}

Rgb DeviceContext::decode(uint32_t v) const {
    switch (bitsPerPixel_) {
    case 1: return blackWhitePalette().colour(v);
    case 4: return sixteenColourPalette().colour(v);
    case 8: return activePalette().colour(v);
    case 16: {
        const uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
        // Repeats each channel's high bits in its low ones, so that 31 widens to 255 and not 248.
        // Green 128, stored as 32, comes back as 128 | 2 = 130.
        return Rgb{uint8_t((r << 3) | (r >> 2)), uint8_t((g << 2) | (g >> 4)),
                   uint8_t((b << 3) | (b >> 2))};
    }
    default: return Rgb{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    }
}

// Encodes once and stores the same value everywhere; without a pixel buffer this does nothing.
void DeviceContext::fill(Rgb c) { std::fill(pixels_.begin(), pixels_.end(), encode(c)); }

// ---- Handle table -----------------------------------------------------------------

HGDIOBJ registerObject(std::shared_ptr<GdiObject> object) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const uintptr_t handle = t.next;
    t.next += 16;
    t.objects.emplace(handle, std::move(object));
    return reinterpret_cast<HGDIOBJ>(handle);
}

// Returns a shared reference, so the object stays alive for the caller even if another thread
// unregisters the handle once the lock is released. The lock covers the table only, not the
// object's own state.
std::shared_ptr<GdiObject> lookupObject(HGDIOBJ handle) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) return nullptr;
    return it->second;
}

std::shared_ptr<DeviceContext> lookupDC(HDC hdc) {
    // The cast also refuses a live handle of another type, such as a palette passed as a context;
    // both cases set ERROR_INVALID_HANDLE.
    auto dc = std::dynamic_pointer_cast<DeviceContext>(lookupObject(hdc));
    if (!dc) setLastError(ERROR_INVALID_HANDLE);
    return dc;
}

std::shared_ptr<Palette> lookupPalette(HPALETTE hpal) {
    auto p = std::dynamic_pointer_cast<Palette>(lookupObject(hpal));
    if (!p) setLastError(ERROR_INVALID_HANDLE);
    return p;
}

bool isStockHandle(HGDIOBJ handle) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.stockPalette != 0 && reinterpret_cast<uintptr_t>(handle) == t.stockPalette;
}

bool unregisterObject(HGDIOBJ handle) {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Drops only the table's reference. A palette still selected into a context lives on until the
    // context lets go of it.
    return t.objects.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
}

namespace {

HPALETTE stockPaletteHandle() {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.stockPalette == 0) {
        // Adds the entry by hand because registerObject would lock the mutex already held here and
        // deadlock.
        t.stockPalette = t.next;
        t.next += 16;
        t.objects.emplace(t.stockPalette, stockDefaultPalette());
    }
    return reinterpret_cast<HPALETTE>(t.stockPalette);
}

HDC makeContext(DeviceKind kind, int width, int height, int bits) {
    static const int kDepths[] = {1, 4, 8, 16, 24, 32};
    // The product is taken in 64 bits, since 65536 x 65536 would overflow an int. The limit is
    // 2^28 pixels, so 16384 x 16384 is still accepted. It applies to metafile contexts as well,
    // though they allocate no pixels.
    if (width <= 0 || height <= 0 || int64_t(width) * height > (int64_t(1) << 28) ||
        std::find(std::begin(kDepths), std::end(kDepths), bits) == std::end(kDepths)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto dc = std::make_shared<DeviceContext>(kind, width, height, bits);
    // Handle and palette are set as a pair, so the first SelectPalette returns the stock handle,
    // which the caller can select again later.
    dc->selectedHandle = stockPaletteHandle();
    dc->selected = stockDefaultPalette();
    return static_cast<HDC>(registerObject(std::move(dc)));
}

}  // namespace

// ---- Stand-in functions ------------------------------------------------------------

HDC createDisplayDC(int width, int height, int bitsPerPixel) {
    return makeContext(DeviceKind::Display, width, height, bitsPerPixel);
}

HDC createPrinterDC(int width, int height, bool colour) {
    // Colour printers are 24-bit and the others 1-bit, so printer contexts made here do not use a
    // selectable palette.
    return makeContext(DeviceKind::Printer, width, height, colour ? 24 : 1);
}

HDC createMetafileDC(MetafileKind kind, int width, int height, int referenceBitsPerPixel) {
    return makeContext(kind == MetafileKind::Standard ? DeviceKind::Metafile
                                                      : DeviceKind::EnhancedMetafile,
                       width, height, referenceBitsPerPixel);
}

BOOL playMetafile(HDC metafile, HDC target) {
    auto source = lookupDC(metafile);
    auto dc = lookupDC(target);
    // The target must have pixels and the source must be a metafile. ERROR_INVALID_PARAMETER
    // replaces the code a failed lookup has just set.
    if (!source || !dc || !source->isMetafile() || dc->isMetafile() || source == dc) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Replay changes the target's mode and palette directly; they are saved here and put back
    // after the last record, so that playing leaves only drawing behind.
    const int savedMode = dc->stretchMode;
    const HPALETTE savedHandle = dc->selectedHandle;
    const std::shared_ptr<Palette> savedPalette = dc->selected;
    for (const MetafileRecord& r : source->records) {
        switch (r.kind) {
        case MetafileRecord::SetStretchBltMode: dc->stretchMode = r.stretchMode; break;
        case MetafileRecord::SelectPalette:
            // The record carries the palette's entries and not its handle, so it can be replayed
            // after the original palette was deleted. With no handle to name the rebuilt palette,
            // selectedHandle is null meanwhile.
            dc->selected = r.palette.empty() ? nullptr : std::make_shared<Palette>(r.palette);
            dc->selectedHandle = nullptr;
            break;
        case MetafileRecord::RealizePalette: break;
        case MetafileRecord::StretchDIBits: {
            // The record holds the header and the colour table back to back.
            std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER) + r.colours.size() * sizeof(RGBQUAD) +
                                      sizeof(RGBQUAD));
            // The size field is reset because the colour table is placed right behind a plain
            // 40-byte header, whatever size was recorded. The spare RGBQUAD in the buffer keeps it
            // as large as a BITMAPINFO when there are no colours: 40 + 0 + 4 bytes.
            BITMAPINFOHEADER header = r.header;
            header.biSize = sizeof(BITMAPINFOHEADER);
            std::memcpy(info.data(), &header, sizeof header);
            if (!r.colours.empty())
                std::memcpy(info.data() + sizeof header, r.colours.data(),
                            r.colours.size() * sizeof(RGBQUAD));
            stretchDIBitsOnto(*dc, r.xDest, r.yDest, r.destWidth, r.destHeight, r.xSrc, r.ySrc,
                              r.srcWidth, r.srcHeight, r.bits.data(),
                              reinterpret_cast<const BITMAPINFO*>(info.data()), r.usage, r.rop);
            break;
        }
        }
    }
    // Restores the handle together with the palette it names; restoring one alone would make the
    // next SelectPalette report the wrong previous palette.
    dc->stretchMode = savedMode;
    dc->selectedHandle = savedHandle;
    dc->selected = savedPalette;
    return TRUE;
}

std::vector<MetafileRecord> metafileRecords(HDC metafile) {
    auto dc = lookupDC(metafile);
    if (!dc) return {};
    // Hands out a copy, so records added later do not show up in it.
    return dc->records;
}

std::vector<BlitRecord> blitLog(HDC hdc) {
    auto dc = lookupDC(hdc);
    if (!dc) return {};
    return dc->blits;
}

Framebuffer readFramebuffer(HDC hdc) {
    Framebuffer fb;
    auto dc = lookupDC(hdc);
    // An unknown handle or a metafile gives the framebuffer as constructed, without pixel data.
    if (!dc || dc->isMetafile()) return fb;
    fb.width = dc->width();
    fb.height = dc->height();
    fb.rgb.reserve(size_t(fb.width) * size_t(fb.height) * 3);
    for (uint32_t v : dc->pixels()) {
        // Decodes with the palette active now, three bytes per pixel in the order red, green,
        // blue. readFramebufferValues gives the stored values instead, which tells apart equal
        // colours held under different indexes.
        const Rgb c = dc->decode(v);
        fb.rgb.push_back(c.r);
        fb.rgb.push_back(c.g);
        fb.rgb.push_back(c.b);
    }
    return fb;
}

std::vector<uint32_t> readFramebufferValues(HDC hdc) {
    auto dc = lookupDC(hdc);
    if (!dc || dc->isMetafile()) return {};
    return dc->pixels();
}

BOOL fillFramebuffer(HDC hdc, COLORREF colour) {
    auto dc = lookupDC(hdc);
    if (!dc || dc->isMetafile()) return FALSE;
    // The colour is reduced to the context's depth by encode, so reading it back may give a
    // neighbouring colour.
    dc->fill(Rgb{GetRValue(colour), GetGValue(colour), GetBValue(colour)});
    return TRUE;
}

BOOL removeRasterCaps(HDC hdc, int capabilities) {
    auto dc = lookupDC(hdc);
    if (!dc) return FALSE;
    // Removals add up over calls, and nothing here gives a capability back.
    dc->removedCaps |= capabilities;
    return TRUE;
}

BOOL deselectPalette(HDC hdc) {
    auto dc = lookupDC(hdc);
    if (!dc) return FALSE;
    // The next SelectPalette then returns a null previous handle even though it succeeds.
    dc->selected = nullptr;
    dc->selectedHandle = nullptr;
    return TRUE;
}

void shortenNextPaletteRead(UINT missing) { paletteReadShortfall = missing; }

size_t liveGdiObjectCount() {
    HandleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Leaves out the stock palette, which enters the table on first use and stays there, so
    // objects created and deleted in pairs bring the count back to where it was.
    return t.objects.size() - (t.stockPalette != 0 ? 1 : 0);
}

UINT takePaletteReadShortfall() {
    const UINT s = paletteReadShortfall;
    // Cleared as it is read, so one request shortens one read.
    paletteReadShortfall = 0;
    return s;
}

}  // namespace tvcore

using namespace tvcore;

extern "C" {

DWORD WINAPI GetLastError(void) { return lastError; }
void WINAPI SetLastError(DWORD error) { lastError = error; }

int WINAPI GetDeviceCaps(HDC hdc, int index) {
    auto dc = lookupDC(hdc);
    return dc ? dc->deviceCaps(index) : 0;
}

DWORD WINAPI GetObjectType(HGDIOBJ h) {
    auto object = lookupObject(h);
    if (!object) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return object->type();
}

int WINAPI SetStretchBltMode(HDC hdc, int mode) {
    auto dc = lookupDC(hdc);
    // The accepted modes run from BLACKONWHITE (1) to HALFTONE (4). Since 0 is not among them, it
    // can serve as the failure result.
    if (!dc || mode < BLACKONWHITE || mode > HALFTONE) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int previous = dc->stretchMode;
    dc->stretchMode = mode;
    // The mode is set on a metafile context as well as recorded, so GetStretchBltMode answers
    // there as on a display.
    if (dc->isMetafile()) {
        MetafileRecord r;
        r.kind = MetafileRecord::SetStretchBltMode;
        r.stretchMode = mode;
        dc->records.push_back(std::move(r));
    }
    return previous;
}

int WINAPI GetStretchBltMode(HDC hdc) {
    auto dc = lookupDC(hdc);
    return dc ? dc->stretchMode : 0;
}

HGDIOBJ WINAPI GetStockObject(int object) {
    if (object == DEFAULT_PALETTE) return stockPaletteHandle();
    setLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

HPALETTE WINAPI SelectPalette(HDC hdc, HPALETTE hpal, BOOL) {
    auto dc = lookupDC(hdc);
    auto palette = lookupPalette(hpal);
    // Both handles are resolved before anything changes, so a failed call leaves the old selection
    // in place.
    if (!dc || !palette) return nullptr;
    const HPALETTE previous = dc->selectedHandle;
    dc->selectedHandle = hpal;
    // The shared reference keeps the palette usable here after DeleteObject has removed its
    // handle.
    dc->selected = palette;
    if (dc->isMetafile()) {
        MetafileRecord r;
        r.kind = MetafileRecord::SelectPalette;
        // Copies the entries as they are now, which makes the record independent of the palette
        // object.
        r.palette = palette->entries();
        dc->records.push_back(std::move(r));
    }
    return previous;
}

UINT WINAPI RealizePalette(HDC hdc) {
    auto dc = lookupDC(hdc);
    if (!dc) return GDI_ERROR;
    if (dc->isMetafile()) {
        MetafileRecord r;
        r.kind = MetafileRecord::RealizePalette;
        dc->records.push_back(std::move(r));
    }
    // Reports the full entry count on each call for an 8-bit context, for example 20 with the
    // stock palette, and 0 at other depths.
    return dc->bitsPerPixel() == 8 ? UINT(dc->activePalette().entries().size()) : 0;
}

HPALETTE WINAPI CreateHalftonePalette(HDC hdc) {
    // A null context is accepted because the palette does not depend on the device; a handle that
    // is given must still be valid. The caller owns the result and ends it with DeleteObject.
    if (hdc && !lookupDC(hdc)) return nullptr;
    return static_cast<HPALETTE>(registerObject(std::make_shared<Palette>(halftonePaletteEntries())));
}

HPALETTE WINAPI CreatePalette(const LOGPALETTE* plpal) {
    if (!plpal || plpal->palNumEntries == 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Copies the entries, so the caller may free the LOGPALETTE afterwards.
    std::vector<PALETTEENTRY> entries(plpal->palPalEntry, plpal->palPalEntry + plpal->palNumEntries);
    return static_cast<HPALETTE>(registerObject(std::make_shared<Palette>(std::move(entries))));
}

UINT WINAPI GetPaletteEntries(HPALETTE hpal, UINT iStart, UINT nEntries, LPPALETTEENTRY pPalEntries) {
    auto palette = lookupPalette(hpal);
    if (!palette) return 0;
    const auto& entries = palette->entries();
    // Without a buffer the call is a size query: it ignores iStart and nEntries and leaves a
    // pending shortfall for the next real read.
    if (!pPalEntries) return UINT(entries.size());
    if (iStart >= entries.size()) return 0;
    // Limits the request to what lies behind iStart: 10 entries from index 15 of 20 give 5. The
    // check above keeps the subtraction from wrapping.
    UINT count = std::min<UINT>(nEntries, UINT(entries.size()) - iStart);
    // A shortfall of 2 turns 5 into 3, and one of 9 gives 0, because min keeps the unsigned count
    // from wrapping below zero.
    count -= std::min(count, takePaletteReadShortfall());
    std::copy_n(entries.begin() + iStart, count, pPalEntries);
    return count;
}

UINT WINAPI GetNearestPaletteIndex(HPALETTE h, COLORREF color) {
    auto palette = lookupPalette(h);
    if (!palette) return CLR_INVALID;
    return palette->nearest(Rgb{GetRValue(color), GetGValue(color), GetBValue(color)});
}

BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    // Reports success but keeps the stock palette registered, since contexts share its handle.
    if (isStockHandle(ho)) return TRUE;
    // Only palettes are deleted here; a context handle is refused and has to go through DeleteDC.
    if (!std::dynamic_pointer_cast<Palette>(lookupObject(ho))) {
        setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return unregisterObject(ho) ? TRUE : FALSE;
}

BOOL WINAPI DeleteDC(HDC hdc) {
    if (!lookupDC(hdc)) return FALSE;
    return unregisterObject(hdc) ? TRUE : FALSE;
}

COLORREF WINAPI GetPixel(HDC hdc, int x, int y) {
    auto dc = lookupDC(hdc);
    // Checks the coordinates before stored is called with them. The result is the decoded colour,
    // so on a 16-bit context a green of 128 reads back as 130.
    if (!dc || dc->isMetafile() || x < 0 || y < 0 || x >= dc->width() || y >= dc->height())
        return CLR_INVALID;
    const Rgb c = dc->decode(dc->stored(x, y));
    return RGB(c.r, c.g, c.b);
}

}  // extern "C"
