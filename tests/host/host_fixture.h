// Fixtures for the plug-in's tests: Orvex files written by the project's encoder,
// stand-in devices, and the reference picture a draw must paint (the decode of the
// chosen view, stretched by nearest sampling).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_library.h"

namespace host_test {

// Interleaved 8-bit pixels, top row first: 1 (grey) or 3 (RGB) channels.
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<uint8_t> pixels;
    const uint8_t* at(int x, int y) const {
        return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * size_t(channels);
    }
};

// A smooth test picture with some edges, so that views and levels differ visibly.
Picture testPattern(int width, int height, int channels);

struct FixtureGeo {
    double ulX, ulY, resX, resY;
};

// Encodes the picture into path with the given number of levels (and georeference).
void writeOrvex(const std::filesystem::path& path, const Picture& picture, int levels,
                std::optional<FixtureGeo> geo = std::nullopt);

// The rectangle of the whole image as the host hands it to Draw: the larger y is
// its top.
inline ImageRect wholeImage(int width, int height) {
    return ImageRect{0.0, double(height), double(width), 0.0};
}

// What a draw of imageRect onto a w x h device rectangle must show: the plug-in's
// decode of the view the navigator chooses for the world rectangle and output size,
// stretched onto w x h by nearest sampling (tvcore::nearestStretchSource).
// RGB, w x h. `scale`, when given, receives the chosen level.
Picture expectedPaint(const std::filesystem::path& path, const ImageRect& imageRect, int w, int h,
                      int* scale = nullptr);

// The decode itself, before stretching: the view's pixels, as RGB.
Picture decodedView(const std::filesystem::path& path, const ImageRect& imageRect, int w, int h);

// The w x h area at (x, y) of a device's frame buffer, as RGB.
Picture framebufferArea(HDC hdc, int x, int y, int w, int h);

// Number of pixels whose channels differ, and a description of the first.
struct Difference {
    int64_t count = 0;
    std::string first;
};
Difference compare(const Picture& expected, const Picture& actual);

}  // namespace host_test
