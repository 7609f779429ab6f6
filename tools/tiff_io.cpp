// TIFF and GeoTIFF reading (grey, RGB, CMYK, palette; strips or tiles;
// contiguous or separate planes) and streaming GeoTIFF writing, through
// libtiff and libgeotiff.
#include <fcntl.h>
#include <proj.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <geotiff/geo_normalize.h>
#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#include <geotiff/xtiffio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "tools/image_io_internal.h"
#include "tools/shared_library.h"
#include "tools/output_file.h"

namespace orvex::io::detail {

namespace {

// libtiff, with the six compression libraries it depends on, is loaded on the
// first TIFF read or write (see tools/shared_library.h).
#define ORVEX_TIFF_FUNCTIONS(X) \
    X(TIFFClientOpenExt) \
    X(TIFFClose) \
    X(TIFFComputeTile) \
    X(TIFFGetField) \
    X(TIFFGetFieldDefaulted) \
    X(TIFFIsTiled) \
    X(TIFFNumberOfStrips) \
    X(TIFFOpenOptionsAlloc) \
    X(TIFFOpenOptionsFree) \
    X(TIFFOpenOptionsSetErrorHandlerExtR) \
    X(TIFFOpenOptionsSetMaxSingleMemAlloc) \
    X(TIFFOpenOptionsSetWarningHandlerExtR) \
    X(TIFFRGBAImageOK) \
    X(TIFFReadEncodedStrip) \
    X(TIFFReadEncodedTile) \
    X(TIFFReadRGBAImageOriented) \
    X(TIFFSetField) \
    X(TIFFTileSize64) \
    X(TIFFWriteDirectory) \
    X(TIFFWriteEncodedStrip)

// Reads TIFF files into 8-bit images with their georeference and writes images as GeoTIFF strips,
// calling libtiff and libgeotiff through function tables filled on first use. Each table must be
// declared before the macros that reuse its function names, or they would expand inside the list.
// libtiff does its input and output through callbacks on a TiffHandle, which also keeps the first
// error text for the exceptions. A read copies plain 8-bit layouts directly, leaves the rest to
// libtiff's RGBA conversion, then reads the geo tags. A write runs open, writeRows until the image
// is full, then commit.
ORVEX_LIBRARY_TABLE(TiffLibrary, tiffLibrary, "TIFF", ORVEX_TIFF_LIBRARY, ORVEX_TIFF_FUNCTIONS)

// The calls below go through the loaded library.
#define TIFFClientOpenExt tiffLibrary().TIFFClientOpenExt
#define TIFFClose tiffLibrary().TIFFClose
#define TIFFComputeTile tiffLibrary().TIFFComputeTile
#define TIFFGetField tiffLibrary().TIFFGetField
#define TIFFGetFieldDefaulted tiffLibrary().TIFFGetFieldDefaulted
#define TIFFIsTiled tiffLibrary().TIFFIsTiled
#define TIFFNumberOfStrips tiffLibrary().TIFFNumberOfStrips
#define TIFFOpenOptionsAlloc tiffLibrary().TIFFOpenOptionsAlloc
#define TIFFOpenOptionsFree tiffLibrary().TIFFOpenOptionsFree
#define TIFFOpenOptionsSetErrorHandlerExtR tiffLibrary().TIFFOpenOptionsSetErrorHandlerExtR
#define TIFFOpenOptionsSetMaxSingleMemAlloc tiffLibrary().TIFFOpenOptionsSetMaxSingleMemAlloc
#define TIFFOpenOptionsSetWarningHandlerExtR tiffLibrary().TIFFOpenOptionsSetWarningHandlerExtR
#define TIFFRGBAImageOK tiffLibrary().TIFFRGBAImageOK
#define TIFFReadEncodedStrip tiffLibrary().TIFFReadEncodedStrip
#define TIFFReadEncodedTile tiffLibrary().TIFFReadEncodedTile
#define TIFFReadRGBAImageOriented tiffLibrary().TIFFReadRGBAImageOriented
#define TIFFSetField tiffLibrary().TIFFSetField
#define TIFFTileSize64 tiffLibrary().TIFFTileSize64
#define TIFFWriteDirectory tiffLibrary().TIFFWriteDirectory
#define TIFFWriteEncodedStrip tiffLibrary().TIFFWriteEncodedStrip

// ---------------------------------------------------------------- libtiff glue

// Per-handle state: the byte source or sink and the first error libtiff
// reported on it (warnings are dropped).
struct TiffHandle {
    // Set when reading; the stream must outlive the TIFF handle, since the callbacks use it.
    std::istream* in = nullptr;
    uint64_t size = 0;
    // Set when writing, from the OutputFile's descriptor.
    int fd = -1;
    std::string path;
    std::string error;
};

extern "C" int tiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* h = static_cast<TiffHandle*>(user);
    // Later messages are dropped, so a failure is reported by the first one.
    if (h && h->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        // The caller's message starts with the path already.
        std::string t = text;
        // An empty path is skipped, as the search would then be for the colon and space alone and
        // remove every separator. With path a.tif, "a.tif: Cannot read" becomes "Cannot read".
        for (size_t at; !h->path.empty() && (at = t.find(h->path + ": ")) != std::string::npos;)
            t.erase(at, h->path.size() + 2);
        // The module goes in front of the text unless it is the path or the open call itself.
        bool named = module && *module && h->path != module && std::strcmp(module, "TIFFClientOpenExt") != 0;
        h->error = named ? std::string(module) + ": " + t : t;
    }
    return 1;  // handled: nothing reaches the global handler or stderr
}

extern "C" int tiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Exceptions are caught because they must not pass through libtiff's C code; -1 reports the
// failure instead. streamSeek does the same.
extern "C" tmsize_t streamRead(thandle_t t, void* buf, tmsize_t n) {
    auto* h = static_cast<TiffHandle*>(t);
    try {
        h->in->read(static_cast<char*>(buf), std::streamsize(n));
        tmsize_t got = tmsize_t(h->in->gcount());
        // A read past the end sets eofbit and failbit; left set, they would make later reads fail.
        // libtiff sees the short count instead.
        h->in->clear();
        return got;
    } catch (...) {
        return -1;
    }
}
extern "C" tmsize_t streamWrite(thandle_t, void*, tmsize_t) { return -1; }
extern "C" toff_t streamSeek(thandle_t t, toff_t off, int whence) {
    auto* h = static_cast<TiffHandle*>(t);
    try {
        h->in->clear();
        std::ios::seekdir dir = whence == SEEK_SET ? std::ios::beg : whence == SEEK_CUR ? std::ios::cur : std::ios::end;
        // The offset type is unsigned; going through int64_t restores a negative offset, as in a
        // seek back from the current position.
        h->in->seekg(std::streamoff(int64_t(off)), dir);
        std::streampos p = h->in->tellg();
        return p < 0 ? toff_t(-1) : toff_t(std::streamoff(p));
    } catch (...) {
        return toff_t(-1);
    }
}
// The stream or descriptor belongs to the code that supplied it, so TIFFClose leaves it open.
extern "C" int noClose(thandle_t) { return 0; }
extern "C" toff_t streamSize(thandle_t t) { return static_cast<TiffHandle*>(t)->size; }
// 0 says that no mapping is available, and libtiff falls back to the read callback.
extern "C" int noMap(thandle_t, void**, toff_t*) { return 0; }
extern "C" void noUnmap(thandle_t, void*, toff_t) {}

extern "C" tmsize_t fdRead(thandle_t t, void* buf, tmsize_t n) {
    ssize_t r;
    do r = ::read(static_cast<TiffHandle*>(t)->fd, buf, size_t(n));
    while (r < 0 && errno == EINTR);
    return tmsize_t(r);
}
extern "C" tmsize_t fdWrite(thandle_t t, void* buf, tmsize_t n) {
    int fd = static_cast<TiffHandle*>(t)->fd;
    const char* p = static_cast<const char*>(buf);
    tmsize_t left = n;
    // write may take less than asked: of 100 bytes it may take 60, and the loop goes on with the
    // other 40. An interrupted call is repeated.
    while (left > 0) {
        ssize_t w = ::write(fd, p, size_t(left));
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += w;
        left -= w;
    }
    return n;
}
extern "C" toff_t fdSeek(thandle_t t, toff_t off, int whence) {
    off_t r = ::lseek(static_cast<TiffHandle*>(t)->fd, off_t(off), whence);
    return r < 0 ? toff_t(-1) : toff_t(r);
}
extern "C" toff_t fdSize(thandle_t t) {
    struct stat st {};
    return ::fstat(static_cast<TiffHandle*>(t)->fd, &st) == 0 ? toff_t(st.st_size) : 0;
}

// libgeotiff, and through it PROJ with its network and crypto libraries, is
// loaded when a TIFF is first read or written, like libtiff. PROJ's functions
// are found through libgeotiff's dependencies.
#define ORVEX_GEOTIFF_FUNCTIONS(X) \
    X(XTIFFInitialize) \
    X(GTIFNewEx) \
    X(GTIFFree) \
    X(GTIFKeyGet) \
    X(GTIFKeySet) \
    X(GTIFWriteKeys) \
    X(GTIFGetGCSInfoEx) \
    X(GTIFGetPCSInfoEx) \
    X(proj_context_create) \
    X(proj_context_destroy) \
    X(proj_log_level)

// Declared before the macros below, as with the libtiff table. If loading throws, the static stays
// uninitialised and the next call tries again.
ORVEX_LIBRARY_TABLE(GeoTiffLibrary, geotiffLibrary, "GeoTIFF", ORVEX_GEOTIFF_LIBRARY, ORVEX_GEOTIFF_FUNCTIONS)

#define XTIFFInitialize geotiffLibrary().XTIFFInitialize
#define GTIFNewEx geotiffLibrary().GTIFNewEx
#define GTIFFree geotiffLibrary().GTIFFree
#define GTIFKeyGet geotiffLibrary().GTIFKeyGet
#define GTIFKeySet geotiffLibrary().GTIFKeySet
#define GTIFWriteKeys geotiffLibrary().GTIFWriteKeys
#define GTIFGetGCSInfoEx geotiffLibrary().GTIFGetGCSInfoEx
#define GTIFGetPCSInfoEx geotiffLibrary().GTIFGetPCSInfoEx
#define proj_context_create geotiffLibrary().proj_context_create
#define proj_context_destroy geotiffLibrary().proj_context_destroy
#define proj_log_level geotiffLibrary().proj_log_level

extern "C" void geotiffSilent(struct gtiff*, int, const char*, ...) {}

// Registers the GeoTIFF tags with libtiff once per process.
void initGeoTiffTags() {
    // Must run before a TIFF is opened, because libtiff adds the registered tags as it sets up a
    // handle. If loading the library throws, the flag stays unset and a later call repeats the
    // attempt.
    static std::once_flag once;
    std::call_once(once, [] { XTIFFInitialize(); });
}

struct TiffOptions {
    // Allocated before the constructor body runs. When it is null the constructor throws and the
    // destructor does not run.
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    explicit TiffOptions(TiffHandle* h) {
        if (!opts) throw Vantor::OutOfMemoryException();
        TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffError, h);
        TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffWarning, h);
        // tmsize_t is signed, so the limit is capped at INT64_MAX to keep the cast below from
        // turning negative.
        uint64_t cap = std::min<uint64_t>(Vantor::decodeLimits().maxAllocation, uint64_t(INT64_MAX));
        TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(cap));
    }
    ~TiffOptions() { TIFFOpenOptionsFree(opts); }
    TiffOptions(const TiffOptions&) = delete;
    TiffOptions& operator=(const TiffOptions&) = delete;
};

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// A PROJ context that keeps quiet, for EPSG look-ups.
struct ProjContext {
    PJ_CONTEXT* ctx = proj_context_create();
    ProjContext() {
        if (ctx) proj_log_level(ctx, PJ_LOG_NONE);
    }
    ~ProjContext() {
        if (ctx) proj_context_destroy(ctx);
    }
    ProjContext(const ProjContext&) = delete;
    ProjContext& operator=(const ProjContext&) = delete;
};

// Maps GeoTIFF unit codes to the few units kept here; all the listed kinds of foot become Foot.
HorizontalUnit unitOfCode(int code) {
    switch (code) {
        case Linear_Meter: return HorizontalUnit::Metre;
        case Linear_Foot:
        case Linear_Foot_US_Survey:
        case Linear_Foot_Modified_American:
        case Linear_Foot_Clarke:
        case Linear_Foot_Indian: return HorizontalUnit::Foot;
        case Angular_Degree: return HorizontalUnit::Degree;
        default: return HorizontalUnit::Unknown;
    }
}

bool isGeographicCode(int epsg) {
    ProjContext proj;
    // Without a PROJ context a range of codes decides: 4326 counts as geographic, 32633 does not.
    // With one, a code counts when it is found among the geographic systems.
    if (!proj.ctx) return epsg >= 4000 && epsg < 5000;
    return GTIFGetGCSInfoEx(proj.ctx, epsg, nullptr, nullptr, nullptr, nullptr) != 0;
}

// ---------------------------------------------------------------- reading

GeoReference readGeoReference(TIFF* tif) {
    GeoReference geo;
    GTIF* gt = GTIFNewEx(tif, geotiffSilent, nullptr);
    // These defaults hold when a key is absent or gt is null: pixels are areas and the model is
    // unknown.
    unsigned short rasterType = RasterPixelIsArea;
    unsigned short modelType = 0;
    if (gt) {
        GTIFKeyGet(gt, GTRasterTypeGeoKey, &rasterType, 0, 1);
        GTIFKeyGet(gt, GTModelTypeGeoKey, &modelType, 0, 1);
        unsigned short code = 0;
        // A projected code wins over a geographic one, which may just name the base system of the
        // projection. User-defined codes name no EPSG entry and are passed over.
        if (GTIFKeyGet(gt, ProjectedCSTypeGeoKey, &code, 0, 1) && code > 0 && code != KvUserDefined) {
            geo.epsg = code;
        } else if (GTIFKeyGet(gt, GeographicTypeGeoKey, &code, 0, 1) && code > 0 && code != KvUserDefined) {
            geo.epsg = code;
        }
        unsigned short unit = 0;
        if (modelType == ModelTypeGeographic) {
            geo.unit = HorizontalUnit::Degree;
            // Degrees stand unless the file names its angular unit; one that unitOfCode does not
            // list gives Unknown.
            if (GTIFKeyGet(gt, GeogAngularUnitsGeoKey, &unit, 0, 1)) geo.unit = unitOfCode(unit);
        } else if (GTIFKeyGet(gt, ProjLinearUnitsGeoKey, &unit, 0, 1)) {
            geo.unit = unitOfCode(unit);
        } else if (modelType == ModelTypeProjected && geo.epsg) {
            // No unit key, but a projected system with a code: its unit is looked up by that code,
            // and geo.unit is left alone if the look-up fails.
            ProjContext proj;
            short uom = 0;
            if (proj.ctx && GTIFGetPCSInfoEx(proj.ctx, *geo.epsg, nullptr, nullptr, &uom, nullptr))
                geo.unit = unitOfCode(uom);
        }
        GTIFFree(gt);
    }
    // Raster position of the upper-left pixel's centre in the raster space
    // the tags use: the pixel's corner is (0, 0) for PixelIsArea, its centre
    // for PixelIsPoint.
    const double c = rasterType == RasterPixelIsPoint ? 0.0 : 0.5;

    uint16_t n = 0;
    double* v = nullptr;
    uint16_t tn = 0;
    double* tie = nullptr;
    if (TIFFGetField(tif, TIFFTAG_GEOTRANSMATRIX, &n, &v) && n >= 16 && v) {
        // The matrix is stored row by row: x = a * i + b * j + d and y = e * i + f * j + h. The
        // entries for height and the constant last row are not used.
        double a = v[0], b = v[1], d = v[3], e = v[4], f = v[5], h = v[7];
        // One infinite or NaN term makes the whole sum non-finite, so a single test covers all
        // six.
        if (a != 0.0 && f != 0.0 && std::isfinite(a + b + d + e + f + h)) {
            geo.valid = true;
            geo.resX = a;
            geo.yRotation = b;
            geo.xRotation = e;
            // Rows run downwards while y grows upwards, so a north-up file has a negative f and a
            // positive resY.
            geo.resY = -f;
            // Moves from the raster origin to the first pixel's centre: with a = 10, b = 0, d =
            // 500000 and c = 0.5, ulX is 500005.
            geo.ulX = a * c + b * c + d;
            geo.ulY = e * c + f * c + h;
        }
    } else if (TIFFGetField(tif, TIFFTAG_GEOPIXELSCALE, &n, &v) && n >= 2 && v &&
               TIFFGetField(tif, TIFFTAG_GEOTIEPOINTS, &tn, &tie) && tn >= 6 && tie) {
        double sx = v[0], sy = v[1];
        // The first tie point links raster position (i, j) to (x, y); its entries 2 and 5 are
        // heights, and further points are not used.
        double i = tie[0], j = tie[1], x = tie[3], y = tie[4];
        if (sx > 0.0 && sy != 0.0 && std::isfinite(sx + sy + i + j + x + y)) {
            geo.valid = true;
            geo.resX = sx;
            geo.resY = sy;
            // Steps from the tie point to the first pixel's centre. With i = 2, x = 1020, sx = 10
            // and c = 0.5, ulX is 1020 - 15 = 1005. For ulY the sign flips, as y falls with
            // growing row numbers.
            geo.ulX = x + (c - i) * sx;
            geo.ulY = y - (c - j) * sy;
        }
    }
    // A code or unit without a usable position is dropped, so an invalid reference carries
    // neither.
    if (!geo.valid) {
        geo.epsg.reset();
        geo.unit = HorizontalUnit::Unknown;
    }
    return geo;
}

// Copies decoded strips or tiles into the interleaved image.
class TiffPlacer {
public:
    // spp_ is the sample count per pixel in the file, image_.bands the count kept. The image must
    // outlive the placer.
    TiffPlacer(RasterImage& image, int samplesPerPixel) : image_(image), spp_(samplesPerPixel) {}

    // block holds rows of blockWidth pixels; plane < 0 for contiguous samples
    // (spp per pixel), else the single sample plane it carries.
    void place(const uint8_t* block, int64_t blockWidth, int64_t x0, int64_t y0, int64_t w, int64_t h,
               int plane) {
        const int ch = image_.bands;
        const int64_t perPixel = plane < 0 ? spp_ : 1;
        for (int64_t r = 0; r < h; ++r) {
            // Steps by the block's full width, not by w, because a tile at the right edge carries
            // padding after its last image pixel.
            const uint8_t* src = block + size_t(r * blockWidth * perPixel);
            uint8_t* dst = image_.row(int32_t(y0 + r)) + size_t(x0 * ch);
            if (plane < 0) {
                // Equal counts allow whole rows to be copied; otherwise the first ch samples of
                // each pixel are kept, as when RGBA loses its alpha.
                if (perPixel == ch) {
                    std::memcpy(dst, src, size_t(w * ch));
                } else {
                    for (int64_t x = 0; x < w; ++x)
                        for (int k = 0; k < ch; ++k) dst[x * ch + k] = src[x * perPixel + k];
                }
            } else {
                // One plane fills one sample of each pixel: with ch = 3 and plane = 1, the first
                // two source bytes go to dst[1] and dst[4].
                for (int64_t x = 0; x < w; ++x) dst[x * ch + plane] = src[x];
            }
        }
    }

private:
    RasterImage& image_;
    int spp_;
};

[[noreturn]] void tiffFail(const std::string& path, const TiffHandle& h, const std::string& what) {
    // Adds libtiff's first message after a colon, if there is one, and closes with a full stop.
    fail(path, what + (h.error.empty() ? std::string(".") : ": " + h.error + "."));
}

// Reads 8-bit samples of the first `image.bands` samples of each pixel.
void readTiffSamples(const std::string& path, TIFF* tif, const TiffHandle& h, RasterImage& image,
                     int spp, bool separate, const ReadMonitor& monitor) {
    const int64_t width = image.width, height = image.height;
    // With separate planes, those beyond image.bands are not read at all.
    const int planes = separate ? image.bands : 1;
    TiffPlacer placer(image, spp);
    std::vector<uint8_t> buf;
    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        if (tw == 0 || th == 0) fail(path, "invalid TIFF tile size.");
        const int64_t perPixel = separate ? 1 : spp;
        size_t tileBytes = Vantor::checkedSize({int64_t(tw), int64_t(th), perPixel}, 1, "TIFF tile size", path);
        // If libtiff's own tile size is smaller than the one computed here, the two disagree about
        // the layout, and place would use bytes the tile does not hold.
        if (int64_t(TIFFTileSize64(tif)) < int64_t(tileBytes)) fail(path, "inconsistent TIFF tile size.");
        // A tile may overhang the image, but a tile far larger than the whole
        // image only serves to make the reader allocate.
        const size_t imageBytes = size_t(width) * size_t(height) * size_t(perPixel);
        // The limit is 64 MiB or four times the image, whichever is larger. A 16384 x 16384 grey
        // tile takes 256 MiB and is refused for a 100 x 100 image.
        if (tileBytes > std::max<size_t>(size_t(64) << 20, 4 * imageBytes))
            fail(path, "the TIFF tile size " + std::to_string(tw) + " x " + std::to_string(th) +
                           " is out of proportion to the image.");
        buf.resize(tileBytes);
        for (int plane = 0; plane < planes; ++plane)
            for (int64_t y = 0; y < height; y += th) {
                // Progress counts rows over all planes: row 200 of plane 1 in a 3-plane image of
                // 1000 rows is 1200 of 3000.
                monitor.advance(plane * height + y, planes * height);
                for (int64_t x = 0; x < width; x += tw) {
                    ttile_t t = TIFFComputeTile(tif, uint32_t(x), uint32_t(y), 0, uint16_t(plane));
                    if (TIFFReadEncodedTile(tif, t, buf.data(), tmsize_t(tileBytes)) < 0)
                        tiffFail(path, h, "cannot read TIFF tile " + std::to_string(t));
                    // The rows must exist before place writes into them; readTiff only reserves
                    // the pixels and leaves the growing to these loops.
                    growPixelsToRows(image, y + th);
                    // Tiles at the right and bottom edges are cut to the image: with width 1000
                    // and tw 256, the tile at x = 768 gives 232 columns.
                    placer.place(buf.data(), tw, x, y, std::min<int64_t>(tw, width - x),
                                 std::min<int64_t>(th, height - y), separate ? plane : -1);
                }
            }
        return;
    }
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    // A missing tag defaults to a huge value, meaning one strip for the whole image; that and 0
    // both become the image height.
    if (rps == 0 || rps > uint32_t(height)) rps = uint32_t(height);
    const int64_t perPixel = separate ? 1 : spp;
    size_t stripBytes = Vantor::checkedSize({width, int64_t(rps), perPixel}, 1, "TIFF strip size", path);
    buf.resize(stripBytes);
    // Rounds up: 1000 rows in strips of 300 make 4 strips, the last with 100 rows.
    const int64_t stripsPerPlane = (height + rps - 1) / rps;
    if (int64_t(TIFFNumberOfStrips(tif)) < stripsPerPlane * planes) fail(path, "the TIFF has too few strips.");
    for (int plane = 0; plane < planes; ++plane)
        for (int64_t s = 0; s < stripsPerPlane; ++s) {
            const int64_t y0 = s * rps;
            const int64_t rows = std::min<int64_t>(rps, height - y0);
            // Strips of separate planes are numbered plane after plane: with 4 per plane, strip 1
            // of plane 2 is number 9.
            const tstrip_t strip = tstrip_t(plane * stripsPerPlane + s);
            monitor.advance(plane * height + y0, planes * height);
            tmsize_t got = TIFFReadEncodedStrip(tif, strip, buf.data(), tmsize_t(stripBytes));
            if (got < 0) tiffFail(path, h, "cannot read TIFF strip " + std::to_string(strip));
            // Counts just the rows inside the image, because the last strip may be shorter than
            // stripBytes. Without the test, leftovers of the strip before could be copied as
            // pixels.
            if (uint64_t(got) < uint64_t(rows * width * perPixel))
                fail(path, "TIFF strip " + std::to_string(strip) + " is short.");
            growPixelsToRows(image, y0 + rows);
            placer.place(buf.data(), width, 0, y0, width, rows, separate ? plane : -1);
        }
}

// Any other layout (bit depths other than 8, subsampled YCbCr, odd
// orientations) through libtiff's RGBA interface.
void readTiffRgba(const std::string& path, TIFF* tif, const TiffHandle& h, RasterImage& image, bool grey) {
    char why[1024] = {};
    if (!TIFFRGBAImageOK(tif, why)) fail(path, std::string("unsupported TIFF layout: ") + why + ".");
    size_t bytes = Vantor::checkedSize({image.width, image.height}, 4, "TIFF image size", path);
    std::vector<uint32_t> raster(bytes / 4);
    // Asks for the top row first, since libtiff's plain call puts the bottom row first. The final
    // 1 makes it stop at the first error.
    if (!TIFFReadRGBAImageOriented(tif, uint32_t(image.width), uint32_t(image.height), raster.data(),
                                   ORIENTATION_TOPLEFT, 1))
        tiffFail(path, h, "cannot read the TIFF image");
    image.bands = grey ? 1 : 3;
    image.colorModel = grey ? ColorModel::Grey : ColorModel::RGB;
    image.pixels.assign(checkedImageBytes(path, image.width, image.height, image.bands), 0);
    const size_t n = size_t(image.width) * size_t(image.height);
    uint8_t* out = image.pixels.data();
    for (size_t i = 0; i < n; ++i) {
        uint32_t p = raster[i];
        // Grey files come back with equal red, green and blue, so red alone is enough.
        if (grey) {
            out[i] = uint8_t(TIFFGetR(p));
        } else {
            out[3 * i] = uint8_t(TIFFGetR(p));
            out[3 * i + 1] = uint8_t(TIFFGetG(p));
            out[3 * i + 2] = uint8_t(TIFFGetB(p));
        }
    }
}

void expandPalette(const std::string& path, TIFF* tif, RasterImage& image) {
    // Runs once the pixels hold palette indices. The direct path admits 8-bit samples only, so
    // each map has 256 entries and every index finds one.
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b)
        fail(path, "the palette TIFF has no colour map.");
    // Some writers store 8-bit colour maps; 16-bit ones have larger values.
    bool eightBit = true;
    for (int i = 0; i < 256; ++i)
        if (r[i] > 255 || g[i] > 255 || b[i] > 255) eightBit = false;
    // Scales 65535 to 255 with rounding, so 32768 gives 128; 8-bit values pass unchanged.
    auto to8 = [eightBit](uint16_t v) { return eightBit ? uint8_t(v) : uint8_t((uint32_t(v) * 255 + 32767) / 65535); };
    std::vector<uint8_t> indices = std::move(image.pixels);
    image.bands = 3;
    image.colorModel = ColorModel::RGB;
    image.pixels.resize(checkedImageBytes(path, image.width, image.height, 3));
    for (size_t i = 0; i < indices.size(); ++i) {
        uint8_t k = indices[i];
        image.pixels[3 * i] = to8(r[k]);
        image.pixels[3 * i + 1] = to8(g[k]);
        image.pixels[3 * i + 2] = to8(b[k]);
    }
}

}  // namespace

RasterImage readTiff(const std::string& path, std::istream& in, const ReadMonitor& monitor) {
    initGeoTiffTags();
    // Declaration order matters: libtiff keeps the address of h, so h must outlive tif. Leaving
    // the function, also by an exception, destroys tif first.
    TiffHandle h;
    h.in = &in;
    h.path = path;
    // An earlier read may have left error flags set, which would make the size measurement fail.
    in.clear();
    in.seekg(0, std::ios::end);
    std::streampos end = in.tellg();
    in.seekg(0, std::ios::beg);
    if (end < 0 || !in) fail(path, "cannot determine the file size.");
    h.size = uint64_t(std::streamoff(end));

    TiffOptions options(&h);
    TiffPtr tif(TIFFClientOpenExt(path.c_str(), "rm", &h, streamRead, streamWrite, streamSeek, noClose,
                                  streamSize, noMap, noUnmap, options.opts));
    if (!tif) tiffFail(path, h, "invalid TIFF");

    uint32_t width = 0, height = 0;
    uint16_t bps = 1, spp = 1, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT, photometric = 0;
    uint16_t inkset = INKSET_CMYK, orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_INKSET, &inkset);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    // Without the tag the sample count decides: three or more samples count as RGB, fewer as grey.
    if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

    RasterImage image;
    // The clamps keep the casts in range; checkedImageBytes gets the unclamped sizes and is called
    // here for its check alone.
    image.width = int32_t(std::min<uint32_t>(width, INT32_MAX));
    image.height = int32_t(std::min<uint32_t>(height, INT32_MAX));
    checkedImageBytes(path, width, height, 1);

    // Stays 0 for colour types the direct path does not handle, which sends them to readTiffRgba.
    int channels = 0;
    ColorModel model = ColorModel::Grey;
    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_PALETTE: channels = 1; break;
        case PHOTOMETRIC_RGB: channels = 3; model = ColorModel::RGB; break;
        case PHOTOMETRIC_YCBCR:
            if (compression == COMPRESSION_JPEG && planar == PLANARCONFIG_CONTIG) {
                // Has the JPEG codec deliver full-size RGB. It must be set before a tile or strip
                // size is asked for, as those sizes change with it.
                TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
                channels = 3;
                model = ColorModel::RGB;
            }
            break;
        case PHOTOMETRIC_SEPARATED:
            if (inkset == INKSET_CMYK && spp >= 4) {
                channels = 4;
                model = ColorModel::CMYK;
            }
            break;
        default: break;
    }
    // Samples can be copied as they are when they are 8-bit unsigned and the rows start at the top
    // left. More samples than channels are fine, as the extra ones are skipped.
    const bool direct = channels > 0 && bps == 8 && format == SAMPLEFORMAT_UINT && spp >= channels &&
                        orientation == ORIENTATION_TOPLEFT &&
                        (planar == PLANARCONFIG_CONTIG || planar == PLANARCONFIG_SEPARATE);
    if (direct) {
        image.bands = channels;
        image.colorModel = model;
        reservePixels(image, checkedImageBytes(path, width, height, channels));
        readTiffSamples(path, tif.get(), h, image, spp, planar == PLANARCONFIG_SEPARATE, monitor);
        // White is zero in these files, so 0 becomes 255 and 255 becomes 0. The RGBA path has no
        // such step, as libtiff inverts there itself.
        if (photometric == PHOTOMETRIC_MINISWHITE)
            for (uint8_t& v : image.pixels) v = uint8_t(255 - v);
        if (photometric == PHOTOMETRIC_PALETTE) expandPalette(path, tif.get(), image);
    } else {
        // Signed and floating-point samples end up here, because the direct path takes unsigned
        // ones alone. An undefined format is let through.
        if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID)
            fail(path, "unsupported TIFF sample format (only unsigned integers).");
        readTiffRgba(path, tif.get(), h, image,
                     photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);
    }
    image.geo = readGeoReference(tif.get());
    return image;
}

// ---------------------------------------------------------------- writing

namespace {

// Strips of about this many bytes: small enough to bound memory, large
// enough for deflate to work well.
constexpr size_t kStripTargetBytes = 256 * 1024;

// Collects rows in strip_ and gives libtiff one strip at a time, so the row buffer does not grow
// with the image height. open sets up the members that writeRows and commit use, so it has to come
// first.
class TiffWriter final : public ImageWriter {
public:
    explicit TiffWriter(int level) : level_(level) {}
    // Closing can still write through the descriptor taken from file_, so it comes before the
    // members are destroyed.
    ~TiffWriter() override { tif_.reset(); }

    void open(const std::string& path, int32_t width, int32_t height, int32_t bands,
              const GeoReference* geo) override {
        initGeoTiffTags();
        progress_.open(path, width, height, bands);
        file_ = std::make_unique<OutputFile>(path);
        handle_.fd = file_->descriptor();
        handle_.path = path;
        // Based on the uncompressed size, since the compressed one is not known yet. 40000 x 40000
        // RGB is 4.8 billion bytes and selects "w8", which is BigTIFF.
        const uint64_t raw = uint64_t(width) * uint64_t(height) * uint64_t(bands);
        // Classic TIFF offsets are 32 bits; leave room for the directory.
        const char* mode = raw > (uint64_t(4000) << 20) ? "w8" : "w";
        options_ = std::make_unique<TiffOptions>(&handle_);
        tif_.reset(TIFFClientOpenExt(path.c_str(), mode, &handle_, fdRead, fdWrite, fdSeek, noClose, fdSize,
                                     noMap, noUnmap, options_->opts));
        if (!tif_) tiffFail(path, handle_, "cannot create the TIFF");
        TIFF* t = tif_.get();
        // An RGB row of 1000 pixels has 3000 bytes, giving 87 rows per strip; a row over 256 KiB
        // gives 0, raised to 1. height must be at least 1, or the clamp's bounds would cross.
        rowsPerStrip_ = int32_t(std::clamp<size_t>(kStripTargetBytes / progress_.rowBytes(), 1, size_t(height)));
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, bands);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, bands == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        if (level_ > 0) {
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
            // Codec tags such as this one and the predictor exist only once the compression is
            // set, so they follow it.
            TIFFSetField(t, TIFFTAG_ZIPQUALITY, level_);
            TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        } else {
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        }
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(rowsPerStrip_));
        if (geo && geo->valid) writeGeoReference(t, *geo);
        // The TIFFSetField results are not looked at one by one; an error reported through
        // tiffError shows up here.
        if (!handle_.error.empty()) tiffFail(path, handle_, "cannot create the TIFF");
        strip_.resize(size_t(rowsPerStrip_) * progress_.rowBytes());
    }

    void writeRows(const uint8_t* rows, int32_t count, size_t stride) override {
        progress_.beginRows(count, stride);
        const size_t rowBytes = progress_.rowBytes();
        for (int32_t i = 0; i < count; ++i) {
            std::memcpy(strip_.data() + size_t(pending_) * rowBytes, rows + size_t(i) * stride, rowBytes);
            ++pending_;
            progress_.endRows(1);
            // Flushes a full strip, or a shorter one at the image's end: 200 rows in strips of 87
            // give 87, 87 and 26. endRows comes first so that this row is counted.
            if (pending_ == rowsPerStrip_ || progress_.rowsWritten() == progress_.height()) flushStrip();
        }
    }

    void commit() override {
        progress_.beforeCommit();
        if (!TIFFWriteDirectory(tif_.get())) tiffFail(progress_.path(), handle_, "cannot finish the TIFF");
        // Closing flushes what libtiff still holds and returns no result, so errors are looked up
        // in handle_ afterwards. The output file is committed last, when nothing more is to be
        // written.
        tif_.reset();
        if (!handle_.error.empty()) tiffFail(progress_.path(), handle_, "cannot finish the TIFF");
        file_->commit();
    }

    bool storesGeoReference() const override { return true; }
    ImageFormat format() const override { return ImageFormat::TIFF; }

private:
    void flushStrip() {
        // Covers just the rows collected, so the last strip carries no stale rows from the one
        // before.
        const tmsize_t bytes = tmsize_t(size_t(pending_) * progress_.rowBytes());
        if (TIFFWriteEncodedStrip(tif_.get(), stripIndex_, strip_.data(), bytes) < 0)
            tiffFail(progress_.path(), handle_, "cannot write TIFF strip " + std::to_string(stripIndex_));
        ++stripIndex_;
        pending_ = 0;
    }

    void writeGeoReference(TIFF* t, const GeoReference& geo) {
        // Pixel-is-area: raster (0, 0) is the outer corner of the upper-left
        // pixel, half a pixel before its centre.
        const double cornerX = geo.worldX(-0.5, -0.5);
        const double cornerY = geo.worldY(-0.5, -0.5);
        if (geo.rotated()) {
            // Counterpart of the matrix in readGeoReference: f is stored as -resY, and the origin
            // is the pixel corner, matching c = 0.5 there.
            double m[16] = {geo.resX, geo.yRotation, 0, cornerX, geo.xRotation, -geo.resY, 0, cornerY,
                            0,        0,             0, 0,       0,             0,         0, 1};
            TIFFSetField(t, TIFFTAG_GEOTRANSMATRIX, 16, m);
        } else {
            double scale[3] = {geo.resX, geo.resY, 0.0};
            // Ties raster (0, 0) to the corner. With resX = 10 and a corner at 500000, reading
            // gives the centre again, 500005.
            double tie[6] = {0.0, 0.0, 0.0, cornerX, cornerY, 0.0};
            TIFFSetField(t, TIFFTAG_GEOPIXELSCALE, 3, scale);
            TIFFSetField(t, TIFFTAG_GEOTIEPOINTS, 6, tie);
        }
        GTIF* gt = GTIFNewEx(t, geotiffSilent, nullptr);
        if (!gt) fail(progress_.path(), "cannot write the GeoTIFF keys.");
        bool geographic = geo.unit == HorizontalUnit::Degree;
        // Key values are 16-bit, and KvUserDefined itself would name no code. A code that does not
        // fit is left out while the other keys are still written.
        const bool codeFits = geo.epsg && *geo.epsg > 0 && *geo.epsg < KvUserDefined;
        // A known unit tells the two kinds apart; without one the code is looked up.
        if (codeFits && geo.unit == HorizontalUnit::Unknown) geographic = isGeographicCode(*geo.epsg);
        GTIFKeySet(gt, GTModelTypeGeoKey, TYPE_SHORT, 1, geographic ? ModelTypeGeographic : ModelTypeProjected);
        GTIFKeySet(gt, GTRasterTypeGeoKey, TYPE_SHORT, 1, RasterPixelIsArea);
        if (codeFits) {
            GTIFKeySet(gt, geographic ? GeographicTypeGeoKey : ProjectedCSTypeGeoKey, TYPE_SHORT, 1, *geo.epsg);
        }
        if (!geographic && geo.unit == HorizontalUnit::Metre)
            GTIFKeySet(gt, ProjLinearUnitsGeoKey, TYPE_SHORT, 1, Linear_Meter);
        if (!geographic && geo.unit == HorizontalUnit::Foot)
            GTIFKeySet(gt, ProjLinearUnitsGeoKey, TYPE_SHORT, 1, Linear_Foot);
        if (geographic) GTIFKeySet(gt, GeogAngularUnitsGeoKey, TYPE_SHORT, 1, Angular_Degree);
        // Puts the keys into the TIFF's tags; they reach the file with the directory that commit
        // writes. gt is freed before the test so that a failure does not leak it.
        int ok = GTIFWriteKeys(gt);
        GTIFFree(gt);
        if (!ok) fail(progress_.path(), "cannot write the GeoTIFF keys.");
    }

    int level_;
    WriterProgress progress_;
    // Members are destroyed from the bottom up, so tif_ goes before the options, the handle state
    // and the file it relies on. Keep this order.
    std::unique_ptr<OutputFile> file_;
    TiffHandle handle_;
    std::unique_ptr<TiffOptions> options_;
    TiffPtr tif_;
    std::vector<uint8_t> strip_;
    int32_t rowsPerStrip_ = 1;
    // Rows waiting in strip_; back to 0 after a flush.
    int32_t pending_ = 0;
    tstrip_t stripIndex_ = 0;
};

}  // namespace

std::unique_ptr<ImageWriter> makeTiffWriter(const WriteOptions& options) {
    // A level of 0 or less gives an uncompressed file.
    return std::make_unique<TiffWriter>(options.deflateLevel);
}

}  // namespace orvex::io::detail
