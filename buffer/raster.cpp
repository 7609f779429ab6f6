// Raster construction and filling with a pixel.
#include "buffer/raster.h"

#include <cstring>
#include <string>
#include <vector>

#include "buffer/exception.h"
#include "buffer/pixel.h"

namespace Vantor {

template <typename T>
Raster<T>::Raster(void* data, int32_t width, int32_t height, int32_t rowBytes,
                  const ImageBufferInfo& info)
    : data_(static_cast<T*>(data)), rowBytes_(rowBytes), info_(info),
      pixelStride_(info.pixelStride()) {
    Dimension size(width, height);
    width_ = size.width();
    height_ = size.height();
}

template <typename T>
void Raster<T>::fill(const Pixel& value) {
    if (!value.hasSamples() || !data_) return;
    const int32_t bands = info_.numBands();
    // Compared in bytes of T, not in samples: three uint16_t bands need 6 bytes, so a pixel of
    // three 8-bit samples is refused.
    if (value.sampleBytes() < size_t(bands) * sizeof(T))
        throw InvalidArgumentException("fill pixel holds " +
                                       std::to_string(value.info().samplesPerPixel()) +
                                       " samples for a raster of " + std::to_string(bands) +
                                       " bands");
    std::vector<T> samples(static_cast<size_t>(bands));
    // The bytes are copied once into properly typed storage for the loops below. The guard keeps
    // the possibly null data() of an empty vector away from memcpy.
    if (bands > 0) std::memcpy(samples.data(), value.samples(), size_t(bands) * sizeof(T));
    const int32_t* map = info_.bandMap();
    for (int32_t y = 0; y < height_; ++y) {
        // Starting each row from row(y) leaves row padding untouched and lets a negative rowBytes
        // work. With map {2, 1, 0}, sample 0 lands at offset 2 of the pixel.
        T* p = row(y);
        for (int32_t x = 0; x < width_; ++x, p += pixelStride_)
            for (int32_t b = 0; b < bands; ++b) p[map[b]] = samples[size_t(b)];
    }
}

// The member definitions live in this file, so another sample type needs an instantiation here and
// a matching extern declaration in the header.
template class Raster<uint8_t>;
template class Raster<uint16_t>;
template class Raster<float>;

}  // namespace Vantor
