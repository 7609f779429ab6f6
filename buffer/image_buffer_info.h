// Description of a block of pixels: layout, colour space, bands, sample type and band map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vantor {

// Colour-space numbers. They are part of the registry keys ("%d.to.%d") and are
// therefore fixed.
namespace ColorSpace {
constexpr int32_t RGB = 0;
constexpr int32_t CMYK = 2;
constexpr int32_t Grayscale = 3;
constexpr int32_t RGBK = 4;
constexpr int32_t YIQ = 10;
constexpr int32_t YIQK = 11;
constexpr int32_t Elevation = 2000;
constexpr int32_t Multispectral = 3000;
constexpr int32_t UserDefinedFirst = 50001;
constexpr int32_t UserDefinedLast = 99998;
}  // namespace ColorSpace

namespace SampleType {
constexpr int32_t Uint8 = 0;
constexpr int32_t Uint16 = 1;
constexpr int32_t Int32 = 2;
constexpr int32_t Float32 = 10;
constexpr int32_t Float64 = 11;
}  // namespace SampleType

// BIP keeps the samples of a pixel together; any other layout steps one sample per
// pixel and reaches the bands through the band map (BSQ: planar float output).
namespace Layout {
constexpr int32_t BIP = 0;
constexpr int32_t BSQ = 2;
}  // namespace Layout

// Canonical band count of a colour space (0 for spaces without a fixed count).
int32_t bandCountOf(int32_t colorSpace);
// "RGB", "CMYK", ..., "User Defined" or "Unknown".
const char* colorSpaceName(int32_t colorSpace);
// Bytes of one sample of the given type; 0 for an unknown type.
int32_t bytesPerSampleOf(int32_t sampleType);

class ImageBufferInfo {
public:
    // 8-bit RGB, three samples per pixel, identity band map, row alignment 1.
    ImageBufferInfo();
    // samplesPerPixel = bands, bitsPerSample = 8 x bytes per sample.
    ImageBufferInfo(int32_t layout, int32_t colorSpace, int32_t bands, int32_t sampleType);
    ImageBufferInfo(const ImageBufferInfo&) = default;
    ImageBufferInfo& operator=(const ImageBufferInfo&) = default;
    ImageBufferInfo(ImageBufferInfo&&) = default;
    ImageBufferInfo& operator=(ImageBufferInfo&&) = default;
    virtual ~ImageBufferInfo();

    int32_t layout() const { return layout_; }
    int32_t colorSpace() const { return colorSpace_; }
    int32_t numBands() const { return numBands_; }
    int32_t bitsPerSample() const { return bitsPerSample_; }
    int32_t samplesPerPixel() const { return samplesPerPixel_; }
    int32_t rowAlignment() const { return rowAlignment_; }
    int32_t sampleType() const { return sampleType_; }
    int32_t bytesPerSample() const { return bytesPerSampleOf(sampleType_); }
    // numBands() entries: the sample offset of each band from the pixel's first sample.
    const int32_t* bandMap() const { return bandMap_.data(); }
    int32_t bandMap(int32_t band) const { return bandMap_[size_t(band)]; }
    // Distance in samples from one pixel to the next within a row.
    int32_t pixelStride() const { return layout_ == Layout::BIP ? samplesPerPixel_ : 1; }
    // Largest band-map entry plus one (at least samplesPerPixel): the samples a
    // single pixel must hold so that every band can be reached.
    int32_t samplesSpanned() const;

    // Sets the colour space with its canonical band count; resets the band map.
    void setColorSpace(int32_t colorSpace);
    // Sets the colour space with an explicit band count; resets the band map.
    void setColorSpace(int32_t colorSpace, int32_t bands);
    // Copies numBands() entries from map, or restores the identity when map is null.
    void setBandMap(const int32_t* map);
    void setSamplesPerPixel(int32_t n) { samplesPerPixel_ = n; }
    void setLayout(int32_t layout) { layout_ = layout; }
    void setBitsPerSample(int32_t bits) { bitsPerSample_ = bits; }
    // Throws InvalidArgumentException for an alignment below 1.
    void setRowAlignment(int32_t alignment);
    void setSampleType(int32_t sampleType) { sampleType_ = sampleType; }

    bool operator==(const ImageBufferInfo& other) const;
    bool operator!=(const ImageBufferInfo& other) const { return !(*this == other); }

private:
    int32_t layout_ = Layout::BIP;
    int32_t colorSpace_ = ColorSpace::RGB;
    int32_t numBands_ = 3;
    int32_t bitsPerSample_ = 8;
    int32_t samplesPerPixel_ = 3;
    int32_t rowAlignment_ = 1;
    std::vector<int32_t> bandMap_{0, 1, 2};
    int32_t sampleType_ = SampleType::Uint8;
};

}  // namespace Vantor
