// Common base of the pixel converters: source and destination sample ranges, the
// scale between them, window and level, and the sample mapping.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "buffer/exception.h"
#include "buffer/image_buffer_info.h"
#include "color/pixel_rows.h"

namespace Vantor {

namespace pixel_detail {

// Truncates toward zero into int32, saturating; NaN gives 0. Range values can come
// from file metadata, so no conversion here may be undefined.
inline int32_t truncToInt(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

// 2^bits - 1 as the 8-bit value an 8-bit range keeps (the low byte of the integer).
inline int32_t fullScale8(int32_t bits) {
    if (bits >= 8) return 255;
    if (bits <= 0) return 0;
    return (1 << bits) - 1;
}

inline double fullScale(int32_t bits) { return std::ldexp(1.0, bits) - 1.0; }

}  // namespace pixel_detail

// D and S are the destination and source sample types: uint8_t or float.
template <typename D, typename S>
class PixelOperator {
public:
    using Dst = D;
    using Src = S;
    static constexpr bool kIntegerSource = std::is_integral_v<S>;
    static constexpr bool kIntegerDestination = std::is_integral_v<D>;
    // Range values: whole numbers for 8-bit ranges, floats for float ranges.
    using SourceRange = std::conditional_t<kIntegerSource, int32_t, float>;
    using DestinationRange = std::conditional_t<kIntegerDestination, int32_t, float>;
    // Intermediate results of a converter: truncated whole numbers for 8-bit sources.
    using Wide = std::conditional_t<kIntegerSource, int32_t, float>;

    PixelOperator() { prepare(); }
    virtual ~PixelOperator() = default;

    // Checks the sample widths and sets the full-scale ranges from bitsPerSample.
    virtual void init(const ImageBufferInfo& destination, const ImageBufferInfo& source) {
        if (source.bytesPerSample() != int32_t(sizeof(S)))
            throw Exception("PixelOperator: source buffer properties mismatch");
        sourceInfo_ = source;
        if constexpr (kIntegerSource) {
            sourceMax_ = pixel_detail::fullScale8(source.bitsPerSample());
        } else {
            double top = pixel_detail::fullScale(source.bitsPerSample());
            if (top < 0) throw InvalidArgumentException("Attempt to set range with min > max.");
            sourceMax_ = float(top);
        }
        sourceMin_ = 0;
        if (destination.bytesPerSample() != int32_t(sizeof(D)))
            throw Exception("PixelOperator: destination buffer properties mismatch");
        destinationInfo_ = destination;
        if constexpr (kIntegerDestination)
            destinationMax_ = pixel_detail::fullScale8(destination.bitsPerSample());
        else
            destinationMax_ = float(pixel_detail::fullScale(destination.bitsPerSample()));
        destinationMin_ = 0;
        recomputeScale();
    }

    void recomputeScale() {
        scale_ = float(float(destinationMax_ - destinationMin_ + 1) /
                       float(sourceMax_ - sourceMin_ + 1));
        prepare();
    }

    void setSourceWindow(float window) { setWindow(sourceMax_, sourceMin_, window); prepare(); }
    void setSourceLevel(float level) { setLevel(sourceMax_, sourceMin_, level); prepare(); }
    void setDestinationWindow(float window) {
        setWindow(destinationMax_, destinationMin_, window);
        prepare();
    }
    void setDestinationLevel(float level) {
        setLevel(destinationMax_, destinationMin_, level);
        prepare();
    }

    SourceRange sourceMaximum() const { return sourceMax_; }
    SourceRange sourceMinimum() const { return sourceMin_; }
    DestinationRange destinationMaximum() const { return destinationMax_; }
    DestinationRange destinationMinimum() const { return destinationMin_; }
    float scale() const { return scale_; }
    const ImageBufferInfo& sourceInfo() const { return sourceInfo_; }
    const ImageBufferInfo& destinationInfo() const { return destinationInfo_; }

    // The sample mapping from the source range onto the destination range, with
    // clamping before any narrowing: float sources round to nearest, 8-bit sources
    // truncate, float destinations keep the fraction.
    D map(Wide v) const {
        if constexpr (!kIntegerDestination) {
            float t = (float(v) - fSourceMin_) * scale_ + fDestinationMin_;
            if (t > fDestinationMax_) return D(fDestinationMax_);
            if (!(t >= fDestinationMin_)) return D(fDestinationMin_);
            return D(t);
        } else if constexpr (!kIntegerSource) {
            float t = (v - fSourceMin_) * scale_ + fDestinationMin_ + 0.5f;
            if (t > fDestinationMax_) return outHigh_;
            if (!(t >= fDestinationMin_)) return outLow_;
            return toOut(int32_t(t));
        } else {
            float t = float(int64_t(v) - sourceMin_) * scale_ + fDestinationMin_;
            if (t >= fDestinationMax_) return outHigh_;
            if (!(t > fDestinationMin_)) return outLow_;
            return toOut(int32_t(t));
        }
    }

    // Clamps to the destination range and truncates, without range mapping.
    D narrow(float v) const {
        if (v >= fDestinationMax_) return kIntegerDestination ? outHigh_ : D(fDestinationMax_);
        if (!(v > fDestinationMin_)) return kIntegerDestination ? outLow_ : D(fDestinationMin_);
        if constexpr (kIntegerDestination)
            return toOut(int32_t(v));
        else
            return D(v);
    }

    // An intermediate result: truncated toward zero for 8-bit sources.
    static Wide inter(float v) {
        if constexpr (kIntegerSource)
            return pixel_detail::truncToInt(v);
        else
            return v;
    }

protected:
    // The float-to-8-bit mapping as the vector row forms take it.
    pixel_rows::Mapping mapping() const {
        if constexpr (kIntegerDestination)
            return {fSourceMin_, scale_, fDestinationMin_, fDestinationMax_, int32_t(outLow_),
                    int32_t(outHigh_)};
        else
            return {fSourceMin_, scale_, fDestinationMin_, fDestinationMax_, 0, 0};
    }

    // Window: keep the centre, take the new width. Level: keep the width, move the
    // centre. 8-bit ranges hold whole numbers.
    template <typename R>
    static void setWindow(R& maximum, R& minimum, float window) {
        if constexpr (std::is_integral_v<R>) {
            int32_t w = pixel_detail::truncToInt(window);
            if (int64_t(w) == int64_t(maximum) - minimum + 1) return;
            int32_t centre = int32_t((int64_t(maximum) + minimum) / 2);
            minimum = pixel_detail::truncToInt(double(centre) - double(w) / 2.0);
            maximum = pixel_detail::truncToInt(double(minimum) + w - 1);
        } else {
            if (window == maximum - minimum + 1) return;
            if (window < 0) window = 0;
            float centre = (maximum + minimum) / 2;
            minimum = centre - window / 2;
            maximum = minimum + window - 1;
        }
    }

    template <typename R>
    static void setLevel(R& maximum, R& minimum, float level) {
        if constexpr (std::is_integral_v<R>) {
            int64_t w = int64_t(maximum) - minimum + 1;
            int64_t down = w - 1 >= 0 ? (w - 1) / 2 : -((-(w - 1) + 1) / 2);
            minimum = pixel_detail::truncToInt(double(pixel_detail::truncToInt(level)) - double(down));
            maximum = pixel_detail::truncToInt(double(minimum) + double(w) - 1);
        } else {
            float w = std::trunc(maximum - minimum + 1);
            minimum = std::trunc(level) - std::floor((w - 1) / 2);
            maximum = minimum + w - 1;
        }
    }

    // Caches the float forms of the ranges and the clamped 8-bit output bounds.
    void prepare() {
        fSourceMin_ = float(sourceMin_);
        fDestinationMin_ = float(destinationMin_);
        fDestinationMax_ = float(destinationMax_);
        if constexpr (kIntegerDestination) {
            outLow_ = toOut(destinationMin_);
            outHigh_ = toOut(destinationMax_);
        }
    }

    // Never wraps: a value outside the sample type's range is clamped to it.
    static D toOut(int32_t v) {
        if constexpr (kIntegerDestination)
            return D(std::clamp<int32_t>(v, 0, std::numeric_limits<D>::max()));
        else
            return D(v);
    }

    DestinationRange destinationMax_ = kIntegerDestination ? DestinationRange(255)
                                                           : DestinationRange(3.4028235e38f);
    DestinationRange destinationMin_ = 0;
    SourceRange sourceMax_ = 255;
    SourceRange sourceMin_ = 0;
    float scale_ = 1.0f;
    ImageBufferInfo destinationInfo_;
    ImageBufferInfo sourceInfo_;

    float fSourceMin_ = 0, fDestinationMin_ = 0, fDestinationMax_ = 255;
    D outLow_ = 0, outHigh_ = 0;
};

}  // namespace Vantor
