// Strip-by-strip filling of an image buffer through a transformer.
#include "buffer/image_buffer.h"

#include <algorithm>
#include <limits>
#include <string>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "buffer/raster.h"

namespace Vantor {

namespace {

int32_t clampToInt32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max()));
}

// Pixel (x, y) of a strip or the whole buffer, in 64 bits so that no offset wraps.
uint8_t* addressOf(uint8_t* base, int64_t row, int64_t column, int32_t rowBytes,
                   const ImageBufferInfo& info) {
    const int64_t pixelBytes = int64_t(info.samplesPerPixel()) * info.bytesPerSample();
    return base + row * int64_t(rowBytes) + column * pixelBytes;
}

}  // namespace

ImageBuffer::ImageBuffer() = default;

ImageBuffer::ImageBuffer(const ImageBufferInfo& info) : info_(info) {}

ImageBuffer::ImageBuffer(const ImageBufferInfo& info, void* memory)
    : info_(info), ownsData_(false), data_(static_cast<uint8_t*>(memory)) {}

ImageBuffer::~ImageBuffer() {
    if (ownsData_) delete[] data_;
}

uint8_t* ImageBuffer::releaseData() {
    if (!ownsData_) return nullptr;
    uint8_t* released = data_;
    data_ = nullptr;
    ownsData_ = false;
    ownedCapacity_ = 0;
    return released;
}

uint8_t* ImageBuffer::pixelAddress(const Point& p) {
    return addressOf(data_, p.y, p.x, rowBytes_, info_);
}

uint8_t* ImageBuffer::data() { return data_; }

uint8_t* ImageBuffer::stripPixelAddress(const Point& p) {
    return addressOf(data_, int64_t(stripRect_.y0) + p.y, int64_t(stripRect_.x0) + p.x,
                     rowBytes_, info_);
}

void ImageBuffer::computeRowBytes() {
    const int64_t width = std::max<int64_t>(0, int64_t(imageRect_.x1) - imageRect_.x0 + 1);
    int64_t bytes = checkedProduct({info_.bytesPerSample(), width, info_.samplesPerPixel()},
                                   "row size", "image buffer");
    const int64_t remainder = bytes % info_.rowAlignment();
    if (remainder > 0) bytes += info_.rowAlignment() - remainder;
    if (bytes > std::numeric_limits<int32_t>::max())
        throw Exception("Image buffer rows of " + std::to_string(width) + " pixels take " +
                        std::to_string(bytes) + " bytes, more than a row may hold.");
    rowBytes_ = int32_t(bytes);
}

void ImageBuffer::computeBufferSize() {
    const int64_t height = std::max<int64_t>(0, int64_t(imageRect_.y1) - imageRect_.y0 + 1);
    bufferSize_ = checkedProduct({height, rowBytes_}, "buffer size", "image buffer");
}

void ImageBuffer::beginFill() {
    onBegin();
    if (stripStep_.y <= 0) stripStep_.y = imageRect_.height();
    computeRowBytes();
    computeBufferSize();

    // Pixels are addressed from row 0, column 0 of the storage, so owned
    // storage for an image rectangle away from the origin must reach the
    // rectangle's last pixel (the buffer size counts the rectangle's rows
    // only), and cannot serve a rectangle that starts before the origin. A
    // rectangle at the origin (what the navigator sets) needs exactly the
    // buffer size, which subclasses holding one strip at a time set lower.
    int64_t ownedBytes = bufferSize_;
    const bool storageOwned = ownsData_ || !data_;
    if (storageOwned && imageRect_.area() > 0 && (imageRect_.x0 != 0 || imageRect_.y0 != 0)) {
        if (imageRect_.x0 < 0 || imageRect_.y0 < 0)
            throw Exception("Image buffer: the image rectangle starts at column " +
                            std::to_string(imageRect_.x0) + ", row " +
                            std::to_string(imageRect_.y0) + ", before the buffer's own storage.");
        const int64_t pixelBytes = int64_t(info_.samplesPerPixel()) * info_.bytesPerSample();
        const int64_t lastRow =
            checkedProduct({int64_t(imageRect_.y1), rowBytes_}, "buffer size", "image buffer");
        const int64_t rowEnd =
            checkedProduct({int64_t(imageRect_.x1) + 1, pixelBytes}, "buffer size", "image buffer");
        ownedBytes = std::max(ownedBytes, lastRow + rowEnd);
    }
    // Owned storage is reused while it is large enough; a larger refill replaces it.
    if (ownsData_ && data_ && ownedBytes > ownedCapacity_) {
        delete[] data_;
        data_ = nullptr;
        ownedCapacity_ = 0;
    }
    if (!data_) {
        const size_t bytes = checkedSize({ownedBytes}, 1, "storage", "image buffer");
        data_ = new uint8_t[std::max<size_t>(bytes, 1)]();
        ownsData_ = true;
        ownedCapacity_ = int64_t(bytes);
    }

    const int64_t lastRow =
        std::min<int64_t>(int64_t(imageRect_.y0) + stripStep_.y - 1, imageRect_.y1);
    stripRect_ = Rectangle(Point(imageRect_.x0, imageRect_.y0, 0),
                           Point(imageRect_.x1, clampToInt32(lastRow), 0));

    if (fillPixel_.hasSamples()) {
        const ImageBufferInfo& have = fillPixel_.info();
        if (have.colorSpace() != info_.colorSpace() || have.numBands() != info_.numBands() ||
            have.sampleType() != info_.sampleType() ||
            have.bitsPerSample() != info_.bitsPerSample()) {
            ImageBufferInfo want = info_;
            want.setSamplesPerPixel(want.numBands());
            // The converted samples are kept in band order: the strip fill places
            // sample b at bandMap[b] itself.
            want.setBandMap(nullptr);
            Pixel converted(want);
            fillPixel_.convert(converted);
            fillPixel_ = std::move(converted);
        }
    }
    onPrepared();
    fillStrip();
}

Rectangle ImageBuffer::nextStripRect() const {
    Rectangle next;  // empty
    auto moved = [](int32_t v, int32_t by) { return clampToInt32(int64_t(v) + by); };
    next.x0 = moved(stripRect_.x0, stripStep_.x);
    next.x1 = moved(stripRect_.x1, stripStep_.x);
    next.y0 = moved(stripRect_.y0, stripStep_.y);
    next.y1 = moved(stripRect_.y1, stripStep_.y);
    next.z0 = next.z1 = moved(stripRect_.z0, stripStep_.z);
    next.intersect(imageRect_);
    return next;
}

void ImageBuffer::advanceStrip() {
    onStripDone();
    stripRect_ = nextStripRect();
    fillStrip();
}

void ImageBuffer::endFill() {
    onEnd();
    transformer_.reset();
}

void ImageBuffer::fillStrip() {
    if (!fillPixel_.hasSamples()) return;
    const Dimension size(stripRect_.width(), stripRect_.height());
    if (size.width() == 0 || size.height() == 0) return;
    void* origin = stripPixelAddress(Point(0, 0, 0));
    switch (info_.sampleType()) {
        case SampleType::Uint8:
            Raster<uint8_t>(origin, size, rowBytes_, info_).fill(fillPixel_);
            break;
        case SampleType::Uint16:
            Raster<uint16_t>(origin, size, rowBytes_, info_).fill(fillPixel_);
            break;
        case SampleType::Float32:
            Raster<float>(origin, size, rowBytes_, info_).fill(fillPixel_);
            break;
        default:
            throw Exception("Invalid properties.");
    }
}

void ImageBuffer::writeStrip(const void* source, Dimension size, int32_t sourceRowBytes,
                             const ImageBufferInfo& sourceInfo, Point at) {
    if (!transformer_) {
        transformer_ = findTransformer(info_, sourceInfo);
        if (!transformer_) throw Exception("No transformer registered");
    }
    onBeforeTransform();
    transformer_->setSourceWindow(sourceWindow_);
    transformer_->setSourceLevel(sourceLevel_);
    transformer_->setDestinationWindow(destinationWindow_);
    transformer_->setDestinationLevel(destinationLevel_);

    // Keep the write inside the strip: a raster reaching past it (or placed before it)
    // is cut, and the source start moves along with a cut on the top or left.
    int64_t x = at.x, y = at.y, w = size.width(), h = size.height();
    int64_t skipX = 0, skipY = 0;
    if (x < 0) { skipX = -x; w += x; x = 0; }
    if (y < 0) { skipY = -y; h += y; y = 0; }
    w = std::min<int64_t>(w, int64_t(stripRect_.width()) - x);
    h = std::min<int64_t>(h, int64_t(stripRect_.height()) - y);
    if (w <= 0 || h <= 0) w = h = x = y = 0;
    const int64_t sourcePixelBytes =
        int64_t(sourceInfo.pixelStride()) * sourceInfo.bytesPerSample();
    const uint8_t* start = static_cast<const uint8_t*>(source);
    if (start && (skipX || skipY) && w > 0 && h > 0)
        start += skipY * int64_t(sourceRowBytes) + skipX * sourcePixelBytes;

    transformer_->setSource(start, int32_t(w), int32_t(h), sourceRowBytes, sourceInfo);
    transformer_->setDestination(stripPixelAddress(Point(int32_t(x), int32_t(y), 0)), int32_t(w),
                                 int32_t(h), rowBytes_, info_);
    if (clut_.hasEntries()) transformer_->setDestinationClut(clut_);
    transformer_->transform();
}

}  // namespace Vantor
