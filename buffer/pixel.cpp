// Pixel construction, sample access and conversion through the transformer hook.
#include "buffer/pixel.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "buffer/exception.h"
#include "buffer/image_transformer.h"

namespace Vantor {

namespace {

// Integer targets saturate, then truncate toward zero: for uint8_t, 300 gives 255, -5 gives 0 and
// 12.9 gives 12. Other targets get a plain cast.
template <typename T>
T clampTo(double v) {
    if constexpr (std::numeric_limits<T>::is_integer) {
        // Written as a negation so that NaN, which fails the comparison, returns the minimum too;
        // casting NaN to an integer is undefined.
        if (!(v >= double(std::numeric_limits<T>::min()))) return std::numeric_limits<T>::min();
        if (v >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return T(v);
    } else {
        return T(v);
    }
}

template <typename T>
void store(uint8_t* base, int32_t i, double v) {
    T t = clampTo<T>(v);
    // The samples live in a byte array, so values are copied in and out with memcpy instead of
    // through a T pointer.
    std::memcpy(base + size_t(i) * sizeof(T), &t, sizeof(T));
}

template <typename T>
double load(const uint8_t* base, int32_t i) {
    T t;
    std::memcpy(&t, base + size_t(i) * sizeof(T), sizeof(T));
    return double(t);
}

}  // namespace

Pixel::Pixel() = default;

Pixel::Pixel(const ImageBufferInfo& info) : info_(info) { allocateZeroed(); }

template <typename T>
void Pixel::initFrom(const T* values, const ImageBufferInfo& info) {
    info_ = info;
    info_.setSamplesPerPixel(info_.numBands());
    // The description is already stored by now, so a null array still leaves a pixel that knows
    // its format, and a later setSampleValue can allocate from it.
    if (!values) return;
    allocateZeroed();
    // The band map is applied while reading, which leaves the samples in band order: with map {2,
    // 1, 0} and values {10, 20, 30} the pixel holds 30, 20, 10.
    for (int32_t i = 0; i < info_.samplesPerPixel(); ++i)
        setSampleValue(i, double(values[info_.bandMap(i)]));
}

Pixel::Pixel(const int32_t* values, const ImageBufferInfo& info) { initFrom(values, info); }
Pixel::Pixel(const float* values, const ImageBufferInfo& info) { initFrom(values, info); }
Pixel::Pixel(const uint16_t* values, const ImageBufferInfo& info) { initFrom(values, info); }
Pixel::Pixel(const uint8_t* values, const ImageBufferInfo& info) { initFrom(values, info); }

Pixel::Pixel(const Pixel& other) : info_(other.info_) {
    if (other.samples_) {
        allocated_ = other.allocated_;
        samples_.reset(new uint8_t[allocated_]);
        std::memcpy(samples_.get(), other.samples_.get(), allocated_);
    }
}

Pixel& Pixel::operator=(const Pixel& other) {
    if (this != &other) {
        // Copying before anything is replaced means that a failed allocation leaves this pixel
        // unchanged.
        Pixel copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Pixel::Pixel(Pixel&& other) noexcept
    : info_(std::move(other.info_)), samples_(std::move(other.samples_)),
      allocated_(other.allocated_) {
    // Keeps the size in step with the pointer that was just taken from `other`.
    other.allocated_ = 0;
}

Pixel& Pixel::operator=(Pixel&& other) noexcept {
    info_ = std::move(other.info_);
    samples_ = std::move(other.samples_);
    allocated_ = other.allocated_;
    other.allocated_ = 0;
    return *this;
}

Pixel::~Pixel() = default;

size_t Pixel::sampleBytes() const {
    return size_t(std::max(0, info_.bytesPerSample())) *
           size_t(std::max(0, info_.samplesPerPixel()));
}

void Pixel::allocateZeroed() {
    size_t span = size_t(std::max(0, info_.samplesSpanned()));
    // Negative counts become 0 before the unsigned conversion could turn them into huge sizes. The
    // floor of one byte gives even an empty description a block.
    allocated_ = std::max<size_t>(1, size_t(std::max(0, info_.bytesPerSample())) * span);
    samples_.reset(new uint8_t[allocated_]());
}

// A non-null `data` must supply sampleBytes() bytes. Anything the allocation holds beyond them
// stays zero.
void Pixel::setSamples(const void* data) {
    allocateZeroed();
    if (data) std::memcpy(samples_.get(), data, sampleBytes());
}

double Pixel::sampleValue(int32_t i) const {
    // The limit is the allocation, not samplesPerPixel. With 6 bytes of 16-bit samples, i = 2 ends
    // at byte 6 and is read, while i = 3 would end at byte 8 and yields 0.
    if (!samples_ || i < 0 || size_t(i + 1) * size_t(info_.bytesPerSample()) > allocated_)
        return 0.0;
    const uint8_t* s = samples_.get();
    switch (info_.sampleType()) {
        case SampleType::Uint8: return load<uint8_t>(s, i);
        case SampleType::Uint16: return load<uint16_t>(s, i);
        case SampleType::Int32: return load<int32_t>(s, i);
        case SampleType::Float32: return load<float>(s, i);
        case SampleType::Float64: return load<double>(s, i);
        default: return 0.0;
    }
}

void Pixel::setSampleValue(int32_t i, double v) {
    // Has to come before the bounds check: without a block allocated_ is 0 and the value would be
    // dropped. An index outside the block is then ignored without an error.
    if (!samples_) allocateZeroed();
    if (i < 0 || size_t(i + 1) * size_t(info_.bytesPerSample()) > allocated_) return;
    uint8_t* s = samples_.get();
    switch (info_.sampleType()) {
        case SampleType::Uint8: store<uint8_t>(s, i, v); break;
        case SampleType::Uint16: store<uint16_t>(s, i, v); break;
        case SampleType::Int32: store<int32_t>(s, i, v); break;
        case SampleType::Float32: store<float>(s, i, v); break;
        case SampleType::Float64: store<double>(s, i, v); break;
        default: break;
    }
}

void Pixel::convert(Pixel& target) const {
    // Done before setDestination takes the raw pointer. The block stays with the target even when
    // no transformer is found.
    if (!target.samples_) target.allocateZeroed();
    std::unique_ptr<ImageTransformer> t = findTransformer(target.info_, info_);
    if (!t) throw Exception("No transformer exists for what you want.");
    // Both pixels are handed over as 1 x 1 rasters, so a row is just the bytes of one pixel.
    const int32_t srcRow = int32_t(sampleBytes());
    const int32_t dstRow = int32_t(target.sampleBytes());
    t->setSource(samples_.get(), 1, 1, srcRow, info_);
    t->setDestination(target.samples_.get(), 1, 1, dstRow, target.info_);
    t->transform();
}

}  // namespace Vantor
