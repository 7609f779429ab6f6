// The destination of a decode: pixel memory filled strip by strip, each strip first
// pre-filled with a fill pixel, then written with decoded rasters converted into the
// buffer's own description.
#pragma once

#include <cstdint>
#include <memory>

#include "buffer/clut.h"
#include "buffer/geometry.h"
#include "buffer/image_buffer_info.h"
#include "buffer/image_transformer.h"
#include "buffer/pixel.h"

namespace Vantor {

class ImageBuffer {
public:
    // Default description; storage is allocated (and owned) by beginFill.
    ImageBuffer();
    explicit ImageBuffer(const ImageBufferInfo& info);
    // Over caller memory, which must hold at least bufferSize() bytes as computed at
    // beginFill; the buffer never frees it.
    ImageBuffer(const ImageBufferInfo& info, void* memory);
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;
    virtual ~ImageBuffer();

    // Owned storage passes to the caller (release it with delete[]); data() becomes
    // null and a later fill allocates anew. Over caller memory: null, nothing changes.
    virtual uint8_t* releaseData();
    // Address of pixel p of the buffer (p.z ignored).
    virtual uint8_t* pixelAddress(const Point& p);
    virtual uint8_t* data();

    void setFillPixel(const Pixel& pixel) { fillPixel_ = pixel; }
    void setClut(const Clut& clut) { clut_ = clut; }
    void setImageRect(const Rectangle& r) { imageRect_ = r; }
    // Rows per strip; 0 or less makes one strip of the whole image rectangle.
    void setStripHeight(int32_t rows) { stripStep_.y = rows; }
    void setSourceWindow(float v) { sourceWindow_ = v; }
    void setSourceLevel(float v) { sourceLevel_ = v; }
    void setDestinationWindow(float v) { destinationWindow_ = v; }
    void setDestinationLevel(float v) { destinationLevel_ = v; }

    const ImageBufferInfo& info() const { return info_; }
    const Clut& clut() const { return clut_; }
    const Pixel& fillPixel() const { return fillPixel_; }
    const Rectangle& imageRect() const { return imageRect_; }
    const Point& stripStep() const { return stripStep_; }
    int32_t rowBytes() const { return rowBytes_; }
    int64_t bufferSize() const { return bufferSize_; }
    bool ownsData() const { return ownsData_; }
    // Bytes of the storage the buffer allocated itself (0 over caller memory).
    int64_t ownedCapacity() const { return ownedCapacity_; }
    float sourceWindow() const { return sourceWindow_; }
    float sourceLevel() const { return sourceLevel_; }
    float destinationWindow() const { return destinationWindow_; }
    float destinationLevel() const { return destinationLevel_; }

    // The fill protocol: beginFill; while hasStrip: stripRect, writeStrip..., advanceStrip;
    // endFill.
    void beginFill();
    bool hasStrip() const { return stripRect_.area() > 0; }
    Rectangle stripRect() const { return stripRect_; }
    // The strip after the current one, cut to the image rectangle (possibly empty).
    Rectangle nextStripRect() const;
    // Converts a decoded raster of `size` pixels into the current strip, its top-left
    // pixel at `at` relative to the strip's top-left. Parts falling outside the strip
    // are not written.
    void writeStrip(const void* source, Dimension size, int32_t sourceRowBytes,
                    const ImageBufferInfo& sourceInfo, Point at);
    void advanceStrip();
    void endFill();

    // Address of pixel p relative to the current strip's top-left (p.z ignored).
    virtual uint8_t* stripPixelAddress(const Point& p);

protected:
    // Hooks for subclasses, e.g. a writer that streams each finished strip out.
    virtual void onPrepared() {}
    virtual void onEnd() {}
    virtual void onBeforeTransform() {}
    virtual void onStripDone() {}
    virtual void onBegin() {}
    // Sets rowBytes from the image rectangle's width, the pixel size and the row
    // alignment; refuses rows that do not fit 32 bits.
    virtual void computeRowBytes();
    // Sets bufferSize = image rectangle height x rowBytes.
    virtual void computeBufferSize();

    void setRowBytes(int32_t rowBytes) { rowBytes_ = rowBytes; }
    void setBufferSize(int64_t bytes) { bufferSize_ = bytes; }
    // Pre-fills the current strip with the fill pixel (nothing without samples).
    void fillStrip();

    ImageBufferInfo info_;
    Clut clut_;
    Rectangle imageRect_;
    Rectangle stripRect_;
    Point stripStep_{0, 128, 0};
    int32_t rowBytes_ = -1;
    int64_t bufferSize_ = -1;
    bool ownsData_ = true;
    uint8_t* data_ = nullptr;
    Pixel fillPixel_;
    std::unique_ptr<ImageTransformer> transformer_;
    float sourceWindow_ = kRangeNotSet;
    float destinationWindow_ = kRangeNotSet;
    float sourceLevel_ = 0.0f;
    float destinationLevel_ = 0.0f;

private:
    int64_t ownedCapacity_ = 0;
};

}  // namespace Vantor
