// StretchDIBits: reading device-independent bitmaps and resampling them onto a
// context's frame buffer (nearest source pixel or area average), or recording them
// into a metafile context.
//
// Coordinate mapping. Negative widths or heights (destination or source) mirror, as
// on Windows: a rectangle of width -w starting at x covers x-w .. x-1. The source
// rectangle of a bottom-up bitmap is measured from its lower-left corner (its
// origin), that of a top-down bitmap from its upper-left corner.
//
// COLORONCOLOR (and BLACKONWHITE, WHITEONBLACK) pick one source pixel per
// destination pixel as the Windows graphics device interface does (measured on
// Wine's; nearestStretchSource), in exact integer arithmetic. For destination column
// i of the destination rectangle (0-based) and row j (0-based from its top):
//   enlarging (s < d): source ceil((i + 1/2) * s / d) - 1, columns and rows alike;
//   shrinking (s > d): column round((i + 1) * s / d) - 1, row round(j * s / d),
//                      halves rounded up;
//   same size: the same index.
// HALFTONE gives every destination pixel the area average of the source pixels its
// footprint covers, each weighted by the exact overlap, rounded to nearest.
#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/device_context.h"

namespace tvcore {

int64_t nearestStretchSource(int64_t i, int64_t s, int64_t d, bool column) {
    if (s == d) return i;
    if (s < d) return ((2 * i + 1) * s - 1) / (2 * d);
    return column ? ((i + 1) * 2 * s + d) / (2 * d) - 1 : (i * 2 * s + d) / (2 * d);
}

namespace {

constexpr size_t kBlitLogCapacity = 1024;

struct Dib {
    int width = 0;
    int height = 0;
    bool topDown = false;
    int bitCount = 0;
    size_t stride = 0;
    size_t byteCount = 0;
    const uint8_t* bits = nullptr;
    std::vector<Rgb> table;  // resolved colour table (depths up to 8 bits)

    Rgb pixel(int64_t x, int64_t displayRow) const {
        const size_t row = size_t(topDown ? displayRow : height - 1 - displayRow);
        const uint8_t* p = bits + row * stride;
        uint32_t index;
        switch (bitCount) {
        case 1: index = (p[x >> 3] >> (7 - (x & 7))) & 1; break;
        case 4: index = (x & 1) ? (p[x >> 1] & 15) : (p[x >> 1] >> 4); break;
        case 8: index = p[x]; break;
        case 16: {
            const uint32_t v = uint32_t(p[2 * x]) | (uint32_t(p[2 * x + 1]) << 8);
            const uint32_t r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
            return Rgb{uint8_t((r << 3) | (r >> 2)), uint8_t((g << 3) | (g >> 2)),
                       uint8_t((b << 3) | (b >> 2))};
        }
        case 24: return Rgb{p[3 * x + 2], p[3 * x + 1], p[3 * x]};
        default: return Rgb{p[4 * x + 2], p[4 * x + 1], p[4 * x]};
        }
        return index < table.size() ? table[index] : Rgb{};
    }
};

// Validates the header and resolves the colour table. The bits are trusted to hold
// stride x |height| bytes, as the caller of the real function promises.
bool parseDib(const DeviceContext& dc, const BITMAPINFO* info, const void* bits, UINT usage,
              Dib& dib, std::vector<RGBQUAD>* rawTable) {
    if (!info || !bits || (usage != DIB_RGB_COLORS && usage != DIB_PAL_COLORS)) return false;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biSize > 124 || h.biPlanes != 1 ||
        h.biCompression != BI_RGB || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN)
        return false;
    static const int kBitCounts[] = {1, 4, 8, 16, 24, 32};
    if (std::find(std::begin(kBitCounts), std::end(kBitCounts), h.biBitCount) == std::end(kBitCounts))
        return false;
    dib.width = h.biWidth;
    dib.height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    dib.topDown = h.biHeight < 0;
    dib.bitCount = h.biBitCount;
    dib.stride = ((uint64_t(dib.width) * dib.bitCount + 31) / 32) * 4;
    if (__builtin_mul_overflow(dib.stride, size_t(dib.height), &dib.byteCount)) return false;
    dib.bits = static_cast<const uint8_t*>(bits);
    if (dib.bitCount <= 8) {
        const uint32_t full = 1u << dib.bitCount;
        const uint32_t n = h.biClrUsed == 0 ? full : std::min<uint32_t>(h.biClrUsed, full);
        const uint8_t* table = reinterpret_cast<const uint8_t*>(info) + h.biSize;
        for (uint32_t i = 0; i < n; ++i) {
            RGBQUAD q;
            if (usage == DIB_RGB_COLORS) {
                std::memcpy(&q, table + 4 * i, sizeof q);
            } else {
                WORD index;
                std::memcpy(&index, table + 2 * i, sizeof index);
                const Rgb c = dc.activePalette().colour(index);
                q = RGBQUAD{c.b, c.g, c.r, 0};
            }
            dib.table.push_back(Rgb{q.rgbRed, q.rgbGreen, q.rgbBlue});
            if (rawTable) rawTable->push_back(q);
        }
    }
    return true;
}

// Device encoding with a small direct-mapped cache: nearest-colour searches over a
// 256-entry palette would otherwise dominate.
class Encoder {
public:
    explicit Encoder(const DeviceContext& dc) : dc_(dc) {
        cached_ = dc.bitsPerPixel() <= 8;
        if (cached_) keys_.assign(kSize, UINT32_MAX);
        if (cached_) values_.resize(kSize);
    }
    uint32_t operator()(Rgb c) {
        if (!cached_) return dc_.encode(c);
        const uint32_t key = (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b;
        const uint32_t slot = (key * 2654435761u) >> 20;
        if (keys_[slot] != key) {
            keys_[slot] = key;
            values_[slot] = dc_.encode(c);
        }
        return values_[slot];
    }

private:
    static constexpr size_t kSize = 4096;
    const DeviceContext& dc_;
    bool cached_;
    std::vector<uint32_t> keys_, values_;
};

// Overlap of destination cell i with the source cells, in units of 1/d source pixel.
struct Span {
    int64_t first = 0;
    std::vector<int64_t> weights;
};
Span areaSpan(int64_t i, int64_t s, int64_t d) {
    Span span;
    const int64_t lo = i * s, hi = (i + 1) * s;
    span.first = lo / d;
    for (int64_t k = span.first; k * d < hi; ++k)
        span.weights.push_back(std::min(hi, (k + 1) * d) - std::max(lo, k * d));
    return span;
}

}  // namespace

int stretchDIBitsOnto(DeviceContext& dc, int xDest, int yDest, int destWidth, int destHeight,
                      int xSrc, int ySrc, int srcWidth, int srcHeight, const void* bits,
                      const BITMAPINFO* info, UINT usage, DWORD rop) {
    BlitRecord log;
    log.xDest = xDest, log.yDest = yDest, log.destWidth = destWidth, log.destHeight = destHeight;
    log.xSrc = xSrc, log.ySrc = ySrc, log.srcWidth = srcWidth, log.srcHeight = srcHeight;
    if (info) log.header = info->bmiHeader;
    log.usage = usage;
    log.rop = rop;
    log.stretchMode = dc.stretchMode;
    auto finish = [&dc, &log](int result) {
        log.result = result;
        if (dc.blits.size() >= kBlitLogCapacity) dc.blits.erase(dc.blits.begin());
        dc.blits.push_back(std::move(log));
        if (result == 0) setLastError(ERROR_INVALID_PARAMETER);
        return result;
    };

    Dib dib;
    if (rop != SRCCOPY || !parseDib(dc, info, bits, usage, dib, &log.colours)) return finish(0);

    bool mirrorX = false, mirrorY = false;
    int64_t dx0 = xDest, dw = destWidth, dy0 = yDest, dh = destHeight;
    int64_t sx0 = xSrc, sw = srcWidth, sy0 = ySrc, sh = srcHeight;
    if (dw < 0) dx0 += dw, dw = -dw, mirrorX = !mirrorX;
    if (dh < 0) dy0 += dh, dh = -dh, mirrorY = !mirrorY;
    if (sw < 0) sx0 += sw, sw = -sw, mirrorX = !mirrorX;
    if (sh < 0) sy0 += sh, sh = -sh, mirrorY = !mirrorY;
    if (dw == 0 || dh == 0 || sw == 0 || sh == 0) return finish(0);
    const int64_t sTop = dib.topDown ? sy0 : int64_t(dib.height) - (sy0 + sh);
    const int64_t lines = std::min<int64_t>(dib.height, sTop + sh) - std::max<int64_t>(0, sTop);
    if (lines <= 0 || sx0 >= dib.width || sx0 + sw <= 0) return finish(0);

    if (dc.isMetafile()) {
        MetafileRecord r;
        r.kind = MetafileRecord::StretchDIBits;
        r.xDest = xDest, r.yDest = yDest, r.destWidth = destWidth, r.destHeight = destHeight;
        r.xSrc = xSrc, r.ySrc = ySrc, r.srcWidth = srcWidth, r.srcHeight = srcHeight;
        r.header = info->bmiHeader;
        r.header.biSize = sizeof(BITMAPINFOHEADER);
        r.header.biClrUsed = DWORD(log.colours.size());
        r.colours = log.colours;
        r.bits.assign(dib.bits, dib.bits + dib.byteCount);
        r.usage = DIB_RGB_COLORS;  // palette-relative tables are resolved when recorded
        r.rop = rop;
        dc.records.push_back(std::move(r));
        return finish(int(lines));
    }

    // Visible part of the destination rectangle, in rectangle-relative indices.
    const int64_t jx0 = std::max<int64_t>(0, -dx0), jx1 = std::min<int64_t>(dw, dc.width() - dx0);
    const int64_t jy0 = std::max<int64_t>(0, -dy0), jy1 = std::min<int64_t>(dh, dc.height() - dy0);
    Encoder encode(dc);

    if (dc.stretchMode != HALFTONE) {
        std::vector<int64_t> columns;
        for (int64_t j = jx0; j < jx1; ++j) {
            const int64_t i = mirrorX ? dw - 1 - j : j;
            columns.push_back(sx0 + nearestStretchSource(i, sw, dw, true));
        }
        for (int64_t jy = jy0; jy < jy1; ++jy) {
            const int64_t iy = mirrorY ? dh - 1 - jy : jy;
            const int64_t row = sTop + nearestStretchSource(iy, sh, dh, false);
            if (row < 0 || row >= dib.height) continue;
            for (int64_t j = jx0; j < jx1; ++j) {
                const int64_t col = columns[size_t(j - jx0)];
                if (col < 0 || col >= dib.width) continue;
                dc.store(int(dx0 + j), int(dy0 + jy), encode(dib.pixel(col, row)));
            }
        }
        return finish(int(lines));
    }

    std::vector<Span> columns;
    for (int64_t j = jx0; j < jx1; ++j) columns.push_back(areaSpan(mirrorX ? dw - 1 - j : j, sw, dw));
    for (int64_t jy = jy0; jy < jy1; ++jy) {
        const Span rows = areaSpan(mirrorY ? dh - 1 - jy : jy, sh, dh);
        for (int64_t j = jx0; j < jx1; ++j) {
            const Span& cols = columns[size_t(j - jx0)];
            double r = 0, g = 0, b = 0, total = 0;
            for (size_t a = 0; a < rows.weights.size(); ++a) {
                const int64_t row = sTop + rows.first + int64_t(a);
                if (row < 0 || row >= dib.height) continue;
                for (size_t k = 0; k < cols.weights.size(); ++k) {
                    const int64_t col = sx0 + cols.first + int64_t(k);
                    if (col < 0 || col >= dib.width) continue;
                    const double w = double(rows.weights[a]) * double(cols.weights[k]);
                    const Rgb c = dib.pixel(col, row);
                    r += w * c.r, g += w * c.g, b += w * c.b, total += w;
                }
            }
            if (total <= 0) continue;
            const Rgb average{uint8_t(r / total + 0.5), uint8_t(g / total + 0.5),
                              uint8_t(b / total + 0.5)};
            dc.store(int(dx0 + j), int(dy0 + jy), encode(average));
        }
    }
    return finish(int(lines));
}

}  // namespace tvcore

extern "C" int WINAPI StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight,
                                    int xSrc, int ySrc, int SrcWidth, int SrcHeight,
                                    const VOID* lpBits, const BITMAPINFO* lpbmi, UINT iUsage,
                                    DWORD rop) {
    auto dc = tvcore::lookupDC(hdc);
    if (!dc) return 0;
    return tvcore::stretchDIBitsOnto(*dc, xDest, yDest, DestWidth, DestHeight, xSrc, ySrc,
                                     SrcWidth, SrcHeight, lpBits, lpbmi, iUsage, rop);
}
