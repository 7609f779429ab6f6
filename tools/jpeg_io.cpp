// JPEG reading through libjpeg: grey, RGB (from YCbCr) and CMYK (also YCCK).
//
// libjpeg reports errors through error_exit, which here longjmps back into a
// small guarded function holding no C++ objects with destructors.
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "tools/image_io_internal.h"
#include "tools/shared_library.h"

namespace orvex::io::detail {

namespace {

// libjpeg is loaded on the first JPEG read (see tools/shared_library.h).
#define ORVEX_JPEG_FUNCTIONS(X) \
    X(jpeg_CreateDecompress) \
    X(jpeg_calc_output_dimensions) \
    X(jpeg_destroy_decompress) \
    X(jpeg_finish_decompress) \
    X(jpeg_read_header) \
    X(jpeg_read_scanlines) \
    X(jpeg_resync_to_restart) \
    X(jpeg_start_decompress) \
    X(jpeg_std_error)

// Has to come before the defines below, which turn the same names into accesses through
// jpegLibrary() and would otherwise rewrite this list.
ORVEX_LIBRARY_TABLE(JpegLibrary, jpegLibrary, "JPEG", ORVEX_JPEG_LIBRARY, ORVEX_JPEG_FUNCTIONS)

// The calls below go through the loaded library.
#define jpeg_CreateDecompress jpegLibrary().jpeg_CreateDecompress
#define jpeg_calc_output_dimensions jpegLibrary().jpeg_calc_output_dimensions
#define jpeg_destroy_decompress jpegLibrary().jpeg_destroy_decompress
#define jpeg_finish_decompress jpegLibrary().jpeg_finish_decompress
#define jpeg_read_header jpegLibrary().jpeg_read_header
#define jpeg_read_scanlines jpegLibrary().jpeg_read_scanlines
#define jpeg_resync_to_restart jpegLibrary().jpeg_resync_to_restart
#define jpeg_start_decompress jpegLibrary().jpeg_start_decompress
#define jpeg_std_error jpegLibrary().jpeg_std_error

// Progressive files may hold any number of scans; real ones have a dozen.
constexpr int kMaxScans = 1000;

// State shared by one read and its libjpeg callbacks. libjpeg keeps pointers to error, source and
// progress, so the object must stay at one address and outlive the decompressor.
struct JpegContext {
    jpeg_error_mgr error;  // first, so that the error manager pointer is the context
    jpeg_source_mgr source;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    std::istream* in = nullptr;
    JOCTET buffer[64 * 1024];
    char message[JMSG_LENGTH_MAX + 64] = {};
};

// Works only once readJpeg has pointed cinfo.err at ctx->error.
JpegContext* contextOf(j_common_ptr cinfo) { return reinterpret_cast<JpegContext*>(cinfo->err); }

// Does not return: control goes to the setjmp of the guarded function that called libjpeg, which
// then returns false. A message set beforehand, such as the one for a truncated file, is kept;
// otherwise libjpeg formats its own.
extern "C" void jpegErrorExit(j_common_ptr cinfo) {
    JpegContext* ctx = contextOf(cinfo);
    if (ctx->message[0] == '\0') (*cinfo->err->format_message)(cinfo, ctx->message);
    std::longjmp(ctx->jump, 1);
}

// Warnings that mean pixels were lost end the read; the others are harmless.
extern "C" void jpegEmitMessage(j_common_ptr cinfo, int level) {
    // Warnings come with level -1; 0 and above are trace messages.
    if (level >= 0) return;
    int code = cinfo->err->msg_code;
    if (code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC || code == JWRN_JPEG_EOF ||
        code == JWRN_HUFF_BAD_CODE || code == JWRN_BOGUS_PROGRESSION)
        jpegErrorExit(cinfo);
}

// Nothing to prepare: bytes_in_buffer starts at 0, so libjpeg's first access calls jpegFillInput.
extern "C" void jpegInitSource(j_decompress_ptr) {}

extern "C" boolean jpegFillInput(j_decompress_ptr cinfo) {
    JpegContext* ctx = contextOf(reinterpret_cast<j_common_ptr>(cinfo));
    std::streamsize n = 0;
    // An exception must not travel through libjpeg's C frames, so a throwing stream counts as no
    // data. The jump is made only after the try block has closed.
    try {
        ctx->in->read(reinterpret_cast<char*>(ctx->buffer), sizeof ctx->buffer);
        n = ctx->in->gcount();
    } catch (...) {
        n = 0;
    }
    // A short read is fine as long as it brings a byte: a file of 70000 bytes arrives as 65536 and
    // then 4464. Only a refill that finds nothing reports truncation.
    if (n <= 0) {
        std::snprintf(ctx->message, sizeof ctx->message, "the file is truncated");
        jpegErrorExit(reinterpret_cast<j_common_ptr>(cinfo));
    }
    ctx->source.next_input_byte = ctx->buffer;
    ctx->source.bytes_in_buffer = size_t(n);
    // There is no other return value, so libjpeg does not suspend; the loop in readJpegRows relies
    // on that to gain a row with each call.
    return TRUE;
}

// Skips by reading, so the stream need not be seekable. With 1000 bytes buffered, a skip of 70000
// uses those, then a full refill of 65536, then 3464 of the next. Running out of data leaves
// through jpegFillInput's error.
extern "C" void jpegSkipInput(j_decompress_ptr cinfo, long count) {
    JpegContext* ctx = contextOf(reinterpret_cast<j_common_ptr>(cinfo));
    while (count > 0) {
        if (ctx->source.bytes_in_buffer == 0) jpegFillInput(cinfo);
        size_t step = std::min(size_t(count), ctx->source.bytes_in_buffer);
        ctx->source.next_input_byte += step;
        ctx->source.bytes_in_buffer -= step;
        count -= long(step);
    }
}

extern "C" void jpegTermSource(j_decompress_ptr) {}

// libjpeg calls this while it works, also inside jpeg_start_decompress, which takes in all scans
// of a progressive file before the first row comes out. Scan 1000 still passes; scan 1001 ends the
// read.
extern "C" void jpegProgress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->progressive_mode && d->input_scan_number > kMaxScans) {
        std::snprintf(contextOf(cinfo)->message, sizeof contextOf(cinfo)->message,
                      "more than %d progressive scans", kMaxScans);
        jpegErrorExit(cinfo);
    }
}

// Each guarded function sets ctx->jump anew, because a jmp_buf is valid only while the function
// that called setjmp is still running. A libjpeg call that can fail therefore belongs inside one
// of these functions.
bool createJpeg(jpeg_decompress_struct* cinfo, JpegContext* ctx) {
    if (setjmp(ctx->jump)) return false;
    jpeg_create_decompress(cinfo);
    return true;
}

// Geometry of the decoded output, not of the stored components: a YCCK file reports 4 channels and
// is delivered as CMYK.
struct JpegHeader {
    JDIMENSION width = 0, height = 0;
    int channels = 0;
    bool invertedCmyk = false;
};

bool readJpegHeader(jpeg_decompress_struct* cinfo, JpegContext* ctx, JpegHeader* h) {
    if (setjmp(ctx->jump)) return false;
    jpeg_read_header(cinfo, TRUE);
    // The output space must be chosen between reading the header and starting. Four-channel files
    // stay CMYK; whatever is not listed is requested as RGB.
    switch (cinfo->jpeg_color_space) {
        case JCS_GRAYSCALE: cinfo->out_color_space = JCS_GRAYSCALE; break;
        case JCS_CMYK:
        case JCS_YCCK: cinfo->out_color_space = JCS_CMYK; break;
        default: cinfo->out_color_space = JCS_RGB; break;
    }
    // Computes the output size and channel count without starting to decode, so that readJpeg can
    // check them first.
    jpeg_calc_output_dimensions(cinfo);
    h->width = cinfo->output_width;
    h->height = cinfo->output_height;
    h->channels = cinfo->out_color_components;
    // Adobe applications store CMYK inverted and mark it so.
    h->invertedCmyk = cinfo->out_color_space == JCS_CMYK && cinfo->saw_Adobe_marker;
    return true;
}

bool startJpeg(jpeg_decompress_struct* cinfo, JpegContext* ctx) {
    if (setjmp(ctx->jump)) return false;
    jpeg_start_decompress(cinfo);
    return true;
}

// Up to count rows into pixels, which holds every row of the image.
bool readJpegRows(jpeg_decompress_struct* cinfo, JpegContext* ctx, uint8_t* pixels, size_t rowBytes,
                  JDIMENSION count) {
    if (setjmp(ctx->jump)) return false;
    // Clipped to the image: with 100 rows and 64 already read, a count of 64 ends at 100 and
    // yields 36 rows.
    const JDIMENSION end = std::min(cinfo->output_height, cinfo->output_scanline + count);
    while (cinfo->output_scanline < end) {
        JSAMPROW row = pixels + size_t(cinfo->output_scanline) * rowBytes;
        jpeg_read_scanlines(cinfo, &row, 1);
    }
    return true;
}

// Finishing reads on to the end-of-image marker, so a file cut off after its last row can still
// fail here.
bool finishJpeg(jpeg_decompress_struct* cinfo, JpegContext* ctx) {
    if (setjmp(ctx->jump)) return false;
    jpeg_finish_decompress(cinfo);
    return true;
}

}  // namespace

RasterImage readJpeg(const std::string& path, std::istream& in, const ReadMonitor& monitor) {
    auto ctx = std::make_unique<JpegContext>();
    ctx->in = &in;
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    // Must be in place before createJpeg, since creation can already report errors. The source and
    // progress pointers are set after it, because creation clears the struct except for a few
    // fields such as err.
    cinfo.err = jpeg_std_error(&ctx->error);
    ctx->error.error_exit = jpegErrorExit;
    ctx->error.emit_message = jpegEmitMessage;
    if (!createJpeg(&cinfo, ctx.get())) fail(path, std::string("cannot start the JPEG reader: ") + ctx->message + ".");
    // Declared after ctx and so destroyed before it, also when fail() or the monitor throws.
    struct Guard {
        jpeg_decompress_struct* cinfo;
        ~Guard() { jpeg_destroy_decompress(cinfo); }
    } guard{&cinfo};

    ctx->source.init_source = jpegInitSource;
    ctx->source.fill_input_buffer = jpegFillInput;
    ctx->source.skip_input_data = jpegSkipInput;
    ctx->source.resync_to_restart = jpeg_resync_to_restart;
    ctx->source.term_source = jpegTermSource;
    ctx->source.bytes_in_buffer = 0;
    ctx->source.next_input_byte = nullptr;
    cinfo.src = &ctx->source;
    ctx->progress.progress_monitor = jpegProgress;
    cinfo.progress = &ctx->progress;
    // Clamped so that a limit above LONG_MAX does not turn negative in the conversion.
    cinfo.mem->max_memory_to_use = long(std::min<uint64_t>(Vantor::decodeLimits().maxAllocation, LONG_MAX));

    JpegHeader h;
    if (!readJpegHeader(&cinfo, ctx.get(), &h)) fail(path, std::string("invalid JPEG: ") + ctx->message + ".");
    if (h.channels != 1 && h.channels != 3 && h.channels != 4)
        fail(path, "unsupported JPEG with " + std::to_string(h.channels) + " components.");

    RasterImage image;
    image.width = int32_t(h.width);
    image.height = int32_t(h.height);
    image.bands = h.channels;
    image.colorModel = h.channels == 1 ? ColorModel::Grey : h.channels == 3 ? ColorModel::RGB : ColorModel::CMYK;
    reservePixels(image, checkedImageBytes(path, h.width, h.height, h.channels));
    // Avoids a doubled prefix: libjpeg's own "Corrupt JPEG data" texts stay as they are, while
    // "the file is truncated" becomes "corrupt JPEG data: the file is truncated."
    auto corrupt = [&] {
        std::string why = ctx->message;
        if (why.rfind("Corrupt JPEG data", 0) != 0) why = "corrupt JPEG data: " + why;
        fail(path, why + ".");
    };
    if (!startJpeg(&cinfo, ctx.get())) corrupt();
    while (cinfo.output_scanline < cinfo.output_height) {
        // Runs between guarded calls, with no libjpeg frame on the stack, so an interrupt
        // exception unwinds normally.
        monitor.advance(cinfo.output_scanline, cinfo.output_height);
        // Rows must be usable before libjpeg writes into them; the pixel pointer is fetched after
        // growing.
        growPixelsToRows(image, int64_t(cinfo.output_scanline) + 64);
        if (!readJpegRows(&cinfo, ctx.get(), image.pixels.data(), image.rowBytes(), 64)) corrupt();
    }
    if (!finishJpeg(&cinfo, ctx.get())) corrupt();
    // A stored 255 becomes 0, in all four channels.
    if (h.invertedCmyk)
        for (uint8_t& v : image.pixels) v = uint8_t(255 - v);
    return image;
}

}  // namespace orvex::io::detail
