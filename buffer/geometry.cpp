// Validation and intersection of the geometry value types.
#include "buffer/geometry.h"

#include <algorithm>

#include "buffer/exception.h"

namespace Vantor {

// Used by both the integer and the double rectangle checks, so one text covers either kind.
const char* const kInvalidRectangleMessage =
    "Error constructing rectangle object: points do not specify a valid rectangle.";
const char* const kZPlaneMessage =
    "Error constructing rectangle object: points are not in the same z plane";
const char* const kNegativeDimensionMessage =
    "Error construction a dimension object: Cannot have negative dimensions";

// Zero is accepted, which lets an empty rectangle report its dimension.
Dimension::Dimension(int32_t width, int32_t height) : width_(width), height_(height) {
    if (width < 0 || height < 0) throw GeometryException(kNegativeDimensionMessage);
}

Rectangle::Rectangle(const Point& c0, const Point& c1)
    : x0(c0.x), y0(c0.y), z0(c0.z), x1(c1.x), y1(c1.y), z1(c1.z) {
    validate();
}

// The corner fields are public and may have changed since the source was built, so copying can
// throw. Assignment is defaulted and does not check.
Rectangle::Rectangle(const Rectangle& o)
    : x0(o.x0), y0(o.y0), z0(o.z0), x1(o.x1), y1(o.y1), z1(o.z1) {
    validate();
}

// Corners are inclusive, so an extent of 0 passes: x0 = 0, x1 = -1 is valid, while x1 = -2 gives
// -1 and throws.
void Rectangle::validate() const {
    // Computed in 64 bits so that extreme corners cannot overflow the test.
    if (int64_t(x1) - x0 + 1 < 0 || int64_t(y1) - y0 + 1 < 0)
        throw GeometryException(kInvalidRectangleMessage);
    if (z0 != z1) throw GeometryException(kZPlaneMessage);
}

// Takes the larger start and the smaller end per axis; z is left alone. Ranges 0..9 and 5..14 give
// 5..9. Ranges 0..4 and 10..14 give 10..4, extent -5, which is reset to 0..-1. Adjacent ranges
// 0..4 and 5..9 give 5..4, extent 0, and stay as they are.
Rectangle& Rectangle::intersect(const Rectangle& o) {
    x0 = std::max(x0, o.x0);
    x1 = std::min(x1, o.x1);
    y0 = std::max(y0, o.y0);
    y1 = std::min(y1, o.y1);
    if (int64_t(x1) - x0 + 1 < 0) {
        x0 = 0;
        x1 = -1;
    }
    // Each axis is reset on its own, so the other may keep a real range; the area is still 0.
    if (int64_t(y1) - y0 + 1 < 0) {
        y0 = 1;
        y1 = 0;
    }
    return *this;
}

Rectangle& Rectangle::translate(const Point& by) {
    x0 += by.x;
    x1 += by.x;
    y0 += by.y;
    y1 += by.y;
    z0 += by.z;
    z1 += by.z;
    return *this;
}

RectangleD::RectangleD(const PointD& c0, const PointD& c1)
    : x0(c0.x), y0(c0.y), z0(c0.z), x1(c1.x), y1(c1.y), z1(c1.z) {
    // Written as a negated >= so that a NaN extent is refused too.
    if (!(x1 - x0 >= 0) || !(y1 - y0 >= 0)) throw GeometryException(kInvalidRectangleMessage);
    if (z0 != z1) throw GeometryException(kZPlaneMessage);
}

RectangleD RectangleD::world(const PointD& c0, const PointD& c1) {
    if (!(c1.x - c0.x >= 0) || !(c0.y - c1.y >= 0))
        throw GeometryException(kInvalidRectangleMessage);
    if (c0.z != c1.z) throw GeometryException(kZPlaneMessage);
    // Filled field by field because the validating constructor would reject a descending y.
    // Corners (0, 10) and (5, 2) pass here, and height() then returns -8.
    RectangleD r;
    r.x0 = c0.x;
    r.y0 = c0.y;
    r.z0 = c0.z;
    r.x1 = c1.x;
    r.y1 = c1.y;
    r.z1 = c1.z;
    return r;
}

}  // namespace Vantor
