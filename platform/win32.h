// The subset of the Windows API the plug-in uses: basic types, memory pages and the
// graphics device interface (device queries, palettes, the stretching blitter).
//
// On Windows this header is <windows.h>. Elsewhere tvcore provides the same names,
// types, constants and signatures, drawing into in-memory framebuffers (see
// platform/standin.h for how such device contexts are made and inspected), so that
// one plug-in source serves both.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else

#include <cstddef>
#include <cstdint>

#include "platform/tvcore_api.h"

#define WINAPI
#define CALLBACK
#define PASCAL
#define CONST const
#define VOID void

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int INT;
typedef unsigned int UINT;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef char CHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef const char* LPCTSTR;
typedef DWORD COLORREF;
typedef void* HANDLE;
typedef HANDLE HGDIOBJ;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Distinct handle types, as the strict Windows headers declare them.
#define DECLARE_HANDLE(name) \
    struct name##__ {        \
        int unused;          \
    };                       \
    typedef struct name##__* name
DECLARE_HANDLE(HDC);
DECLARE_HANDLE(HPALETTE);
DECLARE_HANDLE(HINSTANCE);
DECLARE_HANDLE(HKEY);
DECLARE_HANDLE(HMETAFILE);
DECLARE_HANDLE(HENHMETAFILE);
typedef HINSTANCE HMODULE;

// Predefined registry roots.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef struct tagRECT RECT;
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;

struct tagPOINT {
    LONG x;
    LONG y;
};
typedef struct tagPOINT POINT;

// ---- Errors ---------------------------------------------------------------------
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L

extern "C" {
TVCORE_API DWORD WINAPI GetLastError(void);
TVCORE_API void WINAPI SetLastError(DWORD error);
}

// ---- Memory pages ---------------------------------------------------------------
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000

extern "C" {
// Committed, zero-filled pages. Only fresh allocations (lpAddress null) with
// MEM_COMMIT | MEM_RESERVE are supported; anything else fails with
// ERROR_INVALID_PARAMETER.
TVCORE_API LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType,
                                      DWORD flProtect);
// Releases a whole allocation: lpAddress as returned by VirtualAlloc, dwSize 0,
// dwFreeType MEM_RELEASE.
TVCORE_API BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
}

// ---- Colours ---------------------------------------------------------------------
#define RGB(r, g, b) \
    ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(rgb) ((BYTE)(rgb))
#define GetGValue(rgb) ((BYTE)(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) ((BYTE)((rgb) >> 16))
#define CLR_INVALID 0xFFFFFFFF

struct tagRGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};
typedef struct tagRGBQUAD RGBQUAD;

struct tagPALETTEENTRY {
    BYTE peRed;
    BYTE peGreen;
    BYTE peBlue;
    BYTE peFlags;
};
typedef struct tagPALETTEENTRY PALETTEENTRY;
typedef PALETTEENTRY* LPPALETTEENTRY;

struct tagLOGPALETTE {
    WORD palVersion;  // 0x300
    WORD palNumEntries;
    PALETTEENTRY palPalEntry[1];  // palNumEntries entries follow in the caller's memory
};
typedef struct tagLOGPALETTE LOGPALETTE;

// ---- Device-independent bitmaps ----------------------------------------------------
#define BI_RGB 0L
#define DIB_RGB_COLORS 0
#define DIB_PAL_COLORS 1

struct tagBITMAPINFOHEADER {
    DWORD biSize;  // 40
    LONG biWidth;
    LONG biHeight;  // negative: rows stored top-down
    WORD biPlanes;  // 1
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;  // colour-table entries; 0 means 2^biBitCount for <= 8 bits
    DWORD biClrImportant;
};
typedef struct tagBITMAPINFOHEADER BITMAPINFOHEADER;

struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];  // the colour table follows in the caller's memory
};
typedef struct tagBITMAPINFO BITMAPINFO;

static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
static_assert(sizeof(RGBQUAD) == 4 && sizeof(PALETTEENTRY) == 4, "4-byte colour entries");

// ---- Device capabilities -------------------------------------------------------------
#define TECHNOLOGY 2
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define NUMCOLORS 24
#define RASTERCAPS 38
#define SIZEPALETTE 104
#define NUMRESERVED 106

#define DT_PLOTTER 0
#define DT_RASDISPLAY 1
#define DT_RASPRINTER 2
#define DT_RASCAMERA 3
#define DT_CHARSTREAM 4
#define DT_METAFILE 5
#define DT_DISPFILE 6

#define RC_BITBLT 0x0001
#define RC_BANDING 0x0002
#define RC_SCALING 0x0004
#define RC_BITMAP64 0x0008
#define RC_GDI20_OUTPUT 0x0010
#define RC_DI_BITMAP 0x0080
#define RC_PALETTE 0x0100
#define RC_DIBTODEV 0x0200
#define RC_BIGFONT 0x0400
#define RC_STRETCHBLT 0x0800
#define RC_FLOODFILL 0x1000
#define RC_STRETCHDIB 0x2000

// Object types reported by GetObjectType.
#define OBJ_PAL 5
#define OBJ_DC 3
#define OBJ_METADC 4
#define OBJ_METAFILE 9
#define OBJ_MEMDC 10
#define OBJ_ENHMETADC 12
#define OBJ_ENHMETAFILE 13

// Stretch modes.
#define BLACKONWHITE 1
#define WHITEONBLACK 2
#define COLORONCOLOR 3
#define HALFTONE 4
#define STRETCH_ANDSCANS BLACKONWHITE
#define STRETCH_ORSCANS WHITEONBLACK
#define STRETCH_DELETESCANS COLORONCOLOR
#define STRETCH_HALFTONE HALFTONE

// Stock objects.
#define DEFAULT_PALETTE 15

// Raster operations.
#define SRCCOPY (DWORD)0x00CC0020

#define GDI_ERROR (0xFFFFFFFFL)

extern "C" {
TVCORE_API int WINAPI GetDeviceCaps(HDC hdc, int index);
TVCORE_API DWORD WINAPI GetObjectType(HGDIOBJ h);
// Returns the previous mode, or 0 on failure.
TVCORE_API int WINAPI SetStretchBltMode(HDC hdc, int mode);
TVCORE_API int WINAPI GetStretchBltMode(HDC hdc);
TVCORE_API HGDIOBJ WINAPI GetStockObject(int object);
// Returns the previously selected palette (null when the context had none), or null
// on failure.
TVCORE_API HPALETTE WINAPI SelectPalette(HDC hdc, HPALETTE hpal, BOOL forceBackground);
TVCORE_API UINT WINAPI RealizePalette(HDC hdc);
TVCORE_API HPALETTE WINAPI CreateHalftonePalette(HDC hdc);
TVCORE_API HPALETTE WINAPI CreatePalette(const LOGPALETTE* plpal);
// With pPalEntries null, returns the number of entries of the palette; otherwise
// copies up to nEntries entries from iStart and returns how many were copied.
TVCORE_API UINT WINAPI GetPaletteEntries(HPALETTE hpal, UINT iStart, UINT nEntries,
                                         LPPALETTEENTRY pPalEntries);
// Index of the entry nearest to the colour (least squared distance in RGB, the
// lowest index on ties), or CLR_INVALID.
TVCORE_API UINT WINAPI GetNearestPaletteIndex(HPALETTE h, COLORREF color);
// Deleting a stock object does nothing and succeeds. A palette still selected into
// a context stays usable there until it is deselected.
TVCORE_API BOOL WINAPI DeleteObject(HGDIOBJ ho);
TVCORE_API BOOL WINAPI DeleteDC(HDC hdc);
// The colour of a pixel of the context's framebuffer, CLR_INVALID outside it or for
// contexts without one (metafiles).
TVCORE_API COLORREF WINAPI GetPixel(HDC hdc, int x, int y);
// Stretches a rectangle of a device-independent bitmap (BI_RGB, 1/4/8/16/24/32 bits,
// top-down or bottom-up; DIB_RGB_COLORS or DIB_PAL_COLORS; SRCCOPY only) onto the
// context. COLORONCOLOR (and the two monochrome modes) take one source pixel per
// destination pixel, chosen as the Windows graphics device interface chooses it
// (the rule is spelled out in platform/stretch_blit.cpp). HALFTONE averages the
// covered source area. The source rectangle of a bottom-up bitmap is measured from
// its lower-left corner. Returns the number of source scan lines drawn, or 0 on
// failure.
TVCORE_API int WINAPI StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight,
                                    int xSrc, int ySrc, int SrcWidth, int SrcHeight,
                                    const VOID* lpBits, const BITMAPINFO* lpbmi, UINT iUsage,
                                    DWORD rop);
}

#endif  // !_WIN32
