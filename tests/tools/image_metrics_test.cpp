// MSE and PSNR per channel and overall.
#include "tools/image_metrics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "buffer/exception.h"
#include "tests/tools/image_fixtures.h"

namespace {

using namespace orvex::io;

TEST(ImageMetrics, KnownDifferencesPerChannelAndOverall) {
    RasterImage a = orvex_test::patternImage(10, 4, 3);
    RasterImage b = a;
    // Channel 0 off by 2 everywhere, channel 1 identical, channel 2 off by 10
    // on one pixel of forty.
    for (size_t i = 0; i < b.pixels.size(); i += 3) b.pixels[i] = uint8_t(a.pixels[i] < 128 ? a.pixels[i] + 2 : a.pixels[i] - 2);
    b.pixels[2] = uint8_t(a.pixels[2] < 128 ? a.pixels[2] + 10 : a.pixels[2] - 10);
    ImageDifference d = compareImages(a, b);
    ASSERT_EQ(d.channelMse.size(), 3u);
    EXPECT_DOUBLE_EQ(d.channelMse[0], 4.0);
    EXPECT_DOUBLE_EQ(d.channelMse[1], 0.0);
    EXPECT_DOUBLE_EQ(d.channelMse[2], 100.0 / 40.0);
    EXPECT_DOUBLE_EQ(d.mse, (4.0 + 0.0 + 2.5) / 3.0);
    EXPECT_DOUBLE_EQ(d.channelPsnr[0], 10.0 * std::log10(255.0 * 255.0 / 4.0));
    EXPECT_TRUE(std::isinf(d.channelPsnr[1]));
    EXPECT_EQ(d.maxAbsDifference, 10);
    EXPECT_TRUE(std::isinf(compareImages(a, a).psnr));
}

TEST(ImageMetrics, HonoursStridesAndRefusesOtherGeometry) {
    // The same 2 x 2 grey image in a padded and a packed buffer.
    const uint8_t padded[] = {1, 2, 99, 99, 3, 4, 99, 99};
    const uint8_t packed[] = {1, 2, 3, 6};
    ImageDifference d = compareImages(padded, 4, packed, 2, 2, 2, 1);
    EXPECT_DOUBLE_EQ(d.mse, 1.0);
    EXPECT_THROW(compareImages(orvex_test::patternImage(3, 2, 1), orvex_test::patternImage(2, 3, 1)), Vantor::Exception);
    EXPECT_THROW(compareImages(orvex_test::patternImage(3, 2, 1), orvex_test::patternImage(3, 2, 3)), Vantor::Exception);
}

}  // namespace
