// 8-bit RGB PNG files written and read with zlib alone, for the Windows build,
// which has no libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvhost {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // rows top first, 3 bytes per pixel
};

// Writes the image; the file appears complete or not at all (written beside the
// target, then renamed). On failure returns false with a message naming the file.
bool writeRgbPng(const std::string& path, const RgbImage& image, std::string& error);

// Reads a non-interlaced 8-bit RGB or RGBA PNG (alpha dropped). On failure returns
// false with a message naming the file.
bool readRgbPng(const std::string& path, RgbImage& image, std::string& error);

}  // namespace tvhost
