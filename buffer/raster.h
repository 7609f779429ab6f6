// A typed, strided view of a rectangle of pixels in memory the raster does not own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer/geometry.h"
#include "buffer/image_buffer_info.h"

namespace Vantor {

class Pixel;

template <typename T>
class Raster {
public:
    using Sample = T;

    Raster() = default;
    // Width and height are validated as a Dimension (negative extents throw
    // GeometryException). rowBytes may be negative for bottom-up memory.
    Raster(void* data, int32_t width, int32_t height, int32_t rowBytes,
           const ImageBufferInfo& info);
    Raster(void* data, Dimension size, int32_t rowBytes, const ImageBufferInfo& info)
        : Raster(data, size.width(), size.height(), rowBytes, info) {}
    Raster(const Raster&) = default;
    Raster& operator=(const Raster&) = default;
    virtual ~Raster() = default;

    T* data() const { return data_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t rowBytes() const { return rowBytes_; }
    const ImageBufferInfo& info() const { return info_; }
    // Samples from one pixel to the next: samplesPerPixel for BIP, else 1.
    int32_t pixelStride() const { return pixelStride_; }

    // First sample of row r (0 <= r < height).
    T* row(int32_t r) const {
        return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(data_) +
                                    ptrdiff_t(r) * ptrdiff_t(rowBytes_));
    }
    // First sample of pixel (x, y).
    T* pixel(int32_t x, int32_t y) const { return row(y) + ptrdiff_t(x) * pixelStride_; }

    // Writes the pixel's sample b at band offset bandMap[b] of every pixel, for each
    // band of this raster. Does nothing for a pixel without samples. The pixel's
    // samples are read as this raster's sample type; a pixel with fewer samples than
    // the raster has bands is refused with InvalidArgumentException.
    void fill(const Pixel& value);

private:
    T* data_ = nullptr;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t rowBytes_ = 0;
    ImageBufferInfo info_;
    int32_t pixelStride_ = 3;
};

extern template class Raster<uint8_t>;
extern template class Raster<uint16_t>;
extern template class Raster<float>;

using Raster8 = Raster<uint8_t>;
using Raster16 = Raster<uint16_t>;
using RasterFloat = Raster<float>;

}  // namespace Vantor
