// Format detection, the readImage dispatcher, grey helpers and the writer
// factory.
#include "tools/image_io.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "file/file_specification.h"
#include "tools/image_io_internal.h"
#include "tools/world_file.h"

namespace orvex::io {

namespace detail {

// Does not return. makeImageWriter relies on that by ending in a call to it with no value to
// return.
void fail(const std::string& path, const std::string& problem) {
    throw Vantor::Exception(path + ": " + problem);
}

size_t checkedImageBytes(const std::string& path, int64_t width, int64_t height, int64_t bands) {
    if (width <= 0 || height <= 0 || bands <= 0)
        fail(path, "the image has no pixels (" + std::to_string(width) + " x " + std::to_string(height) + ").");
    const Vantor::DecodeLimits& limits = Vantor::decodeLimits();
    if (width > limits.maxWidth || height > limits.maxHeight)
        fail(path, "the image size " + std::to_string(width) + " x " + std::to_string(height) +
                       " exceeds the limit of " + std::to_string(limits.maxWidth) + " x " +
                       std::to_string(limits.maxHeight) + ".");
    return Vantor::checkedSize({width, height, bands}, 1, "image size", path);
}

// Sets capacity only and leaves the size at zero. growPixelsToRows then extends the size as rows
// arrive, without moving the pixels as long as it stays within `bytes`.
void reservePixels(RasterImage& image, size_t bytes) {
    image.pixels.clear();
    image.pixels.reserve(bytes);
}

// Only ever grows, and never past the image height. For a 100-pixel RGB image, 64 rows want 64 *
// 300 = 19200 bytes; a later call with fewer rows changes nothing.
void growPixelsToRows(RasterImage& image, int64_t rows) {
    size_t want = size_t(std::min<int64_t>(rows, image.height)) * image.rowBytes();
    if (want > image.pixels.size()) image.pixels.resize(want);
}

// The interrupt is polled before progress is reported, so a stopped read sends no further
// fraction. A total of zero skips the report and with it the division.
void ReadMonitor::advance(int64_t done, int64_t total) const {
    if (options_.interrupt && options_.interrupt()) throw Vantor::Interrupt();
    if (options_.progress && total > 0) options_.progress(float(double(done) / double(total)));
}

// All checks come before the first assignment, so a refused open leaves the object closed and its
// earlier state untouched.
void WriterProgress::open(const std::string& path, int32_t width, int32_t height, int32_t bands) {
    if (open_) fail(path, "the writer is already open.");
    if (width <= 0 || height <= 0) fail(path, "cannot write an image without pixels.");
    if (bands != 1 && bands != 3)
        fail(path, "cannot write " + std::to_string(bands) + " bands (only grey or RGB).");
    path_ = path;
    width_ = width;
    height_ = height;
    bands_ = bands;
    rowsWritten_ = 0;
    open_ = true;
}

void WriterProgress::beginRows(int32_t count, size_t stride) const {
    if (!open_) throw Vantor::Exception("image writer: rows written before open.");
    // Comparing with the rows still to come avoids the sum rowsWritten_ + count, which could
    // overflow. At height 100 with 64 rows written, 36 more pass and 37 fail. The method is const:
    // advancing rowsWritten_ is left to the caller.
    if (count < 0 || count > height_ - rowsWritten_)
        fail(path_, "more rows written than the image height of " + std::to_string(height_) + ".");
    // The stride only separates one row from the next, so a single row may come with any stride,
    // even 0.
    if (count > 1 && stride < rowBytes()) fail(path_, "the row stride is shorter than a row.");
}

void WriterProgress::beforeCommit() const {
    if (!open_) throw Vantor::Exception("image writer: commit before open.");
    if (rowsWritten_ != height_)
        fail(path_, "only " + std::to_string(rowsWritten_) + " of " + std::to_string(height_) +
                        " rows were written.");
}

}  // namespace detail

// Default for formats that take rows in order only: null tells the caller to use writeRows
// instead. The two defaults below throw logic_error, since calling them on such a writer is a
// programming mistake and not a file problem.
std::unique_ptr<ImageWriter::MappedRows> ImageWriter::mapRows(int32_t, int32_t) { return nullptr; }

void ImageWriter::addMappedPixels(int64_t) {
    throw std::logic_error("this image writer takes rows in order only");
}

void ImageWriter::placeRows(int32_t, size_t, const uint8_t*, int32_t, size_t, size_t) {
    throw std::logic_error("this image writer takes rows in order only");
}

int32_t bandsOf(ColorModel model) {
    switch (model) {
        case ColorModel::Grey: return 1;
        case ColorModel::RGB: return 3;
        case ColorModel::CMYK: return 4;
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new colour model is not handled here.
    return 0;
}

const char* colorModelName(ColorModel model) {
    switch (model) {
        case ColorModel::Grey: return "grey";
        case ColorModel::RGB: return "RGB";
        case ColorModel::CMYK: return "CMYK";
    }
    return "unknown";
}

const char* formatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::PNG: return "PNG";
        case ImageFormat::TIFF: return "TIFF";
        case ImageFormat::PNM: return "PNM";
        case ImageFormat::JPEG: return "JPEG";
        case ImageFormat::Unknown: break;
    }
    return "unknown";
}

ImageFormat detectFormat(const unsigned char* b, size_t n) {
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Each test checks n before it looks at the bytes, so a file shorter than a signature is never
    // read past its end.
    if (n >= 8 && std::equal(kPng, kPng + 8, b)) return ImageFormat::PNG;
    // "II" marks little-endian and "MM" big-endian files, hence the swapped place of the version
    // byte: 42 for classic TIFF, 43 for BigTIFF.
    if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                   (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43))))
        return ImageFormat::TIFF;
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::JPEG;
    // The character after the digit must be white space or the start of a comment, so that
    // ordinary text beginning with "P3x" is not taken for PNM.
    if (n >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' &&
        (std::isspace(b[2]) || b[2] == '#'))
        return ImageFormat::PNM;
    return ImageFormat::Unknown;
}

RasterImage readImage(const std::string& path, const ReadOptions& options) {
    Vantor::FileSpecification spec(path);
    auto in = spec.openForRead(std::ios::binary);
    unsigned char magic[8] = {};
    in->read(reinterpret_cast<char*>(magic), sizeof magic);
    size_t got = size_t(in->gcount());
    if (in->bad()) throw Vantor::Exception(Vantor::readErrorMessage(path));
    // A file shorter than 8 bytes leaves the end-of-file and fail flags set, and the seek would
    // fail with them. bad() is tested first because clear() would wipe a real read error.
    in->clear();
    in->seekg(0, std::ios::beg);
    if (!*in) throw Vantor::Exception(Vantor::seekErrorMessage(path));

    RasterImage image;
    ImageFormat format = detectFormat(magic, got);
    const detail::ReadMonitor monitor(options);
    switch (format) {
        case ImageFormat::PNG: image = detail::readPng(path, *in, monitor); break;
        case ImageFormat::TIFF: image = detail::readTiff(path, *in, monitor); break;
        case ImageFormat::PNM: image = detail::readPnm(path, *in, monitor); break;
        case ImageFormat::JPEG: image = detail::readJpeg(path, *in, monitor); break;
        case ImageFormat::Unknown:
            detail::fail(path, got == 0 ? "the file is empty."
                                        : "not a PNG, TIFF, PNM or JPEG image.");
    }
    image.format = formatName(format);

    if (options.greyChannel >= 0) {
        // Checked here although reduceToGrey checks too, because this message carries the path. It
        // counts channels from 1: greyChannel 3 on an RGB image reports "has no channel 4 (it has
        // 3)".
        if (options.greyChannel >= image.bands)
            detail::fail(path, "has no channel " + std::to_string(options.greyChannel + 1) + " (it has " +
                                   std::to_string(image.bands) + ").");
        reduceToGrey(image, options.greyChannel);
    }
    // A georeference inside the file wins; the world file is only looked for when there is none.
    if (!image.geo.valid && options.useWorldFile) {
        if (auto world = findWorldFile(path)) image.geo = readWorldFile(*world);
    }
    // Reports the full 1.0 once everything is done. It also polls the interrupt a last time, so
    // even a completed read can end in Vantor::Interrupt.
    monitor.advance(1, 1);
    return image;
}

// CMYK is never reported as grey, whatever its samples. An RGB image is scanned only up to its
// first coloured pixel, and one without pixels counts as grey.
bool isGreyContent(const RasterImage& image) {
    if (image.colorModel == ColorModel::Grey) return true;
    if (image.colorModel != ColorModel::RGB || image.bands != 3) return false;
    const uint8_t* p = image.pixels.data();
    const uint8_t* end = p + image.pixels.size();
    for (; p + 3 <= end; p += 3)
        if (p[0] != p[1] || p[1] != p[2]) return false;
    return true;
}

void reduceToGrey(RasterImage& image, int32_t channel) {
    if (channel < 0 || channel >= image.bands)
        throw Vantor::Exception("reduceToGrey: channel " + std::to_string(channel) + " out of range.");
    if (image.bands > 1) {
        const size_t count = size_t(image.width) * size_t(image.height);
        const size_t step = size_t(image.bands);
        uint8_t* px = image.pixels.data();
        // Works in place because the source index is never below i, so going forwards no sample is
        // overwritten before it is read. With 3 bands and channel 1, px[0], px[1] and px[2] come
        // from px[1], px[4] and px[7].
        for (size_t i = 0; i < count; ++i) px[i] = px[i * step + size_t(channel)];
        image.pixels.resize(count);
        image.pixels.shrink_to_fit();
    }
    image.bands = 1;
    image.colorModel = ColorModel::Grey;
}

// Only the part from the last dot counts, so "a.tif.png" is PNG. A file named just ".png" has no
// extension for std::filesystem and gives Unknown.
ImageFormat outputFormatFor(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".png") return ImageFormat::PNG;
    if (ext == ".tif" || ext == ".tiff") return ImageFormat::TIFF;
    if (ext == ".pgm" || ext == ".ppm" || ext == ".pnm") return ImageFormat::PNM;
    return ImageFormat::Unknown;
}

std::unique_ptr<ImageWriter> makeImageWriter(const std::string& path, const WriteOptions& options) {
    // Tested before the format is chosen, so a bad level is refused even for PNM, whose writer is
    // not given the options.
    if (options.deflateLevel < 0 || options.deflateLevel > 9)
        detail::fail(path, "the compression level must be 0 to 9.");
    switch (outputFormatFor(path)) {
        case ImageFormat::PNG: return detail::makePngWriter(options);
        case ImageFormat::TIFF: return detail::makeTiffWriter(options);
        case ImageFormat::PNM: return detail::makePnmWriter();
        default: break;
    }
    detail::fail(path, "unknown output format (use .png, .tif, .tiff, .pgm, .ppm or .pnm).");
}

void writeImage(const std::string& path, const RasterImage& image, const WriteOptions& options) {
    if (image.colorModel == ColorModel::CMYK)
        detail::fail(path, "CMYK images cannot be written (only grey or RGB).");
    auto writer = makeImageWriter(path, options);
    writer->open(path, image.width, image.height, image.bands, image.geo.valid ? &image.geo : nullptr);
    // In strips, so that the writer's own buffering stays what it is in streaming use.
    constexpr int32_t kStrip = 64;
    for (int32_t y = 0; y < image.height; y += kStrip) {
        // The last strip takes what is left: a height of 150 goes out as 64, 64 and 22 rows.
        int32_t n = std::min(kStrip, image.height - y);
        writer->writeRows(image.row(y), n, image.rowBytes());
    }
    // If anything above throws, the writer is destroyed without a commit and the target keeps its
    // former content.
    writer->commit();
}

}  // namespace orvex::io
