// Shared pieces of the image readers and writers: size checks, messages and
// the per-format entry points behind readImage and makeImageWriter.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "tools/image_io.h"

namespace orvex::io::detail {

// Throws Vantor::Exception("<path>: <problem>").
[[noreturn]] void fail(const std::string& path, const std::string& problem);

// Bytes of a width x height x bands 8-bit image after checking that the
// sizes are positive, within the decode limits and free of overflow.
size_t checkedImageBytes(const std::string& path, int64_t width, int64_t height, int64_t bands);

// Progress reports and interrupt polls of one read.
class ReadMonitor {
public:
    explicit ReadMonitor(const ReadOptions& options) : options_(options) {}
    // done of total units read; throws Vantor::Interrupt when asked to stop.
    void advance(int64_t done, int64_t total) const;

private:
    const ReadOptions& options_;
};

// Pixel memory is reserved for the whole image up front but initialised row
// range by row range as data arrives, so that a file that declares a large
// image and then ends early does not make the process touch all of it.
void reservePixels(RasterImage& image, size_t bytes);
// Makes rows [0, rows) of the image usable.
void growPixelsToRows(RasterImage& image, int64_t rows);

// Each reader gets the stream positioned at the first byte of the file.
RasterImage readPng(const std::string& path, std::istream& in, const ReadMonitor& monitor);
RasterImage readTiff(const std::string& path, std::istream& in, const ReadMonitor& monitor);
RasterImage readPnm(const std::string& path, std::istream& in, const ReadMonitor& monitor);
RasterImage readJpeg(const std::string& path, std::istream& in, const ReadMonitor& monitor);

std::unique_ptr<ImageWriter> makePngWriter(const WriteOptions& options);
std::unique_ptr<ImageWriter> makeTiffWriter(const WriteOptions& options);
std::unique_ptr<ImageWriter> makePnmWriter();

// Bookkeeping every writer shares: argument checks on open and on each batch
// of rows, and the row count check on commit.
class WriterProgress {
public:
    void open(const std::string& path, int32_t width, int32_t height, int32_t bands);
    // Checks a batch of count rows with the given stride against what is left.
    void beginRows(int32_t count, size_t stride) const;
    void endRows(int32_t count) { rowsWritten_ += count; }
    void beforeCommit() const;

    const std::string& path() const { return path_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t bands() const { return bands_; }
    int32_t rowsWritten() const { return rowsWritten_; }
    size_t rowBytes() const { return size_t(width_) * size_t(bands_); }
    bool isOpen() const { return open_; }

private:
    std::string path_;
    int32_t width_ = 0, height_ = 0, bands_ = 0, rowsWritten_ = 0;
    bool open_ = false;
};

}  // namespace orvex::io::detail
