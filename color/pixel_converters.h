// The pixel converters: band copy and the colour-space conversions between RGB,
// grey, YIQ, CMYK, RGBK and YIQK. Each reads and writes bands through the band
// indices captured at init; all per-run work happens in init.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "color/pixel_operator.h"
#include "color/pixel_rows.h"

namespace Vantor {

namespace pixel_detail {

// Inverse of the RGB to YIQ matrix, as single-precision values.
constexpr float kYiqToR[2] = {0.9452160596847534f, 0.6327160596847534f};
constexpr float kYiqToG[2] = {-0.28935185074806213f, -0.6018518805503845f};
constexpr float kYiqToB[2] = {-1.0995370149612427f, 1.7129629850387573f};

// Band indices of a converter with a fixed number of bands on each side. A
// description that lacks the bands the converter reads is refused, so that no band
// map is read past its end.
template <int DstBands, int SrcBands>
struct BandIndices {
    // The arrays keep at least one element because C++ has no zero-length arrays.
    int32_t d[DstBands > 0 ? DstBands : 1] = {};
    int32_t s[SrcBands > 0 ? SrcBands : 1] = {};

    // Must run before the first conversion, since the converters index pixels through d and s
    // without further checks. A description with more bands than needed is accepted, and its extra
    // bands are left alone.
    void capture(const ImageBufferInfo& destination, const ImageBufferInfo& source) {
        if (source.numBands() < SrcBands)
            throw Exception("PixelOperator: source buffer properties mismatch");
        if (destination.numBands() < DstBands)
            throw Exception("PixelOperator: destination buffer properties mismatch");
        for (int b = 0; b < DstBands; ++b) d[b] = destination.bandMap(b);
        for (int b = 0; b < SrcBands; ++b) s[b] = source.bandMap(b);
    }
};

// Float planes into 8-bit samples: the converters with a vector row form.
template <typename D, typename S>
constexpr bool kVectorRows = std::is_same_v<D, uint8_t> && std::is_same_v<S, float>;

// The message comes from the caller, so the exception can name the converter that refused the
// pair.
inline void requireSpaces(const ImageBufferInfo& destination, const ImageBufferInfo& source,
                          int32_t from, int32_t to, const char* message) {
    if (source.colorSpace() != from || destination.colorSpace() != to) throw Exception(message);
}

// A converter with fixed band counts on each side and, where it has one, a fixed
// pair of colour spaces: init runs the common range set-up, the colour-space check
// and the band-index capture, so each converter states only its conversion.
template <typename D, typename S, int DstBands, int SrcBands>
class BandedOperator : public PixelOperator<D, S> {
public:
    // The base set-up comes first and the band indices last, so a wrong colour space is reported
    // before a missing band. An exception leaves the indices uncaptured, and the converter must
    // not be used until an init succeeds.
    void init(const ImageBufferInfo& destination, const ImageBufferInfo& source) override {
        PixelOperator<D, S>::init(destination, source);
        if (spaceMessage_) requireSpaces(destination, source, from_, to_, spaceMessage_);
        i_.capture(destination, source);
    }

protected:
    // Leaves spaceMessage_ null, which makes init skip the colour-space check. The two converters
    // between grey and RGB are built this way and rely on the band counts alone.
    BandedOperator() = default;
    // The pointer is kept, not the text, so `message` has to outlive the converter; the derived
    // classes pass string literals.
    BandedOperator(int32_t from, int32_t to, const char* message)
        : from_(from), to_(to), spaceMessage_(message) {}

    BandIndices<DstBands, SrcBands> i_;

private:
    // Placeholders that init does not look at while spaceMessage_ is null.
    int32_t from_ = -1, to_ = -1;
    const char* spaceMessage_ = nullptr;  // none: the converter takes any colour spaces
};

}  // namespace pixel_detail

// Copies bands one to one through the sample mapping. Serves equal colour spaces and
// the grey view (band 0) of grey, YIQ and YIQK sources.
template <typename D, typename S>
class PixelCopier : public PixelOperator<D, S> {
    using Base = PixelOperator<D, S>;

public:
    void init(const ImageBufferInfo& destination, const ImageBufferInfo& source) override {
        Base::init(destination, source);
        const int32_t from = source.colorSpace(), to = destination.colorSpace();
        // Equal spaces must also agree in band count. The grey case may differ: a three-band YIQ
        // source into a one-band grey destination passes on `grey` alone.
        const bool same = from == to && source.numBands() == destination.numBands();
        const bool grey = to == ColorSpace::Grayscale &&
                          (from == ColorSpace::Grayscale || from == ColorSpace::YIQ ||
                           from == ColorSpace::YIQK);
        if (!same && !grey)
            throw Exception("PixelCopier: incompatible source and destination colorspace");
        // Can fail only in the grey case, because `same` already implies equal counts. It guards
        // the copy of the source map below, which reads as many entries as the destination has
        // bands.
        if (source.numBands() < destination.numBands())
            throw Exception("PixelOperator: source buffer properties mismatch");
        d_.assign(destination.bandMap(), destination.bandMap() + destination.numBands());
        // The length is the destination's band count, so d_ and s_ pair up one to one. For YIQ to
        // one-band grey, s_ holds just the offset of source band 0.
        s_.assign(source.bandMap(), source.bandMap() + destination.numBands());
    }
    // Goes from band to band through both maps, so a source stored in one band order can fill a
    // destination stored in another. Each sample is widened before the range mapping.
    void convert(D* dst, const S* src) const {
        const size_t n = d_.size();
        for (size_t b = 0; b < n; ++b) dst[d_[b]] = this->map(typename Base::Wide(src[s_[b]]));
    }
    // n pixels, srcStep and dstStep samples apart.
    void convertRow(D* dst, ptrdiff_t dstStep, const S* src, ptrdiff_t srcStep, ptrdiff_t n) const {
        // k counts the pixels already done. The vector form takes a single band whose samples lie
        // side by side (srcStep 1) and returns how far it got; the loop below finishes the row, or
        // does all of it when k is still 0.
        ptrdiff_t k = 0;
        if constexpr (pixel_detail::kVectorRows<D, S>)
            if (srcStep == 1 && d_.size() == 1)
                k = pixel_rows::mapPlane(dst, dstStep, d_.data(), 1, src + s_[0], n, this->mapping());
        for (; k < n; ++k) convert(dst + k * dstStep, src + k * srcStep);
    }

private:
    std::vector<int32_t> d_, s_;
};

// The source's colour space is not checked here: whatever lies in its first band is treated as
// grey.
template <typename D, typename S>
class GrayscaleToRGBPixelTransformer : public pixel_detail::BandedOperator<D, S, 3, 1> {
    using Base = pixel_detail::BandedOperator<D, S, 3, 1>;
    using Base::i_;

public:
    void convert(D* dst, const S* src) const {
        // Mapped once and stored three times, so the three outputs are identical.
        const D g = this->map(typename Base::Wide(src[i_.s[0]]));
        dst[i_.d[0]] = g;
        dst[i_.d[1]] = g;
        dst[i_.d[2]] = g;
    }
    void convertRow(D* dst, ptrdiff_t dstStep, const S* src, ptrdiff_t srcStep, ptrdiff_t n) const {
        ptrdiff_t k = 0;
        // The same plane is written to all three destination bands in one pass. The pixels that
        // the vector form leaves over go through convert.
        if constexpr (pixel_detail::kVectorRows<D, S>)
            if (srcStep == 1)
                k = pixel_rows::mapPlane(dst, dstStep, i_.d, 3, src + i_.s[0], n, this->mapping());
        for (; k < n; ++k) convert(dst + k * dstStep, src + k * srcStep);
    }
};

// Weighs the first three source bands with 0.3, 0.6 and 0.1, whatever colour space the source
// declares. The weights sum to 1, so equal bands keep their value apart from rounding.
template <typename D, typename S>
class RGBtoGrayscalePixelTransformer : public pixel_detail::BandedOperator<D, S, 1, 3> {
    using Base = pixel_detail::BandedOperator<D, S, 1, 3>;
    using Base::i_;

public:
    void convert(D* dst, const S* src) const {
        const double g = 0.3 * double(src[i_.s[0]]) + 0.6 * double(src[i_.s[1]]) +
                         0.1 * double(src[i_.s[2]]);
        // For integer sources the weighted sum loses its fraction before the range mapping, not
        // after it: (100, 50, 25) gives 30 + 30 + 2.5 = 62.5, and 62 is mapped. Float sources keep
        // the fraction.
        if constexpr (Base::kIntegerSource)
            dst[i_.d[0]] = this->map(pixel_detail::truncToInt(g));
        else
            dst[i_.d[0]] = this->map(float(g));
    }
};

// The weights of the first output sum to 1 and those of the other two to 0, so a grey pixel gets
// its own value and two values of about zero. Changing a weight here means recomputing kYiqToR,
// kYiqToG and kYiqToB, which invert this matrix.
template <typename D, typename S>
class RGBtoYIQPixelTransformer : public pixel_detail::BandedOperator<D, S, 3, 3> {
    using Base = pixel_detail::BandedOperator<D, S, 3, 3>;
    using Base::i_;

public:
    RGBtoYIQPixelTransformer()
        : Base(ColorSpace::RGB, ColorSpace::YIQ,
               "RGBtoYIQPixelTransformer: invalid colorspace provided") {}
    void convert(D* dst, const S* src) const {
        const float r = float(src[i_.s[0]]), g = float(src[i_.s[1]]), b = float(src[i_.s[2]]);
        dst[i_.d[0]] = this->map(Base::inter(0.3f * r + 0.6f * g + 0.1f * b));
        // This output and the next are signed: (0, 0, 255) gives about -81.6 here and 81.6 below,
        // before the range mapping.
        dst[i_.d[1]] = this->map(Base::inter(0.6f * r - 0.28f * g - 0.32f * b));
        dst[i_.d[2]] = this->map(Base::inter(0.21f * r - 0.53f * g + 0.32f * b));
    }
};

template <typename D, typename S>
class YIQtoRGBPixelTransformer : public pixel_detail::BandedOperator<D, S, 3, 3> {
    using Base = pixel_detail::BandedOperator<D, S, 3, 3>;
    using Base::i_;

public:
    YIQtoRGBPixelTransformer()
        : Base(ColorSpace::YIQ, ColorSpace::RGB,
               "YIQtoRGBPixelTransformer: invalid colorspace provided") {}
    void convert(D* dst, const S* src) const {
        using namespace pixel_detail;
        // Each output needs all three inputs, so they are loaded before the first store. As an
        // example, y = 30, i = 60, q = 21 gives red 30 + 56.7 + 13.3 = 100, with green and blue
        // close to 0.
        const float y = float(src[i_.s[0]]), i = float(src[i_.s[1]]), q = float(src[i_.s[2]]);
        dst[i_.d[0]] = this->map(Base::inter(y + kYiqToR[0] * i + kYiqToR[1] * q));
        dst[i_.d[1]] = this->map(Base::inter(y + kYiqToG[0] * i + kYiqToG[1] * q));
        dst[i_.d[2]] = this->map(Base::inter(y + kYiqToB[0] * i + kYiqToB[1] * q));
    }
    void convertRow(D* dst, ptrdiff_t dstStep, const S* src, ptrdiff_t srcStep, ptrdiff_t n) const {
        using namespace pixel_detail;
        ptrdiff_t k = 0;
        // The vector form needs float planes with adjacent samples and gets one pointer per plane.
        // It is passed the same coefficients and mapping as convert uses, so the two paths work
        // from one matrix; the rest of the row is done pixel by pixel.
        if constexpr (kVectorRows<D, S>)
            if (srcStep == 1)
                k = pixel_rows::yiqToRgb(dst, dstStep, i_.d, src + i_.s[0], src + i_.s[1],
                                         src + i_.s[2], n, this->mapping(), kYiqToR, kYiqToG,
                                         kYiqToB);
        for (; k < n; ++k) convert(dst + k * dstStep, src + k * srcStep);
    }
};

// No range mapping: the destination maximum D enters the formula, the result is
// clamped to the destination range and truncated.
template <typename D, typename S>
class CMYKtoRGBPixelTransformer : public pixel_detail::BandedOperator<D, S, 3, 4> {
    using Base = pixel_detail::BandedOperator<D, S, 3, 4>;
    using Base::i_;

public:
    CMYKtoRGBPixelTransformer()
        : Base(ColorSpace::CMYK, ColorSpace::RGB,
               "CMYKtoRGBPixelTransformer: invalid colorspace provided") {}
    void convert(D* dst, const S* src) const {
        // Ink amounts are subtracted from the destination maximum as they stand, so the source
        // samples have to be on the destination's scale.
        const float top = float(this->destinationMax_);
        const S k = src[i_.s[3]];
        const float f = 1.0f - float(k) / top;
        // Each colour is the mean of two estimates: a scales the ink by the share that black
        // leaves free and adds black, b subtracts the average of ink and black. With top = 255, x
        // = 100 and k = 51, f is 0.8, a = 255 - 131 = 124, b = 255 - 75 = 180 and the result is
        // 152.
        for (int c = 0; c < 3; ++c) {
            const S x = src[i_.s[c]];
            float out;
            if constexpr (Base::kIntegerSource) {
                const int32_t a = pixel_detail::truncToInt(top - (float(x) * f + float(k)));
                const int32_t b = pixel_detail::truncToInt(top) - (int32_t(x) + int32_t(k)) / 2;
                // Added in 64 bits so that two large int32_t values cannot overflow, then halved
                // as a float, which leaves the last rounding to narrow.
                out = float(int64_t(a) + b) / 2.0f;
            } else {
                const float a = top - (x * f + k);
                const float b = top - (x + k) / 2.0f;
                out = (a + b) / 2.0f;
            }
            dst[i_.d[c]] = this->narrow(out);
        }
    }
};

// Unlike the conversion to RGB, this one takes a single estimate, top - (ink + k) / 2, and sends
// it through the range mapping. With top = 255, (100, 40, 60, 20) gives 195, 225, 215 and a fourth
// band of 40.
template <typename D, typename S>
class CMYKtoRGBKPixelTransformer : public pixel_detail::BandedOperator<D, S, 4, 4> {
    using Base = pixel_detail::BandedOperator<D, S, 4, 4>;
    using Base::i_;

public:
    CMYKtoRGBKPixelTransformer()
        : Base(ColorSpace::CMYK, ColorSpace::RGBK,
               "CMYKtoRGBPixelTransformer: invalid colorspace provided") {}
    void convert(D* dst, const S* src) const {
        const S c = src[i_.s[0]], m = src[i_.s[1]], y = src[i_.s[2]], k = src[i_.s[3]];
        if constexpr (Base::kIntegerSource) {
            const int32_t top = this->destinationMax_;
            dst[i_.d[0]] = this->map(top - (int32_t(c) + k) / 2);
            dst[i_.d[1]] = this->map(top - (int32_t(m) + k) / 2);
            dst[i_.d[2]] = this->map(top - (int32_t(y) + k) / 2);
        } else {
            const float top = float(this->destinationMax_);
            dst[i_.d[0]] = this->map(top - (c + k) / 2.0f);
            dst[i_.d[1]] = this->map(top - (m + k) / 2.0f);
            dst[i_.d[2]] = this->map(top - (y + k) / 2.0f);
        }
        // The fourth output is the smallest of the three inks, not the source's black, which has
        // already gone into the other three bands.
        dst[i_.d[3]] = this->map(typename Base::Wide(std::min({c, m, y})));
    }
};

// No range mapping: outputs are clamped to the destination range.
template <typename D, typename S>
class RGBtoCMYKPixelTransformer : public pixel_detail::BandedOperator<D, S, 4, 3> {
    using Base = pixel_detail::BandedOperator<D, S, 4, 3>;
    using Base::i_;

public:
    RGBtoCMYKPixelTransformer()
        : Base(ColorSpace::RGB, ColorSpace::CMYK,
               "RGBtoCMYKPixelTransformer: invalid colorspace provided") {}
    void convert(D* dst, const S* src) const {
        const float top = float(this->destinationMax_);
        const float c = top - float(src[i_.s[0]]);
        const float m = top - float(src[i_.s[1]]);
        const float y = top - float(src[i_.s[2]]);
        // The part common to all three inks moves into black, so at least one of the first three
        // outputs is 0. With top = 255, RGB (200, 150, 100) gives inks 55, 105, 155 and the output
        // 0, 50, 100, 55.
        const float k = std::min({c, m, y});
        dst[i_.d[0]] = this->narrow(c - k);
        dst[i_.d[1]] = this->narrow(m - k);
        dst[i_.d[2]] = this->narrow(y - k);
        dst[i_.d[3]] = this->narrow(k);
    }
};

template <typename D, typename S>
class CMYKtoYIQKPixelTransformer : public pixel_detail::BandedOperator<D, S, 4, 4> {
    using Base = pixel_detail::BandedOperator<D, S, 4, 4>;
    using Base::i_;

public:
    CMYKtoYIQKPixelTransformer()
        : Base(ColorSpace::CMYK, ColorSpace::YIQK,
               "CMYKtoYIQKPixelTransformer: invalid colorspace provided") {}
    void convert(D* dst, const S* src) const {
        const float c = float(src[i_.s[0]]), m = float(src[i_.s[1]]),
                    y = float(src[i_.s[2]]), k = float(src[i_.s[3]]);
        // Equals the RGB to YIQ matrix applied to 255 - (ink + k) / 2 for each ink, hence the
        // halved weights. The scale is a fixed 255, whatever the destination maximum. Black drops
        // out of the next two lines because their matrix rows sum to zero.
        dst[i_.d[0]] = this->map(Base::inter(255.0f - 0.15f * c - 0.3f * m - 0.05f * y - 0.5f * k));
        dst[i_.d[1]] = this->map(Base::inter(-0.3f * c + 0.14f * m + 0.16f * y));
        dst[i_.d[2]] = this->map(Base::inter(-0.105f * c + 0.265f * m - 0.16f * y));
        // Stores the smallest ink instead of black. YIQKtoCMYKPixelTransformer relies on this to
        // recover black, so the two must change together.
        dst[i_.d[3]] = this->map(
            typename Base::Wide(std::min({src[i_.s[0]], src[i_.s[1]], src[i_.s[2]]})));
    }
};

// Undoes the CMYK to YIQK conversion apart from truncation and clamping.
template <typename D, typename S>
class YIQKtoCMYKPixelTransformer : public pixel_detail::BandedOperator<D, S, 4, 4> {
    using Base = pixel_detail::BandedOperator<D, S, 4, 4>;
    using Base::i_;
    using Wide = typename Base::Wide;

public:
    YIQKtoCMYKPixelTransformer()
        : Base(ColorSpace::YIQK, ColorSpace::CMYK,
               "YIQKtoCMYKPixelTransformer: invalid colorspace provided") {}
    void convert(D* dst, const S* src) const {
        using namespace pixel_detail;
        const float y = float(src[i_.s[0]]), i = float(src[i_.s[1]]), q = float(src[i_.s[2]]);
        // After the inverse matrix, 255 minus a colour is (ink + k) / 2 of the forward conversion.
        // Clamping to 0..255 removes small excursions left by rounding before the values are
        // doubled below.
        const Wide c = clamp255(Wide(255) - Base::inter(y + kYiqToR[0] * i + kYiqToR[1] * q));
        const Wide m = clamp255(Wide(255) - Base::inter(y + kYiqToG[0] * i + kYiqToG[1] * q));
        const Wide ye = clamp255(Wide(255) - Base::inter(y + kYiqToB[0] * i + kYiqToB[1] * q));
        const Wide n = std::min({c, m, ye});
        // Here k is the stored smallest ink, and 2 * n is that ink plus black, so t is black.
        // Limiting k to 0..2n keeps t from going negative or exceeding 2n, and so keeps the three
        // differences below at 0 or more.
        const Wide k = std::min(std::max(Wide(src[i_.s[3]]), Wide(0)), Wide(2 * n));
        const Wide t = Wide(2 * n - k);
        // Worked through for inks (100, 40, 60) with black 20: c, m, ye are 60, 30, 40, n is 30
        // and the stored minimum is 40. Then t = 60 - 40 = 20, and 120 - 20, 60 - 20, 80 - 20
        // restore 100, 40, 60.
        dst[i_.d[0]] = this->map(Wide(2 * c - t));
        dst[i_.d[1]] = this->map(Wide(2 * m - t));
        dst[i_.d[2]] = this->map(Wide(2 * ye - t));
        dst[i_.d[3]] = this->map(t);
    }

private:
    static Wide clamp255(Wide v) {
        // The negated test also sends a NaN from a float source to 0.
        if (!(v > Wide(0))) return Wide(0);
        return v > Wide(255) ? Wide(255) : v;
    }
};

// YIQK to CMYK into a temporary pixel of the source's sample type (so that step only
// clamps), then CMYK to RGB. The source range belongs to the first step, the
// destination range to the second.
template <typename D, typename S>
class YIQKtoRGBPixelTransformer : public PixelOperator<D, S> {
    using Base = PixelOperator<D, S>;

public:
    void init(const ImageBufferInfo& destination, const ImageBufferInfo& source) override {
        Base::init(destination, source);
        pixel_detail::requireSpaces(destination, source, ColorSpace::YIQK, ColorSpace::RGB,
                                    "YIQKtoRGBPixelTransformer: invalid colorspace provided");
        // The middle description is the source's with its colour space changed, so it passes the
        // CMYK checks of both steps while the sample type stays S.
        ImageBufferInfo middle = source;
        middle.setColorSpace(ColorSpace::CMYK);
        toCmyk_.init(middle, source);
        toRgb_.init(destination, middle);
    }
    void convert(D* dst, const S* src) const {
        S cmyk[4];
        toCmyk_.convert(cmyk, src);
        toRgb_.convert(dst, cmyk);
    }
    // convert runs through the two inner converters, which hold their own scales, so both have to
    // be recomputed.
    void recomputeScale() {
        toCmyk_.recomputeScale();
        toRgb_.recomputeScale();
    }
    // Source settings go to the first step and destination settings to the second. The ranges on
    // the CMYK side between them stay as init left them.
    void setSourceWindow(float w) { toCmyk_.setSourceWindow(w); }
    void setSourceLevel(float l) { toCmyk_.setSourceLevel(l); }
    void setDestinationWindow(float w) { toRgb_.setDestinationWindow(w); }
    void setDestinationLevel(float l) { toRgb_.setDestinationLevel(l); }

private:
    YIQKtoCMYKPixelTransformer<S, S> toCmyk_;
    CMYKtoRGBPixelTransformer<D, S> toRgb_;
};

}  // namespace Vantor
