// Reading PNG, TIFF/GeoTIFF, PNM and JPEG images into 8-bit interleaved
// rasters, and writing PNG, TIFF/GeoTIFF and PNM strip by strip.
//
// Every failure raises Vantor::Exception with a message that starts with the
// file's path ("<path>: <problem>"); a tool prints it after "orvex: ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/geo_reference.h"

namespace orvex::io {

enum class ColorModel { Grey, RGB, CMYK };

// Samples per pixel of a colour model: 1, 3 or 4.
int32_t bandsOf(ColorModel model);
const char* colorModelName(ColorModel model);  // "grey", "RGB", "CMYK"

enum class ImageFormat { Unknown, PNG, TIFF, PNM, JPEG };

const char* formatName(ImageFormat format);  // "PNG", "TIFF", "PNM", "JPEG", "unknown"

// The format whose signature starts `bytes` (at least 2, ideally 8 bytes).
ImageFormat detectFormat(const unsigned char* bytes, size_t count);

// A whole image in memory: rows top to bottom, pixels left to right, the
// samples of a pixel next to each other (grey; R G B; C M Y K), 8 bits each.
struct RasterImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bands = 0;
    ColorModel colorModel = ColorModel::Grey;
    std::vector<uint8_t> pixels;
    GeoReference geo;
    std::string format;  // name of the format it was read from ("PNG", ...)

    size_t rowBytes() const { return size_t(width) * size_t(bands); }
    uint8_t* row(int32_t y) { return pixels.data() + size_t(y) * rowBytes(); }
    const uint8_t* row(int32_t y) const { return pixels.data() + size_t(y) * rowBytes(); }
    uint8_t at(int32_t x, int32_t y, int32_t band) const { return row(y)[size_t(x) * bands + band]; }
};

struct ReadOptions {
    // When >= 0, only this channel (0-based) of the file is kept, as grey.
    int32_t greyChannel = -1;
    // Without georeference inside the file, look for a world file beside it.
    bool useWorldFile = true;
    // Receives the fraction of the pixels read, 0 to 1, as strips arrive
    // (the same signature as the decoder's progress function).
    std::function<void(float)> progress;
    // Polled between strips; when it returns nonzero the read stops with
    // Vantor::Interrupt (the same signature as the decoder's interrupt function).
    std::function<int()> interrupt;
};

// Reads the image at path, choosing the reader by the file's first bytes (not
// by its extension). Alpha channels are dropped; 16-bit samples are rounded to
// 8 bits; palettes are expanded to RGB; JPEG and TIFF CMYK stay CMYK. The
// image size is checked against the process-wide decode limits before any
// pixel memory is allocated. Bytes are read through Vantor::FileSpecification.
RasterImage readImage(const std::string& path, const ReadOptions& options = {});

// True when every pixel has equal red, green and blue (always for grey).
bool isGreyContent(const RasterImage& image);

// Keeps only `channel` of every pixel and makes the image grey.
void reduceToGrey(RasterImage& image, int32_t channel = 0);

// A streaming image writer: open, then rows top to bottom in as many calls as
// the caller likes, then commit. Only one strip of rows is held at a time.
// The output goes to a temporary file beside the target which replaces the
// target only on commit; a writer destroyed before commit leaves nothing.
class ImageWriter {
public:
    virtual ~ImageWriter() = default;

    // bands is 1 (grey) or 3 (RGB). geo may be null; formats that cannot
    // store a georeference ignore it (see storesGeoReference).
    virtual void open(const std::string& path, int32_t width, int32_t height, int32_t bands,
                      const GeoReference* geo) = 0;
    // count rows of width * bands samples each; row i starts at rows + i * stride.
    virtual void writeRows(const uint8_t* rows, int32_t count, size_t stride) = 0;
    // Finishes the file and moves it to its path. Throws when fewer rows than
    // the height were written or the file cannot be finished.
    virtual void commit() = 0;

    // Formats that store rows raw at fixed places in the file (PNM) can lend
    // the file's own memory instead: mapRows(y, count) maps rows y ... y +
    // count - 1 for writing in place, from any thread, in any order (null
    // when the format or the file system cannot). addMappedPixels tells how
    // many pixels were written that way; commit() checks that they make the
    // whole image. A mapping must be destroyed before commit().
    class MappedRows {
    public:
        virtual ~MappedRows() = default;
        // First byte of row y (within the mapped rows); rows are rowBytes apart.
        virtual uint8_t* row(int32_t y) const = 0;
        virtual size_t rowBytes() const = 0;
        // Rows already written may leave memory (they stay in the file).
        virtual void release(int32_t y, int32_t count) = 0;
    };
    virtual std::unique_ptr<MappedRows> mapRows(int32_t y, int32_t count);
    virtual void addMappedPixels(int64_t pixels);
    // The same formats can also take rows at their place by an ordinary
    // write: placeRows writes `count` rows of `bytes` bytes each (row i at
    // rows + i * stride) at byte `offset` of rows y ... y + count - 1, from any
    // thread, in any order. Such pixels count as mapped ones for commit().
    // Writes to one file take turns in the kernel, but cost a third of what
    // faulting in the same pages of a mapping does.
    // Sets aside the file's storage for rows y ... y + count - 1 in one go,
    // ahead of mapped writes there, which then find their pages in place.
    // Optional: nothing changes in what is written.
    virtual void allocateRows(int32_t y, int32_t count) { (void)y, (void)count; }
    virtual bool placesRows() const { return false; }
    virtual void placeRows(int32_t y, size_t offset, const uint8_t* rows, int32_t count,
                           size_t stride, size_t bytes);

    // True when the format keeps the georeference inside the file (TIFF).
    // For the others a caller writes a world file (see world_file.h).
    virtual bool storesGeoReference() const = 0;
    virtual ImageFormat format() const = 0;
};

struct WriteOptions {
    // zlib level for PNG and deflate-compressed TIFF: 0 (none, fastest) to 9
    // (smallest). Level 3 writes about three times faster than the default
    // 6 for files some 8 % larger.
    int deflateLevel = 6;
};

// The output format for a path by its extension (case-insensitive): .png;
// .tif, .tiff; .pgm, .ppm, .pnm. Unknown for anything else.
ImageFormat outputFormatFor(const std::string& path);

// A writer for the format of path's extension; throws naming the path when the
// extension is not one of outputFormatFor's.
std::unique_ptr<ImageWriter> makeImageWriter(const std::string& path, const WriteOptions& options = {});

// Writes a whole image (grey or RGB) through makeImageWriter.
void writeImage(const std::string& path, const RasterImage& image, const WriteOptions& options = {});

}  // namespace orvex::io
