// Colour-space tables and the pixel description.
#include "buffer/image_buffer_info.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "buffer/exception.h"

namespace Vantor {

namespace {
// Refuses a negative count before setBandMap casts it to size_t, where it would become an enormous
// vector size. Returning the count lets callers check and assign in one step.
int32_t checkedBandCount(int32_t bands) {
    if (bands < 0) throw InvalidArgumentException("negative band count " + std::to_string(bands));
    return bands;
}
}  // namespace

// Elevation, multispectral and user-defined spaces fall to 0, so their count has to be given
// explicitly.
int32_t bandCountOf(int32_t colorSpace) {
    switch (colorSpace) {
        case ColorSpace::RGB: return 3;
        case ColorSpace::CMYK: return 4;
        case ColorSpace::Grayscale: return 1;
        case ColorSpace::RGBK: return 4;
        case ColorSpace::YIQ: return 3;
        case ColorSpace::YIQK: return 4;
        default: return 0;
    }
}

const char* colorSpaceName(int32_t colorSpace) {
    switch (colorSpace) {
        case ColorSpace::RGB: return "RGB";
        case ColorSpace::CMYK: return "CMYK";
        case ColorSpace::Grayscale: return "Grayscale";
        case ColorSpace::RGBK: return "RGBK";
        case ColorSpace::YIQ: return "YIQ";
        case ColorSpace::YIQK: return "YIQK";
        case ColorSpace::Elevation: return "Elevation";
        case ColorSpace::Multispectral: return "Multispectral";
        default: break;
    }
    // Both ends of the user-defined range are included.
    if (colorSpace >= ColorSpace::UserDefinedFirst && colorSpace <= ColorSpace::UserDefinedLast)
        return "User Defined";
    return "Unknown";
}

// An unknown type yields 0, which the constructor below turns into 0 bits per sample.
int32_t bytesPerSampleOf(int32_t sampleType) {
    switch (sampleType) {
        case SampleType::Uint8: return 1;
        case SampleType::Uint16: return 2;
        case SampleType::Int32: return 4;
        case SampleType::Float32: return 4;
        case SampleType::Float64: return 8;
        default: return 0;
    }
}

ImageBufferInfo::ImageBufferInfo() = default;

ImageBufferInfo::ImageBufferInfo(int32_t layout, int32_t colorSpace, int32_t bands,
                                 int32_t sampleType)
    : layout_(layout), colorSpace_(colorSpace), sampleType_(sampleType) {
    // numBands_ must be set before setBandMap, which sizes the map from it. Four Uint16 bands give
    // 16 bits per sample and the map 0, 1, 2, 3.
    numBands_ = checkedBandCount(bands);
    samplesPerPixel_ = bands;
    bitsPerSample_ = 8 * bytesPerSampleOf(sampleType);
    setBandMap(nullptr);
}

ImageBufferInfo::~ImageBufferInfo() = default;

// With one sample per pixel and the map 0, 1, 2 the result is 3, since the last band sits at
// offset 2.
int32_t ImageBufferInfo::samplesSpanned() const {
    int32_t span = samplesPerPixel_;
    for (int32_t offset : bandMap_) span = std::max(span, offset + 1);
    return span;
}

// A space without a canonical count ends up with zero bands and an empty band map.
void ImageBufferInfo::setColorSpace(int32_t colorSpace) {
    setColorSpace(colorSpace, bandCountOf(colorSpace));
}

void ImageBufferInfo::setColorSpace(int32_t colorSpace, int32_t bands) {
    // Checked first, so a refused count leaves the description unchanged.
    numBands_ = checkedBandCount(bands);
    colorSpace_ = colorSpace;
    // Grayscale forces the samples per pixel to the band count, even downwards; other spaces only
    // raise it. Going from four samples to RGB keeps 4 with three bands in use, so the extra
    // sample is still stepped over, while going to one-band grayscale gives 1.
    if (colorSpace == ColorSpace::Grayscale || samplesPerPixel_ < numBands_)
        samplesPerPixel_ = numBands_;
    setBandMap(nullptr);
}

// A non-null map must hold at least numBands_ entries, and their values are not checked. The count
// comes from the current numBands_, so set the colour space first; doing it afterwards resets the
// map to the identity.
void ImageBufferInfo::setBandMap(const int32_t* map) {
    bandMap_.resize(size_t(numBands_));
    if (map)
        std::copy(map, map + numBands_, bandMap_.begin());
    else
        std::iota(bandMap_.begin(), bandMap_.end(), 0);
}

void ImageBufferInfo::setRowAlignment(int32_t alignment) {
    // The alignment serves as a divisor when ImageBuffer pads its rows, so zero must never be
    // stored.
    if (alignment < 1)
        throw InvalidArgumentException("row alignment " + std::to_string(alignment) +
                                       " is below 1");
    rowAlignment_ = alignment;
}

// Bits per sample and sample type are compared separately because each has its own setter and they
// can disagree. Band maps must match in length and in every offset.
bool ImageBufferInfo::operator==(const ImageBufferInfo& o) const {
    return layout_ == o.layout_ && colorSpace_ == o.colorSpace_ && numBands_ == o.numBands_ &&
           bitsPerSample_ == o.bitsPerSample_ && samplesPerPixel_ == o.samplesPerPixel_ &&
           rowAlignment_ == o.rowAlignment_ && bandMap_ == o.bandMap_ &&
           sampleType_ == o.sampleType_;
}

}  // namespace Vantor
