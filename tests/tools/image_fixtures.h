// Fixture images for the image I/O tests: synthetic pixel patterns, files
// written with the codec libraries directly (layouts our writers do not
// produce); raw bytes for damaged files come from tests/support/fixture_file.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fixture_file.h"
#include "tools/image_io.h"

namespace orvex_test {

// A deterministic pattern with distinct values per band, edge and row.
uint8_t patternSample(int32_t x, int32_t y, int32_t band);
orvex::io::RasterImage patternImage(int32_t width, int32_t height, int32_t bands);

// Names of the regular files in dir (not recursive), sorted.
std::vector<std::string> listFiles(const std::filesystem::path& dir);

struct TiffLayout {
    uint16_t photometric;  // PHOTOMETRIC_*
    uint16_t samples;      // samples per pixel (colour + extra)
    uint16_t bits;         // 8 or 16
    bool separate;         // planar configuration 2
    bool tiled;            // 16 x 16 tiles instead of strips
    uint16_t compression;  // COMPRESSION_*
};

// Writes a TIFF with libtiff whose sample s of pixel (x, y) is
// patternSample(x, y, s) (scaled by 257 for 16 bits). Palette TIFFs get the
// colour map entry i = (i, 255 - i, i / 2) in 16-bit form.
void writeTiffFixture(const std::filesystem::path& path, int32_t width, int32_t height, const TiffLayout& layout);

// A 1-band 8-bit TIFF with GeoTIFF tags written by libgeotiff: pixel scale
// (sx, sy), one tie point (i, j) -> (x, y), the given raster type and,
// when non-zero, a projected CRS code without a linear-unit key.
void writeGeoTiffFixture(const std::filesystem::path& path, double sx, double sy, double i, double j, double x,
                         double y, bool pixelIsPoint, int projectedEpsg);

// A PNG written with libpng: colorType and bitDepth as libpng names them;
// sample values follow patternSample (scaled to the depth); palette images
// use palette entry i = (i, 255 - i, i / 2) and indices patternSample(x, y, 0)
// masked to the depth; alpha is 255 - x.
void writePngFixture(const std::filesystem::path& path, int32_t width, int32_t height, int colorType, int bitDepth,
                     bool interlaced);

// A baseline JPEG written with libjpeg from patternImage of the given colour
// space (1 grey, 3 RGB, 4 CMYK). CMYK is stored inverted, with the Adobe
// marker libjpeg writes, as Adobe applications store it.
void writeJpegFixture(const std::filesystem::path& path, int32_t width, int32_t height, int components,
                      int quality);

}  // namespace orvex_test
