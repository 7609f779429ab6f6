// ImageDecoder: the request a decoder serves (scale, region, interrupt and
// progress functions) and the operations every decoder offers its owner.
#pragma once

#include <cstdint>
#include <utility>

#include "buffer/geometry.h"
#include "decoder/callbacks.h"

namespace Vantor {

class ImageBuffer;

class ImageDecoder {
public:
    ImageDecoder() = default;
    ImageDecoder(const ImageDecoder&) = delete;
    ImageDecoder& operator=(const ImageDecoder&) = delete;
    virtual ~ImageDecoder() = default;

    // Whether the decoder can serve requests.
    virtual bool isReady() const = 0;
    // Called by the owner after the request is set and before decode().
    virtual void prepare() = 0;
    // Fills the buffer for the current request. The buffer's image rectangle
    // is set and its fill begun by the caller, who ends the fill afterwards.
    virtual void decode(ImageBuffer& buffer) = 0;
    // An operation no decoder of this library implements.
    virtual void decodeUnsupported();
    // Releases what a decode left behind and reports completion.
    virtual void end() = 0;

    // The request, set by the owner before each decode.
    void setInterrupt(InterruptFunction f) { interrupt_ = std::move(f); }
    void setProgress(ProgressFunction f) { progress_ = std::move(f); }
    // 0 is full resolution, each step up halves the image, negative values
    // enlarge by powers of two.
    void setScale(int32_t scale) { scale_ = scale; }
    // Pixels of the image at the scale; it may extend beyond the image.
    void setRegion(const Rectangle& region) { region_ = region; }

    const InterruptFunction& interrupt() const { return interrupt_; }
    const ProgressFunction& progress() const { return progress_; }
    int32_t scale() const { return scale_; }
    const Rectangle& region() const { return region_; }

protected:
    void reportProgress(float fraction) const {
        if (progress_) progress_(fraction);
    }

private:
    InterruptFunction interrupt_;
    ProgressFunction progress_;
    int32_t scale_ = 0;
    Rectangle region_;
};

}  // namespace Vantor
