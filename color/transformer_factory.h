// Factories that make a transformer for a pair of descriptions, one implementation
// class per colour-space conversion.
#pragma once

#include <cstdint>
#include <memory>

#include "color/pixel_converters.h"
#include "color/raster_transformer.h"

namespace Vantor {

// Turns a pair of buffer descriptions into a new transformer, choosing the converter's sample
// types at run time from what the descriptions say. The base class fixes the interface: two
// colour-space getters, from which the registry builds its key, and create, which forwards to
// createTransformer. The template below fills these in from a small Imp struct that carries two
// constants and a Converter alias, so a new conversion needs only one more struct. The factories
// hold no state of their own.
class TransformerFactory {
public:
    virtual ~TransformerFactory() = default;
    // Calls createTransformer with the same arguments.
    virtual std::unique_ptr<ImageTransformer> create(const ImageBufferInfo& destination,
                                                     const ImageBufferInfo& source) {
        // The registry's lookup calls create, so a subclass that overrides it sees a request
        // before createTransformer does.
        return createTransformer(destination, source);
    }
    virtual int32_t destinationColorSpace() const = 0;
    virtual int32_t sourceColorSpace() const = 0;
    virtual std::unique_ptr<ImageTransformer> createTransformer(
        const ImageBufferInfo& destination, const ImageBufferInfo& source) = 0;
};

class ColorSpaceTransformerFactory : public TransformerFactory {};

// Makes a ColorSpaceTransformer over Imp's converter: 8-bit destinations only, from
// 8-bit or float sources; null otherwise. Band counts and colour spaces are checked
// when the converter is initialised.
template <typename Imp>
class SlimColorSpaceTransformerFactory : public ColorSpaceTransformerFactory {
public:
    int32_t destinationColorSpace() const override { return Imp::destination; }
    int32_t sourceColorSpace() const override { return Imp::source; }
    std::unique_ptr<ImageTransformer> createTransformer(const ImageBufferInfo& destination,
                                                        const ImageBufferInfo& source) override {
        if (destination.sampleType() != SampleType::Uint8) return nullptr;
        // Converter takes the destination type first and the source type second, the same order as
        // the function's parameters.
        if (source.sampleType() == SampleType::Uint8)
            return std::make_unique<
                ColorSpaceTransformer<typename Imp::template Converter<uint8_t, uint8_t>>>();
        if (source.sampleType() == SampleType::Float32)
            return std::make_unique<
                ColorSpaceTransformer<typename Imp::template Converter<uint8_t, float>>>();
        // For a key that has a factory, the registry hands this null straight to its caller and
        // does not try the identity factory.
        return nullptr;
    }
};

// The arguments run source then destination, the reverse of Converter<D, S>. Conv is passed as a
// bare template name and gets its sample types only in createTransformer.
#define VANTOR_FACTORY_IMP(Name, From, To, Conv)          \
    struct Name {                                         \
        static constexpr int32_t source = From;           \
        static constexpr int32_t destination = To;        \
        template <typename D, typename S>                 \
        using Converter = Conv<D, S>;                     \
    }

VANTOR_FACTORY_IMP(CMYKtoRGBFactoryImp, ColorSpace::CMYK, ColorSpace::RGB,
                   CMYKtoRGBPixelTransformer);
// RGBK is only a destination among these structs; as a source it is served by the identity
// factory, for RGBK to RGBK.
VANTOR_FACTORY_IMP(CMYKtoRGBKFactoryImp, ColorSpace::CMYK, ColorSpace::RGBK,
                   CMYKtoRGBKPixelTransformer);
VANTOR_FACTORY_IMP(RGBtoCMYKFactoryImp, ColorSpace::RGB, ColorSpace::CMYK,
                   RGBtoCMYKPixelTransformer);
VANTOR_FACTORY_IMP(RGBtoGrayscaleFactoryImp, ColorSpace::RGB, ColorSpace::Grayscale,
                   RGBtoGrayscalePixelTransformer);
VANTOR_FACTORY_IMP(YIQtoRGBFactoryImp, ColorSpace::YIQ, ColorSpace::RGB,
                   YIQtoRGBPixelTransformer);
VANTOR_FACTORY_IMP(RGBtoYIQFactoryImp, ColorSpace::RGB, ColorSpace::YIQ,
                   RGBtoYIQPixelTransformer);
VANTOR_FACTORY_IMP(CMYKtoYIQKFactoryImp, ColorSpace::CMYK, ColorSpace::YIQK,
                   CMYKtoYIQKPixelTransformer);
VANTOR_FACTORY_IMP(YIQKtoCMYKFactoryImp, ColorSpace::YIQK, ColorSpace::CMYK,
                   YIQKtoCMYKPixelTransformer);
VANTOR_FACTORY_IMP(YIQKtoRGBFactoryImp, ColorSpace::YIQK, ColorSpace::RGB,
                   YIQKtoRGBPixelTransformer);
// Conversions are not chained: grey to CMYK, for example, has no struct here, so its lookup gives
// null unless a factory for it is registered.
VANTOR_FACTORY_IMP(GrayscaleToRGBFactoryImp, ColorSpace::Grayscale, ColorSpace::RGB,
                   GrayscaleToRGBPixelTransformer);
// The fallback for equal colour spaces and for the grey view of YIQ and YIQK.
VANTOR_FACTORY_IMP(IdentityImp, -1, -1, PixelCopier);

#undef VANTOR_FACTORY_IMP

}  // namespace Vantor
