// View arithmetic of the navigator and the decode of its view.
#include "file/orvex_navigator.h"

#include <cmath>
#include <limits>
#include <new>

#include "buffer/exception.h"
#include "buffer/image_buffer.h"
#include "decoder/orvex_decoder.h"

namespace Vantor {

namespace {

// The view arithmetic is 32-bit integer arithmetic. Positions far beyond any
// image (a view zoomed in a hundred times about a distant centre) wrap as
// two's-complement integers instead of overflowing into undefined behaviour.
int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Truncation toward zero of a value known to lie within a few times the
// 32-bit range, wrapped like the integer arithmetic around it.
int32_t truncWrap(double v) { return wrap(static_cast<int64_t>(std::trunc(v))); }

// Truncation toward zero of a corner of a requested view, which must be a
// pixel coordinate the 32-bit rectangles can hold.
int32_t truncCorner(double v) {
    double t = std::trunc(v);
    // The range test is negated so that NaN, for which both comparisons are false, is refused too;
    // converting such a value to int32_t would be undefined.
    if (!(t >= double(std::numeric_limits<int32_t>::min()) &&
          t <= double(std::numeric_limits<int32_t>::max())))
        throw GeometryException(
            "Error setting the view: the requested rectangle lies beyond the range of pixel "
            "coordinates.");
    return static_cast<int32_t>(t);
}

// Corners are inclusive: 0 to 99 is 100 pixels, and hi == lo - 1 is an empty span of 0. Anything
// lower is negative, which callers reject. The full 32-bit range needs the 64-bit result.
int64_t extent(int32_t lo, int32_t hi) { return int64_t(hi) - lo + 1; }

int32_t levelSize(int32_t n, int32_t levels) {
    // Each halving rounds up so that an odd last pixel keeps a place: 5 becomes 3, then 2 after
    // two levels.
    for (int32_t i = 0; i < levels; ++i) n = int32_t((int64_t(n) + 1) / 2);
    return n;
}

}  // namespace

// The first view is the whole image at its coarsest level.
OrvexNavigator::OrvexNavigator(const OrvexFile& file) : file_(file), scale_(file.numLevels()) {
    const int32_t w = levelSize(file.width(), file.numLevels());
    const int32_t h = levelSize(file.height(), file.numLevels());
    region_.x0 = 0;
    region_.y0 = 0;
    region_.z0 = 0;
    region_.x1 = w - 1;
    region_.y1 = h - 1;
    region_.z1 = 0;
}

OrvexNavigator::~OrvexNavigator() = default;

PointD OrvexNavigator::pixelToWorld(const Point& p) const {
    return PointD(file_.resX() * p.x + file_.ulX(), file_.ulY() - file_.resY() * p.y, 0.0);
}

// Measures from the outer edge of the upper-left pixel, while ulX and ulY name its centre. With
// resX 2 and ulX 10, pixel 0 spans 9 to 11 and world x 10 gives 0.5, so truncating the result
// yields the pixel that contains the point.
PointD OrvexNavigator::worldToPixel(const PointD& w) const {
    const double resX = file_.resX();
    const double resY = file_.resY();
    return PointD((w.x - (file_.ulX() - resX / 2)) / resX, ((file_.ulY() + resY / 2) - w.y) / resY,
                  0.0);
}

bool OrvexNavigator::setView(const RectangleD& world, const Dimension& outputSize, bool expand) {
    PointD c0 = world.corner0();
    PointD c1 = world.corner1();
    // World y decreases from corner0 to corner1, so growing the rectangle by half a pixel on each
    // side takes opposite signs for x and y.
    if (expand) {
        c0.x -= file_.resX() / 2;
        c1.x += file_.resX() / 2;
        c0.y += file_.resY() / 2;
        c1.y -= file_.resY() / 2;
    }
    PointD p0 = worldToPixel(c0);
    PointD p1 = worldToPixel(c1);
    if (p1.x - p0.x < 0 || p1.y - p0.y < 0) throw GeometryException(kInvalidRectangleMessage);
    if (p0.z != p1.z) throw GeometryException(kZPlaneMessage);

    const int32_t levels = file_.numLevels();
    const double outW = outputSize.width();
    const double outH = outputSize.height();
    // Counts halvings until the view fits: 1000 x 600 into 300 x 300 goes through 500 x 300 to 250
    // x 150, so s is 2. When even the coarsest level is too large, s ends at levels + 1 and the
    // view is left as it was.
    int32_t s = 0;
    // Any scale beyond the coarsest level means "does not fit"; stopping
    // there also ends the loop for infinite extents.
    while ((std::trunc(p1.x - p0.x) > outW || std::trunc(p1.y - p0.y) > outH) && s <= levels) {
        p0 = PointD(p0.x / 2, p0.y / 2, p0.z / 2);
        p1 = PointD(p1.x / 2, p1.y / 2, p1.z / 2);
        ++s;
    }
    if (s > levels) return false;
    // Magnifies only if no halving was needed and negative scales are allowed. q runs one doubling
    // ahead of p, so p keeps the last size strictly below the output: 100 x 100 into 450 x 450
    // stops at 400 with s at -2, provided minScale_ permits it.
    if (s == 0 && minScale_ < 0) {
        PointD q0(2 * p0.x, 2 * p0.y, 2 * p0.z);
        PointD q1(2 * p1.x, 2 * p1.y, 2 * p1.z);
        while (q1.x - q0.x < outW && q1.y - q0.y < outH && s > minScale_) {
            p0 = q0;
            p1 = q1;
            q0 = PointD(2 * q0.x, 2 * q0.y, 2 * q0.z);
            q1 = PointD(2 * q1.x, 2 * q1.y, 2 * q1.z);
            --s;
        }
    }
    const int32_t x0 = truncCorner(p0.x), y0 = truncCorner(p0.y);
    const int32_t x1 = truncCorner(p1.x), y1 = truncCorner(p1.y);
    const int64_t w = extent(x0, x1), h = extent(y0, y1);
    if (w < 0 || h < 0) throw GeometryException(kInvalidRectangleMessage);

    // The scale has to change first, because setScale() multiplies or halves the centre; moveTo()
    // then places the centre in pixels of the new scale, and setSize() resizes around it.
    setScale(s);
    moveTo(wrap(w / 2 + x0), wrap(h / 2 + y0));
    setSize(int32_t(w), int32_t(h));
    return true;
}

// Keeps the view's size in pixels and rescales only its centre. Going from scale 2 to 1, a view of
// 0 to 99 has its centre moved from 50 to 100 and becomes 50 to 149.
void OrvexNavigator::setScale(int32_t newScale) {
    int64_t d = int64_t(scale_) - newScale;
    if (d == 0) return;
    const int64_t w = extent(region_.x0, region_.x1);
    const int64_t h = extent(region_.y0, region_.y1);
    if (w < 0 || h < 0) throw GeometryException(kNegativeDimensionMessage);
    int32_t cx = wrap(w / 2 + region_.x0);
    int32_t cy = wrap(h / 2 + region_.y0);
    int32_t cz = region_.z0;

    const int32_t levels = file_.numLevels();
    // The step is clamped rather than the target, since the loops below run on d. From scale 2
    // with 5 levels, a request for 9 gives d = -7, cut to -3.
    if (scale_ - d < minScale_)
        d = int64_t(scale_) - minScale_;
    else if (scale_ - d > levels)
        d = int64_t(scale_) - levels;
    // At most one of the two loops runs. Halving drops the odd unit, so zooming out and back in
    // can shift the centre: 51 becomes 25, then 50.
    for (int64_t i = 0; i < -d; ++i) {
        cx /= 2;
        cy /= 2;
        cz /= 2;
    }
    for (int64_t i = 0; i < d; ++i) {
        cx = wrap(int64_t(cx) * 2);
        cy = wrap(int64_t(cy) * 2);
        cz = wrap(int64_t(cz) * 2);
    }
    region_.x0 = truncWrap(cx - 0.5 * double(w));
    region_.y0 = truncWrap(cy - 0.5 * double(h));
    // The far corner is derived from the near one, so rounding the centre cannot change the size.
    region_.x1 = wrap(region_.x0 + w - 1);
    region_.y1 = wrap(region_.y0 + h - 1);
    region_.z0 = region_.z1 = cz;
    scale_ = int32_t(std::max<int64_t>(scale_ - d, minScale_));
}

void OrvexNavigator::moveTo(int32_t x, int32_t y) {
    const int32_t cx = truncWrap(region_.x0 + 0.5 * double(extent(region_.x0, region_.x1)));
    const int32_t cy = truncWrap(region_.y0 + 0.5 * double(extent(region_.y0, region_.y1)));
    // Both corners move by the same 64-bit offset, which preserves the size even when the offset
    // itself exceeds 32 bits.
    const int64_t dx = int64_t(x) - cx;
    const int64_t dy = int64_t(y) - cy;
    region_.x0 = wrap(region_.x0 + dx);
    region_.x1 = wrap(region_.x1 + dx);
    region_.y0 = wrap(region_.y0 + dy);
    region_.y1 = wrap(region_.y1 + dy);
    region_.z0 = region_.z1 = 0;
}

void OrvexNavigator::setSize(int32_t width, int32_t height) {
    if (width < 0 || height < 0) throw GeometryException(kNegativeDimensionMessage);
    const int64_t w = extent(region_.x0, region_.x1);
    const int64_t h = extent(region_.y0, region_.y1);
    // Without this return, setting an unchanged odd size could move the view: 10 to 14 has centre
    // 12, and 12 - 2.5 truncates to 9.
    if (w == width && h == height) return;
    const int32_t cx = wrap(w / 2 + region_.x0);
    const int32_t cy = wrap(h / 2 + region_.y0);
    region_.x0 = truncWrap(cx - 0.5 * width);
    region_.y0 = truncWrap(cy - 0.5 * height);
    region_.x1 = wrap(int64_t(region_.x0) + width - 1);
    region_.y1 = wrap(int64_t(region_.y0) + height - 1);
}

// Stores both values without clamping. The region must already be in pixels of the given scale, as
// nothing is converted here.
void OrvexNavigator::setRegion(int32_t scale, const Rectangle& region) {
    scale_ = scale;
    region_ = region;
}

void OrvexNavigator::decode(ImageBuffer& buffer) try {
    // The decoder is created on first use and kept for later calls, so the current scale, region,
    // interrupt and progress are handed over again each time.
    if (!decoder_) decoder_ = std::make_unique<OrvexDecoder>(file_);
    decoder_->setScale(scale_);
    decoder_->setRegion(region_);
    decoder_->setInterrupt(interrupt_);
    decoder_->setProgress(progress_);
    const int64_t w = extent(region_.x0, region_.x1);
    const int64_t h = extent(region_.y0, region_.y1);
    if (w < 0 || h < 0) throw GeometryException(kNegativeDimensionMessage);
    if (w > std::numeric_limits<int32_t>::max() || h > std::numeric_limits<int32_t>::max())
        throw GeometryException("Error: the view of " + file_.fileSpec().pathString() +
                                " is too large to decode (" + std::to_string(w) + " x " +
                                std::to_string(h) + " pixels).");
    // The buffer's rectangle starts at 0,0 wherever the view lies: a view of 50 to 149 fills
    // columns 0 to 99.
    buffer.setImageRect(Rectangle(0, 0, int32_t(w - 1), int32_t(h - 1)));
    buffer.beginFill();
    decoder_->prepare();
    decoder_->decode(buffer);
    decoder_->end();
    buffer.endFill();
} catch (const std::bad_alloc&) {
    // Exhausted memory is reported like every other decode failure.
    throw OutOfMemoryException();
}

}  // namespace Vantor
