// OrvexNavigator: the current view of an open file (a scale and a pixel
// rectangle at that scale), chosen from a world rectangle and an output size,
// and the decode of that view into an image buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "buffer/geometry.h"
#include "decoder/callbacks.h"
#include "file/orvex_file.h"

namespace Vantor {

class ImageBuffer;
class OrvexDecoder;

class OrvexNavigator {
public:
    // The smallest scale the navigator chooses: magnification by 2^100.
    static constexpr int32_t kMinScale = -100;

    // Starts at the coarsest level with the whole image in view.
    explicit OrvexNavigator(const OrvexFile& file);
    OrvexNavigator(const OrvexNavigator&) = delete;
    OrvexNavigator& operator=(const OrvexNavigator&) = delete;
    virtual ~OrvexNavigator();

    // Chooses the scale at which the world rectangle (corner 0 upper left,
    // corner 1 lower right) fits the output, and places the view on it.
    // Returns false, leaving the view unchanged, when it does not fit even at
    // the coarsest level. `expand` widens the rectangle by half a pixel.
    bool setView(const RectangleD& world, const Dimension& outputSize, bool expand = false);
    // Zooms about the centre of the view, keeping its size.
    void setScale(int32_t newScale);
    // Moves the view so that its centre lands on pixel (x, y).
    void moveTo(int32_t x, int32_t y);
    // Resizes the view about its centre.
    void setSize(int32_t width, int32_t height);
    // Sets scale and view directly (callers that compute their own view, such
    // as tools splitting a decode into bands). The scale is clamped to the
    // navigator's range; the region is taken as given.
    void setRegion(int32_t scale, const Rectangle& region);

    // Decodes the view into the buffer, whose image rectangle becomes the
    // size of the view. Decoder failures pass out unchanged.
    void decode(ImageBuffer& buffer);

    // World coordinates of the centre of full-resolution pixel (c, r).
    PointD pixelToWorld(const Point& pixel) const;
    // Continuous full-resolution pixel coordinates of a world point (the left
    // edge of column 0 is 0.0).
    PointD worldToPixel(const PointD& world) const;

    void setInterrupt(InterruptFunction f) { interrupt_ = std::move(f); }
    void setProgress(ProgressFunction f) { progress_ = std::move(f); }

    int32_t minScale() const { return minScale_; }
    int32_t scale() const { return scale_; }
    const Rectangle& region() const { return region_; }
    const OrvexFile& file() const { return file_; }
    // The decoder made by the first decode(), or nullptr before it.
    OrvexDecoder* decoder() const { return decoder_.get(); }

private:
    int32_t minScale_ = kMinScale;
    OrvexFile file_;
    int32_t scale_ = 0;
    Rectangle region_;
    std::unique_ptr<OrvexDecoder> decoder_;
    InterruptFunction interrupt_;
    ProgressFunction progress_;
};

}  // namespace Vantor
