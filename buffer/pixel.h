// One pixel value together with the description that says how to read it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "buffer/image_buffer_info.h"

namespace Vantor {

class Pixel {
public:
    // Default description, no samples ("no value").
    Pixel();
    // That description, samples allocated and zeroed.
    explicit Pixel(const ImageBufferInfo& info);
    // From an array of values: samplesPerPixel becomes numBands and sample i is
    // values[bandMap[i]], stored as the description's sample type. A null array
    // gives a pixel without samples.
    Pixel(const int32_t* values, const ImageBufferInfo& info);
    Pixel(const float* values, const ImageBufferInfo& info);
    Pixel(const uint16_t* values, const ImageBufferInfo& info);
    Pixel(const uint8_t* values, const ImageBufferInfo& info);
    Pixel(const Pixel& other);
    Pixel& operator=(const Pixel& other);
    Pixel(Pixel&& other) noexcept;
    Pixel& operator=(Pixel&& other) noexcept;
    virtual ~Pixel();

    const ImageBufferInfo& info() const { return info_; }
    bool hasSamples() const { return samples_ != nullptr; }
    // Null for a pixel without samples.
    const uint8_t* samples() const { return samples_.get(); }
    uint8_t* samples() { return samples_.get(); }
    // bytesPerSample x samplesPerPixel.
    size_t sampleBytes() const;

    // Reallocates the samples and copies them from `data`, or zeroes them when null.
    void setSamples(const void* data);
    // Sample i (a plain index, no band map) as a number; 0 without samples.
    double sampleValue(int32_t i) const;
    // Stores v as the description's sample type (clamped to the type's range).
    void setSampleValue(int32_t i, double v);

    // Converts this pixel into `target`, whose description says what is wanted,
    // through a transformer from the registry. Allocates the target's samples when it
    // has none. Throws "No transformer exists for what you want." when there is no
    // transformer between the two descriptions.
    void convert(Pixel& target) const;

protected:
    template <typename T>
    void initFrom(const T* values, const ImageBufferInfo& info);
    void allocateZeroed();

    ImageBufferInfo info_;
    std::unique_ptr<uint8_t[]> samples_;
    // Bytes allocated; covers every band-map offset even where the map reaches past
    // samplesPerPixel, so that no band is ever read or written outside the pixel.
    size_t allocated_ = 0;
};

// Typed access to the samples of a pixel of one sample type.
template <typename T>
class TypedPixel : public Pixel {
public:
    using Pixel::Pixel;
    TypedPixel() = default;
    explicit TypedPixel(const Pixel& p) : Pixel(p) {}

    T sample(int32_t i) const {
        T v{};
        std::memcpy(&v, samples() + size_t(i) * sizeof(T), sizeof(T));
        return v;
    }
    void setSample(int32_t i, T v) { std::memcpy(samples() + size_t(i) * sizeof(T), &v, sizeof(T)); }
};

using Pixel8 = TypedPixel<uint8_t>;
using Pixel16 = TypedPixel<uint16_t>;
using PixelFloat = TypedPixel<float>;

}  // namespace Vantor
