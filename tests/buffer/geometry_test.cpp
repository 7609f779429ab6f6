// Validation and intersection of rectangles and dimensions.
#include "buffer/geometry.h"

#include <gtest/gtest.h>

#include "buffer/exception.h"
#include "tests/support/expect_throws.h"

using namespace Vantor;

using orvex_test::thrownMessage;

// Pins down which rectangles and dimensions may be built, which message each refusal carries, and
// what intersection leaves behind when nothing overlaps. Integer corners are inclusive, so a width
// is x1 - x0 + 1 and a second corner one below the first is a valid empty range. The intersection
// tests build on that by separating an extent of exactly zero from a negative one.
TEST(Rectangle, ValidationOrderAndMessages) {
    EXPECT_EQ(Rectangle(Point(0, 0, 0), Point(-1, 5, 0)).width(), 0);
    EXPECT_EQ(thrownMessage<GeometryException>([] { Rectangle(Point(0, 0, 0), Point(-2, 5, 0)); }),
              kInvalidRectangleMessage);
    EXPECT_EQ(thrownMessage<GeometryException>([] { Rectangle(Point(0, 0, 0), Point(5, 5, 1)); }),
              kZPlaneMessage);
    // Both rules are broken here, and the extent is reported before the differing z planes.
    EXPECT_EQ(thrownMessage<GeometryException>([] { Rectangle(Point(0, 0, 0), Point(-3, 5, 1)); }),
              kInvalidRectangleMessage);
    EXPECT_NO_THROW(RectangleD(PointD(10, 20, 0), PointD(10, 20, 0)));
    EXPECT_EQ(
        thrownMessage<GeometryException>([] { RectangleD(PointD(10, 20, 0), PointD(9.5, 30, 0)); }),
        kInvalidRectangleMessage);
    // World rectangles have y running upwards, so the first corner needs the larger y: 10 to 2
    // passes, 2 to 10 is refused.
    EXPECT_NO_THROW(RectangleD::world(PointD(0, 10, 0), PointD(5, 2, 0)));
    EXPECT_EQ(thrownMessage<GeometryException>(
                  [] { RectangleD::world(PointD(0, 2, 0), PointD(5, 10, 0)); }),
              kInvalidRectangleMessage);
    EXPECT_NO_THROW(Dimension(0, 0));
    EXPECT_EQ(thrownMessage<GeometryException>([] { Dimension(-1, 4); }),
              kNegativeDimensionMessage);
}

TEST(Rectangle, Intersection) {
    Rectangle a(0, 0, 9, 9);
    // The x range becomes 20 to 9, an extent of -10, and is replaced by 0 to -1; y is replaced by
    // 1 to 0.
    a.intersect(Rectangle(20, 20, 29, 29));
    EXPECT_EQ(a.x0, 0);
    EXPECT_EQ(a.x1, -1);
    EXPECT_EQ(a.y0, 1);
    EXPECT_EQ(a.y1, 0);
    EXPECT_EQ(a.area(), 0);

    Rectangle b(0, 0, 9, 9);
    // The x range becomes 10 to 9, an extent of exactly 0, so it is kept as computed.
    b.intersect(Rectangle(10, 0, 19, 9));
    EXPECT_EQ(b.x0, 10);
    EXPECT_EQ(b.x1, 9);
    EXPECT_EQ(b.width(), 0);
    EXPECT_EQ(b.height(), 10);
}

TEST(Rectangle, HeightOnlyEmptyIntersectionAndTranslation) {
    // Only the negative extent is made canonical; the other range stays.
    Rectangle a(0, 0, 9, 9);
    a.intersect(Rectangle(2, 20, 5, 29));
    EXPECT_EQ(a.x0, 2);
    EXPECT_EQ(a.x1, 5);
    EXPECT_EQ(a.y0, 1);
    EXPECT_EQ(a.y1, 0);
    EXPECT_TRUE(a.isEmpty());

    Rectangle r(Point(1, 2, 3), Point(4, 6, 3));
    // Inclusive corners give (4 - 1 + 1) * (6 - 2 + 1) = 20.
    EXPECT_EQ(r.area(), 20);
    EXPECT_EQ(r.dimension(), Dimension(4, 5));
    // The offset applies to both corners, z included, so the size stays 4 by 5.
    r.translate(Point(-1, 10, 2));
    EXPECT_EQ(r, Rectangle(Point(0, 12, 5), Point(3, 16, 5)));
    EXPECT_EQ(Point(1, 2, 3) + Point(1, 1, 1), Point(2, 3, 4));
    EXPECT_EQ(Point(1, 2, 3) - Point(1, 1, 1), Point(0, 1, 2));

    // The default rectangle is the canonical empty one and copies validly.
    Rectangle e;
    Rectangle copy(e);
    EXPECT_EQ(copy.width(), 0);
    EXPECT_EQ(copy.height(), 0);
    EXPECT_EQ(copy.dimension(), Dimension(0, 0));
}
