// OrvexDecoder: turns one request (a scale and a region of the image at that
// scale) into pixels of an image buffer, strip by strip, reusing between
// strips the coefficients that consecutive strips share.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "buffer/geometry.h"
#include "buffer/image_buffer_info.h"
#include "decoder/array2d.h"
#include "decoder/image_decoder.h"
#include "decoder/loader.h"
#include "file/orvex_file.h"

namespace Vantor {

class Subband;
class WindowedStream;

// Width and height of an image of width x height pixels at a scale: halved
// (rounding up) per step above 0, doubled per step below. Throws
// Vantor::Exception naming `path` when a magnified size does not fit 32 bits.
Dimension imageSizeAtScale(int32_t width, int32_t height, int32_t scale, const std::string& path);

class OrvexDecoder : public ImageDecoder {
public:
    // Sees each strip's synthesised planes just before they go to the buffer:
    // `height` rows of `width` samples per band, row y of band b starting at
    // rows + y * rowFloats + info.bandMap(b); `area` is where the strip lies
    // in the image at the decode's scale.
    using StripObserver =
        std::function<void(const float* rows, int32_t width, int32_t height, int32_t rowFloats,
                           const ImageBufferInfo& info, const Rectangle& area)>;

    // Opens the decoder's own stream on the file and sets up the description
    // of the planes it produces. Throws "bad cast in metadata" when
    // "IMAGE::BITS_PER_SAMPLE" has a type other than an integer.
    explicit OrvexDecoder(const OrvexFile& file);
    ~OrvexDecoder() override;

    bool isReady() const override { return true; }
    void prepare() override {}
    void decode(ImageBuffer& buffer) override;
    void end() override;

    const OrvexFile& file() const { return file_; }
    // Float planes, one per band: YIQ for RGB images, YIQK for CMYK, the
    // image's own colour space otherwise.
    const ImageBufferInfo& outputDescription() const { return output_; }
    // The region of the last decode cut to the image at its scale.
    const Rectangle& clippedRegion() const { return clipped_; }
    // The work of the last finished (or failed) request.
    const LoadStatistics& statistics() const { return statistics_; }
    void setStripObserver(StripObserver observer) { observer_ = std::move(observer); }

private:
    void decodeStrip(const Rectangle& area, const Rectangle& nextArea, ImageBuffer& buffer,
                     const Point& position);
    void writeRoot(ImageBuffer& buffer, const Rectangle& area, const Point& position);
    // Drops trees and cached resume points, keeping the statistics.
    void releaseRequest();

    OrvexFile file_;
    // The stream every load reads through, over the decoder's own open file.
    std::unique_ptr<WindowedStream> stream_;
    // The sample blocks of this decoder's trees are recycled here from strip
    // to strip; declared before the trees so that it outlives them.
    BlockPool pool_;
    CodeBlockCache cache_;
    std::unique_ptr<Subband> current_;
    std::unique_ptr<Subband> next_;
    std::unique_ptr<Subband> overlap_;
    ImageBufferInfo output_;
    Rectangle clipped_;
    float done_ = 0.0f;
    float share_ = 0.0f;
    // The root's planes, line-interleaved so that band offsets stay small.
    std::vector<float> packed_;
    LoadStatistics statistics_;
    StripObserver observer_;
};

}  // namespace Vantor
