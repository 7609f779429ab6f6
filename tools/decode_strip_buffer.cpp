// The strip-sized image buffer behind streaming decodes.
#include "tools/decode_strip_buffer.h"

#include <algorithm>
#include <cstring>

namespace orvex::tool {

StripSinkBuffer::StripSinkBuffer(const Vantor::ImageBufferInfo& info, Sink sink, bool clearStrips)
    : Vantor::ImageBuffer(info), sink_(std::move(sink)), clearStrips_(clearStrips) {}

size_t StripSinkBuffer::pixelBytes() const {
    return size_t(info_.samplesPerPixel()) * size_t(info_.bytesPerSample());
}

void StripSinkBuffer::computeBufferSize() {
    const int64_t rows = std::min<int64_t>(stripStep_.y, imageRect_.height());
    setBufferSize(std::max<int64_t>(rows, 1) * int64_t(rowBytes_));
    // The buffer's own memory, kept while it is large enough (the image
    // buffer then neither allocates nor frees any).
    const size_t bytes = size_t(std::max<int64_t>(bufferSize_, 1));
    if (!storage_ || storageBytes_ < bytes) {
        storage_.reset();
        storageBytes_ = 0;
        storage_ = Vantor::makePooledArray<uint8_t>(bytes, true);
        storageBytes_ = bytes;
    }
    data_ = storage_.get();
    ownsData_ = false;
}

// The memory holds the current strip only: rows count from the strip's top.
uint8_t* StripSinkBuffer::pixelAddress(const Vantor::Point& p) {
    return data_ + ptrdiff_t(p.y - stripRect_.y0) * rowBytes_ + ptrdiff_t(p.x) * ptrdiff_t(pixelBytes());
}

uint8_t* StripSinkBuffer::stripPixelAddress(const Vantor::Point& p) {
    return data_ + ptrdiff_t(p.y) * rowBytes_ + ptrdiff_t(stripRect_.x0 + p.x) * ptrdiff_t(pixelBytes());
}

void StripSinkBuffer::onPrepared() {
    if (clearStrips_) std::memset(data_, 0, size_t(bufferSize_));
}

void StripSinkBuffer::onStripDone() {
    sink_(data_, stripRect_.height(), size_t(rowBytes_));
    if (clearStrips_) std::memset(data_, 0, size_t(bufferSize_));
}

}  // namespace orvex::tool
