// The navigator's view arithmetic (scale choice, zoom, moves, resizes, world
// and pixel conversions) and its decode of the view.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "buffer/exception.h"
#include "buffer/image_buffer.h"
#include "decoder/orvex_decoder.h"
#include "file/orvex_navigator.h"
#include "tests/support/decode_fixture.h"
#include "tests/support/decode_harness.h"
#include "tests/support/expect_throws.h"
#include "tests/support/test_paths.h"

namespace {

using namespace Vantor;

// A 1000 x 600 image with 3 levels, georeferenced with 2 m pixels.
class Navigator : public ::testing::Test {
protected:
    void SetUp() override {
        orvex_test::DecodeFixtureOptions o;
        o.width = 1000;
        o.height = 600;
        o.levels = 3;
        o.blockSize = 128;
        o.codeBlockWidth = 64;
        o.codeBlockHeight = 64;
        o.metadata.add<double>("IMAGE::XY_ORIGIN", {500000.0, 4000000.0});
        o.metadata.addValue<double>("IMAGE::X_RESOLUTION", 2.0);
        o.metadata.addValue<double>("IMAGE::Y_RESOLUTION", 2.0);
        o.metadata.add<uint8_t>("IMAGE::NO_DATA_VALUE", {33});
        fixture = orvex_test::makeDecodeFixture(o, orvex_test::scratchDir().string());
        file = std::make_unique<OrvexFile>(FileSpecification(fixture.path));
    }

    // The world rectangle of full-resolution pixels [c0, c1) x [r0, r1).
    RectangleD worldOf(double c0, double r0, double c1, double r1) const {
        const double left = file->ulX() - file->resX() / 2, top = file->ulY() + file->resY() / 2;
        return RectangleD::world(PointD(left + c0 * 2.0, top - r0 * 2.0),
                                 PointD(left + c1 * 2.0, top - r1 * 2.0));
    }

    orvex_test::DecodeFixture fixture;
    std::unique_ptr<OrvexFile> file;
};

TEST_F(Navigator, StartsAtTheCoarsestLevelWithTheWholeImage) {
    const OrvexNavigator nav(*file);
    EXPECT_EQ(nav.scale(), 3);
    EXPECT_EQ(nav.region(), Rectangle(0, 0, 124, 74));
    EXPECT_EQ(nav.minScale(), -100);
}

TEST_F(Navigator, WorldAndPixelCoordinatesFollowTheGeoreference) {
    const OrvexNavigator nav(*file);
    EXPECT_EQ(nav.pixelToWorld(Point(0, 0)), PointD(500000.0, 4000000.0, 0));
    EXPECT_EQ(nav.pixelToWorld(Point(10, 3)), PointD(500020.0, 3999994.0, 0));
    // The centre of pixel (10, 3) lies at continuous coordinates (10.5, 3.5).
    EXPECT_EQ(nav.worldToPixel(PointD(500020.0, 3999994.0)), PointD(10.5, 3.5, 0));
    EXPECT_EQ(nav.worldToPixel(PointD(499999.0, 4000001.0)), PointD(0.0, 0.0, 0));
}

struct ViewCase {
    int32_t outW, outH;
    bool fits;
    int32_t scale;
};

TEST_F(Navigator, ScaleIsTheFinestAtWhichTheRectangleFitsTheOutput) {
    // 400 x 300 pixels from (100, 50).
    const RectangleD world = worldOf(100, 50, 500, 350);
    const ViewCase cases[] = {
        {800, 600, true, 0},   // the doubled extent is not strictly smaller
        {801, 601, true, -1},
        {400, 300, true, 0},
        {399, 300, true, 1},
        {200, 150, true, 1},
        {50, 38, true, 3},
        {49, 37, true, 4 /* beyond the coarsest: refused */},
        {1601, 1201, true, -2},
    };
    for (const ViewCase& c : cases) {
        OrvexNavigator nav(*file);
        const bool ok = nav.setView(world, Dimension(c.outW, c.outH), false);
        if (c.scale > file->numLevels()) {
            EXPECT_FALSE(ok) << c.outW << "x" << c.outH;
            EXPECT_EQ(nav.scale(), 3);
            EXPECT_EQ(nav.region(), Rectangle(0, 0, 124, 74));
            continue;
        }
        ASSERT_TRUE(ok) << c.outW << "x" << c.outH;
        EXPECT_EQ(nav.scale(), c.scale) << c.outW << "x" << c.outH;
        const double f = std::ldexp(1.0, -c.scale);
        const Rectangle want(int32_t(100 * f), int32_t(50 * f), int32_t(500 * f), int32_t(350 * f));
        EXPECT_EQ(nav.region().width(), want.width()) << c.outW << "x" << c.outH;
        EXPECT_EQ(nav.region().height(), want.height()) << c.outW << "x" << c.outH;
        EXPECT_NEAR(nav.region().x0, want.x0, 1) << c.outW << "x" << c.outH;
        EXPECT_NEAR(nav.region().y0, want.y0, 1) << c.outW << "x" << c.outH;
    }
}

TEST_F(Navigator, DeepMagnificationStopsAtTheSmallestScale) {
    OrvexNavigator nav(*file);
    ASSERT_TRUE(nav.setView(worldOf(10, 10, 11, 11), Dimension(4000, 4000), false));
    EXPECT_EQ(nav.scale(), -11);  // 2^11 = 2048 < 4000 <= 4096
    // A rectangle of no extent magnifies to the limit; at the origin the view
    // is still a pixel rectangle, elsewhere its position leaves the 32-bit
    // range, which is refused instead of overflowing.
    OrvexNavigator deep(*file);
    ASSERT_TRUE(deep.setView(worldOf(0, 0, 0, 0), Dimension(5, 5), false));
    EXPECT_EQ(deep.scale(), -100);
    EXPECT_EQ(deep.region(), Rectangle(0, 0, 0, 0));
    EXPECT_THROW(deep.setView(worldOf(10, 10, 10, 10), Dimension(5, 5), false), GeometryException);
    EXPECT_EQ(deep.scale(), -100);
}

TEST_F(Navigator, InvalidWorldRectanglesAndSizesAreRefused) {
    OrvexNavigator nav(*file);
    RectangleD flipped;
    flipped.x0 = 500100.0;
    flipped.x1 = 500000.0;
    flipped.y0 = 4000000.0;
    flipped.y1 = 3999900.0;
    try {
        nav.setView(flipped, Dimension(10, 10), false);
        FAIL();
    } catch (const GeometryException& e) {
        EXPECT_EQ(messageOf(e), kInvalidRectangleMessage);
    }
    try {
        nav.setSize(-1, 4);
        FAIL();
    } catch (const GeometryException& e) {
        EXPECT_EQ(messageOf(e), kNegativeDimensionMessage);
    }
    RectangleD far;
    far.x0 = 1e300;
    far.x1 = 1e300;
    far.y0 = 4000000.0;
    far.y1 = 4000000.0;
    EXPECT_THROW(nav.setView(far, Dimension(10, 10), false), GeometryException);
    EXPECT_EQ(nav.scale(), 3);
}

TEST_F(Navigator, SetScaleZoomsAboutTheCentreKeepingTheSize) {
    OrvexNavigator nav(*file);
    nav.setRegion(3, Rectangle(10, 20, 29, 29));  // 20 x 10, centre (20, 25)
    nav.setScale(1);
    EXPECT_EQ(nav.scale(), 1);
    // The centre doubles twice to (80, 100); the size stays.
    EXPECT_EQ(nav.region(), Rectangle(70, 95, 89, 104));
    nav.setScale(2);
    EXPECT_EQ(nav.region(), Rectangle(30, 45, 49, 54));
    nav.setScale(-300);  // clamped to the smallest scale
    EXPECT_EQ(nav.scale(), -100);
    nav.setScale(50);  // clamped to the coarsest level
    EXPECT_EQ(nav.scale(), 3);
    EXPECT_EQ(nav.region().width(), 20);
}

TEST_F(Navigator, MoveToAndSetSizeKeepTheCentre) {
    OrvexNavigator nav(*file);
    nav.setRegion(0, Rectangle(0, 0, 9, 5));
    nav.moveTo(100, 50);  // centre (5, 3) moves to (100, 50)
    EXPECT_EQ(nav.region(), Rectangle(95, 47, 104, 52));
    nav.setSize(4, 3);  // centre (100, 50)
    EXPECT_EQ(nav.region(), Rectangle(98, 48, 101, 50));
    nav.setSize(4, 3);
    EXPECT_EQ(nav.region(), Rectangle(98, 48, 101, 50));
    // The centre truncates toward zero: -11 + 2.5 gives -8, 1 + 2.5 gives 3.
    nav.setRegion(0, Rectangle(-11, -11, -7, -7));
    nav.moveTo(0, 0);
    EXPECT_EQ(nav.region(), Rectangle(-3, -3, 1, 1));
    nav.setRegion(0, Rectangle(1, 1, 5, 5));
    nav.moveTo(0, 0);
    EXPECT_EQ(nav.region(), Rectangle(-2, -2, 2, 2));
}

TEST_F(Navigator, DecodeFillsTheWholeViewAndEqualsTheDecoderOutput) {
    OrvexNavigator nav(*file);
    nav.setRegion(1, Rectangle(400, 250, 519, 319));  // past the right edge (500 wide)
    ImageBufferInfo info(Layout::BIP, ColorSpace::Grayscale, 1, SampleType::Uint8);
    std::vector<uint8_t> memory(120 * 70, 0);
    ImageBuffer buffer(info, memory.data());
    buffer.setFillPixel(file->noDataPixel());
    buffer.setStripHeight(16);
    std::vector<float> progress;
    nav.setProgress([&](float f) { progress.push_back(f); });
    nav.decode(buffer);
    EXPECT_EQ(buffer.imageRect(), Rectangle(0, 0, 119, 69));
    ASSERT_NE(nav.decoder(), nullptr);
    EXPECT_EQ(progress.back(), 1.0f);

    orvex_test::DecodeRequest r;
    r.scale = 1;
    r.wholeImage = false;
    r.region = Rectangle(400, 250, 519, 319);
    const orvex_test::DecodeResult want = orvex_test::runDecode(*file, r);
    EXPECT_EQ(memory, want.pixels);
    for (int32_t y = 0; y < 70; ++y)
        for (int32_t x = 100; x < 120; ++x) ASSERT_EQ(memory[size_t(y) * 120 + size_t(x)], 33);

    // The same decoder serves the next view.
    OrvexDecoder* first = nav.decoder();
    nav.decode(buffer);
    EXPECT_EQ(nav.decoder(), first);
    EXPECT_EQ(memory, want.pixels);
}

TEST_F(Navigator, ViewWiderThanABufferRowCanHoldIsRefusedByName) {
    // The view may lie anywhere, but the buffer's image rectangle is 32-bit:
    // a view of more than 2^31 - 1 columns is refused before anything is
    // allocated instead of wrapping into a small rectangle.
    OrvexNavigator nav(*file);
    nav.setRegion(0, Rectangle(-2000000000, 0, 2000000000, 0));
    ImageBuffer buffer(ImageBufferInfo(Layout::BIP, ColorSpace::Grayscale, 1, SampleType::Uint8));
    const std::string m = orvex_test::thrownMessage<GeometryException>([&] { nav.decode(buffer); });
    EXPECT_NE(m.find(fixture.path), std::string::npos) << m;
    EXPECT_NE(m.find("4000000001 x 1 pixels"), std::string::npos) << m;
    EXPECT_EQ(buffer.data(), nullptr);
}

}  // namespace
