// PNG reading and streaming PNG writing through libpng.
//
// libpng reports errors by longjmp. Every call into it happens inside a small
// guarded function that holds no C++ objects with destructors, so the jump
// never skips one; the guarded functions return false and leave the message
// in the context.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <iterator>
#include <vector>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "tools/image_io_internal.h"
#include "tools/shared_library.h"
#include "tools/output_file.h"

namespace orvex::io::detail {

namespace {

// libpng is loaded on the first PNG read or write (see tools/shared_library.h).
#define ORVEX_PNG_FUNCTIONS(X) \
    X(png_create_info_struct) \
    X(png_create_read_struct) \
    X(png_create_write_struct) \
    X(png_destroy_read_struct) \
    X(png_destroy_write_struct) \
    X(png_error) \
    X(png_get_bit_depth) \
    X(png_get_channels) \
    X(png_get_color_type) \
    X(png_get_error_ptr) \
    X(png_get_image_height) \
    X(png_get_image_width) \
    X(png_get_io_ptr) \
    X(png_get_rowbytes) \
    X(png_longjmp) \
    X(png_read_info) \
    X(png_read_rows) \
    X(png_read_update_info) \
    X(png_set_IHDR) \
    X(png_set_chunk_malloc_max) \
    X(png_set_compression_level) \
    X(png_set_expand_gray_1_2_4_to_8) \
    X(png_set_interlace_handling) \
    X(png_set_longjmp_fn) \
    X(png_set_palette_to_rgb) \
    X(png_set_read_fn) \
    X(png_set_scale_16) \
    X(png_set_strip_alpha) \
    X(png_set_user_limits) \
    X(png_set_write_fn) \
    X(png_write_end) \
    X(png_write_info) \
    X(png_write_row)

// Has to precede the defines below, which would otherwise rewrite the names in this list.
ORVEX_LIBRARY_TABLE(PngLibrary, pngLibrary, "PNG", ORVEX_PNG_LIBRARY, ORVEX_PNG_FUNCTIONS)

// The calls below go through the loaded library.
#define png_create_info_struct pngLibrary().png_create_info_struct
#define png_create_read_struct pngLibrary().png_create_read_struct
#define png_create_write_struct pngLibrary().png_create_write_struct
#define png_destroy_read_struct pngLibrary().png_destroy_read_struct
#define png_destroy_write_struct pngLibrary().png_destroy_write_struct
#define png_error pngLibrary().png_error
#define png_get_bit_depth pngLibrary().png_get_bit_depth
#define png_get_channels pngLibrary().png_get_channels
#define png_get_color_type pngLibrary().png_get_color_type
#define png_get_error_ptr pngLibrary().png_get_error_ptr
#define png_get_image_height pngLibrary().png_get_image_height
#define png_get_image_width pngLibrary().png_get_image_width
#define png_get_io_ptr pngLibrary().png_get_io_ptr
#define png_get_rowbytes pngLibrary().png_get_rowbytes
#define png_longjmp pngLibrary().png_longjmp
#define png_read_info pngLibrary().png_read_info
#define png_read_rows pngLibrary().png_read_rows
#define png_read_update_info pngLibrary().png_read_update_info
#define png_set_IHDR pngLibrary().png_set_IHDR
#define png_set_chunk_malloc_max pngLibrary().png_set_chunk_malloc_max
#define png_set_compression_level pngLibrary().png_set_compression_level
#define png_set_expand_gray_1_2_4_to_8 pngLibrary().png_set_expand_gray_1_2_4_to_8
#define png_set_interlace_handling pngLibrary().png_set_interlace_handling
#define png_set_longjmp_fn pngLibrary().png_set_longjmp_fn
#define png_set_palette_to_rgb pngLibrary().png_set_palette_to_rgb
#define png_set_read_fn pngLibrary().png_set_read_fn
#define png_set_scale_16 pngLibrary().png_set_scale_16
#define png_set_strip_alpha pngLibrary().png_set_strip_alpha
#define png_set_user_limits pngLibrary().png_set_user_limits
#define png_set_write_fn pngLibrary().png_set_write_fn
#define png_write_end pngLibrary().png_write_end
#define png_write_info pngLibrary().png_write_info
#define png_write_row pngLibrary().png_write_row

struct PngContext {
    // Both streams are borrowed: readPng sets in, PngWriter sets out, and the other one stays
    // null.
    std::istream* in = nullptr;
    std::ostream* out = nullptr;
    // Empty until the first error; the callers of the guarded functions build their exception text
    // from it.
    char message[256] = {};
};

// The context is handed to libpng twice: as the error pointer at creation, used here, and as the
// I/O pointer that pngRead and pngWrite fetch.
PngContext* contextOf(png_structp png) { return static_cast<PngContext*>(png_get_error_ptr(png)); }

// libpng requires that its error handler does not return, so this jumps to the setjmp of the
// guarded function in progress. Only the first message is kept, cut to 255 characters.
extern "C" void pngError(png_structp png, png_const_charp text) {
    PngContext* ctx = contextOf(png);
    if (ctx && ctx->message[0] == '\0') std::snprintf(ctx->message, sizeof ctx->message, "%s", text);
    png_longjmp(png, 1);
}

// Warnings are dropped and the work goes on; only errors end a read or write.
extern "C" void pngWarning(png_structp, png_const_charp) {}

// libpng asks for exact lengths, so fewer bytes than requested count as truncation. Stream
// exceptions are swallowed here because they must not cross libpng's C frames, and png_error is
// called after the handler has closed, since it jumps away.
extern "C" void pngRead(png_structp png, png_bytep data, size_t length) {
    auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    bool ok = false;
    try {
        ctx->in->read(reinterpret_cast<char*>(data), std::streamsize(length));
        ok = size_t(ctx->in->gcount()) == length;
    } catch (...) {
    }
    if (!ok) png_error(png, "the file is truncated");
}

// Follows the same pattern as pngRead: a stream that throws or ends up in a failed state becomes a
// libpng error, raised outside the try block.
extern "C" void pngWrite(png_structp png, png_bytep data, size_t length) {
    auto* ctx = static_cast<PngContext*>(png_get_io_ptr(png));
    bool ok = false;
    try {
        ctx->out->write(reinterpret_cast<const char*>(data), std::streamsize(length));
        ok = bool(*ctx->out);
    } catch (...) {
    }
    if (!ok) png_error(png, "cannot write the data");
}

// Flushing is left to OutputFile::commit(), which does it once for the whole file.
extern "C" void pngFlush(png_structp) {}

// Describes the rows as delivered after the conversions in readPngHeader, not as stored in the
// file.
struct PngHeader {
    png_uint_32 width = 0, height = 0;
    int channels = 0;
    int passes = 1;
    size_t rowBytes = 0;
};

bool readPngHeader(png_structp png, png_infop info, PngHeader* h) {
    if (setjmp(png_jmpbuf(png))) return false;
    const Vantor::DecodeLimits& limits = Vantor::decodeLimits();
    // Clamped to 2147483647, the largest size PNG allows, so a limit of 5000000000 does not wrap
    // in 32 bits. It also keeps the later conversions of width and height to int32_t in range.
    png_set_user_limits(png, png_uint_32(std::min<int64_t>(limits.maxWidth, 0x7fffffff)),
                        png_uint_32(std::min<int64_t>(limits.maxHeight, 0x7fffffff)));
    // Ancillary chunks cannot ask for more than this; text and profile
    // bombs stop here.
    png_set_chunk_malloc_max(png, 64u << 20);
    // Reads everything up to the first image data, so the limits above have to be set before it.
    png_read_info(png, info);
    int colorType = png_get_color_type(png, info);
    int depth = png_get_bit_depth(png, info);
    // The conversions from here on reduce each layout to 8-bit grey or RGB. Palette indices become
    // three samples a pixel.
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    // Spreads small depths over the full range: a 4-bit 15 becomes 255, not 15.
    if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    // Scales with rounding rather than dropping the low byte; 65535 becomes 255 and 32768 becomes
    // 128.
    if (depth == 16) png_set_scale_16(png);
    // Alpha is discarded without blending, so transparent pixels keep their stored colour. This
    // also removes the alpha channel that palette expansion adds for a file with transparency
    // entries.
    png_set_strip_alpha(png);
    // Returns 7 for an interlaced file and 1 otherwise; the caller must then read all rows that
    // many times.
    h->passes = png_set_interlace_handling(png);
    // Applies the requested conversions to info, so it must come after them and before the queries
    // below. A 2-bit grey row of 10 pixels takes 3 bytes before this call and 10 after it.
    png_read_update_info(png, info);
    h->width = png_get_image_width(png, info);
    h->height = png_get_image_height(png, info);
    h->channels = png_get_channels(png, info);
    h->rowBytes = png_get_rowbytes(png, info);
    return true;
}

// Interlaced images are read pass by pass over all rows, each pass filling
// in more of every row.
bool readPngRows(png_structp png, png_bytepp rows, png_uint_32 count) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_rows(png, rows, nullptr, count);
    return true;
}

}  // namespace

RasterImage readPng(const std::string& path, std::istream& in, const ReadMonitor& monitor) {
    // Declared before the guard, so it still exists while the guard destroys the libpng structs
    // that point to it.
    PngContext ctx;
    ctx.in = &in;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, pngError, pngWarning);
    if (!png) throw Vantor::OutOfMemoryException();
    png_infop info = png_create_info_struct(png);
    // Holds the addresses of both pointers, so it also covers the case where creating info fails
    // and leaves it null.
    struct Guard {
        png_structp* png;
        png_infop* info;
        ~Guard() { png_destroy_read_struct(png, info, nullptr); }
    } guard{&png, &info};
    if (!info) throw Vantor::OutOfMemoryException();
    png_set_read_fn(png, &ctx, pngRead);

    PngHeader h;
    if (!readPngHeader(png, info, &h)) fail(path, std::string("invalid PNG: ") + ctx.message + ".");
    // Checked after the conversions, so it concerns the delivered channels: a grey file with alpha
    // has 1 by now and passes.
    if (h.channels != 1 && h.channels != 3)
        fail(path, "unsupported PNG layout with " + std::to_string(h.channels) + " channels.");

    RasterImage image;
    image.width = int32_t(h.width);
    image.height = int32_t(h.height);
    image.bands = h.channels;
    image.colorModel = h.channels == 1 ? ColorModel::Grey : ColorModel::RGB;
    size_t bytes = checkedImageBytes(path, h.width, h.height, h.channels);
    // Rows are decoded straight into the image, so libpng's row must be exactly as long as the
    // image's: 300 bytes for 100 RGB pixels. A longer one would run into the next row.
    if (h.rowBytes != image.rowBytes()) fail(path, "unexpected PNG row size.");
    reservePixels(image, bytes);
    // Interlaced passes touch every row from the first pass on.
    if (h.passes > 1) growPixelsToRows(image, h.height);
    png_bytep rows[64];
    constexpr png_uint_32 kBatch = std::size(rows);
    // Progress counts each row once per pass: 100 interlaced rows make 700 units, and row 64 of
    // the third pass reports 264.
    const int64_t total = int64_t(h.passes) * h.height;
    for (int pass = 0; pass < h.passes; ++pass)
        for (png_uint_32 y = 0; y < h.height; y += kBatch) {
            // Polled between guarded calls, where an exception can unwind through the guard
            // without crossing libpng.
            monitor.advance(int64_t(pass) * h.height + y, total);
            // The last batch takes what is left: 150 rows are read as 64, 64 and 22.
            png_uint_32 n = std::min(kBatch, h.height - y);
            // Must precede the row pointers below, which have to refer to usable memory.
            // Interlaced images already have all their rows by now.
            growPixelsToRows(image, y + n);
            // Each pass hands libpng the same rows again, because a later pass adds pixels to
            // those the earlier ones left there.
            for (png_uint_32 r = 0; r < n; ++r) rows[r] = image.row(int32_t(y + r));
            if (!readPngRows(png, rows, n))
                fail(path, std::string("corrupt PNG data: ") + ctx.message + ".");
        }
    return image;
}

namespace {

// Streams one PNG into an OutputFile. The calls go open, writeRows until all rows are in, then
// commit; a writer destroyed before commit leaves no file, because the OutputFile member removes
// its temporary.
class PngWriter final : public ImageWriter {
public:
    explicit PngWriter(int level) : level_(level) {}
    ~PngWriter() override {
        // Needed when commit was not reached. It runs before the members are destroyed, so the
        // context and stream that libpng refers to still exist.
        if (png_) png_destroy_write_struct(&png_, &info_);
    }

    void open(const std::string& path, int32_t width, int32_t height, int32_t bands,
              const GeoReference*) override {
        // The arguments are checked before a temporary file is created. The georeference is
        // ignored, in line with storesGeoReference().
        progress_.open(path, width, height, bands);
        file_ = std::make_unique<OutputFile>(path);
        // Must be set before start(), which already writes the file header through pngWrite.
        ctx_.out = &file_->stream();
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx_, pngError, pngWarning);
        if (!png_) throw Vantor::OutOfMemoryException();
        info_ = png_create_info_struct(png_);
        if (!info_) throw Vantor::OutOfMemoryException();
        if (!start(png_, info_, &ctx_, png_uint_32(width), png_uint_32(height), bands, level_))
            failWrite();
    }

    void writeRows(const uint8_t* rows, int32_t count, size_t stride) override {
        // The batch is checked before libpng reads from rows, and the rows are counted only after
        // they were written, so a failed batch does not advance rowsWritten().
        progress_.beginRows(count, stride);
        if (!putRows(png_, rows, count, stride)) failWrite();
        progress_.endRows(count);
    }

    void commit() override {
        progress_.beforeCommit();
        // The closing chunks still pass through the OutputFile's stream, so this has to come
        // before file_->commit(), which flushes and then destroys that stream.
        if (!finish(png_, info_)) failWrite();
        // Done before file_->commit(), so that libpng no longer refers to the stream when it goes
        // away. With png_ null the destructor does not destroy the struct a second time.
        png_destroy_write_struct(&png_, &info_);
        png_ = nullptr;
        file_->commit();
    }

    bool storesGeoReference() const override { return false; }
    ImageFormat format() const override { return ImageFormat::PNG; }

private:
    // Expects a guarded function to have just returned false, with the reason in ctx_.message.
    [[noreturn]] void failWrite() {
        fail(progress_.path(), std::string("cannot write PNG: ") + ctx_.message + ".");
    }

    // Static, like putRows and finish, and given all it needs as arguments: the functions that
    // libpng may jump back into hold only plain values.
    static bool start(png_structp png, png_infop info, PngContext* ctx, png_uint_32 w, png_uint_32 h,
                      int bands, int level) {
        if (setjmp(png_jmpbuf(png))) return false;
        png_set_write_fn(png, ctx, pngWrite, pngFlush);
        png_set_compression_level(png, level);
        // One band is written as grey and any other count as RGB, so rows that are not grey must
        // hold three samples a pixel. The samples are always 8 bits deep.
        png_set_IHDR(png, info, w, h, 8, bands == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        return true;
    }

    static bool putRows(png_structp png, const uint8_t* rows, int32_t count, size_t stride) {
        if (setjmp(png_jmpbuf(png))) return false;
        // The stride is applied here, so callers may pass rows with padding; libpng takes only the
        // row's own bytes from each start.
        for (int32_t i = 0; i < count; ++i)
            png_write_row(png, const_cast<png_bytep>(rows + size_t(i) * stride));
        return true;
    }

    static bool finish(png_structp png, png_infop info) {
        if (setjmp(png_jmpbuf(png))) return false;
        png_write_end(png, info);
        return true;
    }

    int level_;
    WriterProgress progress_;
    std::unique_ptr<OutputFile> file_;
    PngContext ctx_;
    // Non-null only between open and commit, which is what the destructor tests.
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

}  // namespace

std::unique_ptr<ImageWriter> makePngWriter(const WriteOptions& options) {
    return std::make_unique<PngWriter>(options.deflateLevel);
}

}  // namespace orvex::io::detail
