// Points, rectangles and dimensions: integer pixel forms and double-precision
// forms for continuous pixel and world coordinates.
#pragma once

#include <cstdint>

namespace Vantor {

extern const char* const kInvalidRectangleMessage;
extern const char* const kZPlaneMessage;
extern const char* const kNegativeDimensionMessage;

template <typename T>
struct BasicPoint {
    T x = 0, y = 0, z = 0;
    constexpr BasicPoint() = default;
    constexpr BasicPoint(T x_, T y_, T z_ = 0) : x(x_), y(y_), z(z_) {}
    constexpr BasicPoint operator+(const BasicPoint& o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr BasicPoint operator-(const BasicPoint& o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr BasicPoint& operator+=(const BasicPoint& o) { return *this = *this + o; }
    constexpr BasicPoint& operator-=(const BasicPoint& o) { return *this = *this - o; }
    constexpr bool operator==(const BasicPoint&) const = default;
};

using Point = BasicPoint<int32_t>;
using PointD = BasicPoint<double>;

// Width and height, both non-negative.
class Dimension {
public:
    Dimension() = default;
    Dimension(int32_t width, int32_t height);  // GeometryException when negative
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    bool operator==(const Dimension&) const = default;

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
};

// Integer rectangle with inclusive corners: width = x1 - x0 + 1. The default is
// the canonical empty rectangle x0 = 0, x1 = -1, y0 = 1, y1 = 0.
class Rectangle {
public:
    int32_t x0 = 0, y0 = 1, z0 = 0, x1 = -1, y1 = 0, z1 = 0;

    Rectangle() = default;
    Rectangle(const Point& corner0, const Point& corner1);  // validated
    Rectangle(int32_t x0_, int32_t y0_, int32_t x1_, int32_t y1_)
        : Rectangle(Point(x0_, y0_, 0), Point(x1_, y1_, 0)) {}
    Rectangle(const Rectangle& other);  // validates again
    Rectangle& operator=(const Rectangle& other) = default;

    static Rectangle empty() { return Rectangle(); }

    int32_t width() const { return x1 - x0 + 1; }
    int32_t height() const { return y1 - y0 + 1; }
    int64_t area() const { return int64_t(width()) * int64_t(height()); }
    bool isEmpty() const { return area() <= 0; }
    Dimension dimension() const { return Dimension(width(), height()); }
    Point corner0() const { return Point(x0, y0, z0); }
    Point corner1() const { return Point(x1, y1, z1); }

    // Intersection in place; a negative extent becomes the canonical empty range.
    Rectangle& intersect(const Rectangle& other);
    Rectangle& translate(const Point& by);

    bool operator==(const Rectangle&) const = default;

private:
    void validate() const;
};

// Double-precision rectangle: extent x1 - x0 and y1 - y0 (no "+ 1").
class RectangleD {
public:
    double x0 = 0, y0 = 0, z0 = 0, x1 = 0, y1 = 0, z1 = 0;

    RectangleD() = default;
    RectangleD(const PointD& corner0, const PointD& corner1);  // validated
    // A world rectangle: corner 0 is the upper left with the larger y, so the
    // rule is x1 - x0 >= 0 and y0 - y1 >= 0.
    static RectangleD world(const PointD& upperLeft, const PointD& lowerRight);

    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
    PointD corner0() const { return PointD(x0, y0, z0); }
    PointD corner1() const { return PointD(x1, y1, z1); }
    bool operator==(const RectangleD&) const = default;
};

}  // namespace Vantor
