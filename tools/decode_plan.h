// What `orvex decode` will produce: the scale and view chosen from the
// options, the output's pixel description and the georeference of the view.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "buffer/geometry.h"
#include "buffer/image_buffer_info.h"
#include "file/orvex_file.h"
#include "tools/geo_reference.h"

namespace orvex::tool {

struct DecodeOptions {
    std::string input;
    std::string output;
    int32_t scale = 0;
    std::optional<std::array<int32_t, 4>> region;  // X0, Y0, X1, Y1 inclusive
    std::optional<std::array<double, 4>> world;    // MINX, MINY, MAXX, MAXY
    std::optional<std::array<int32_t, 2>> size;    // W, H for --world
    int32_t stripHeight = 0;  // 0: 128 rows, fewer for very wide views (see runDecode)
    int32_t threads = 0;  // 0: one per processor (one for small views)
    int32_t deflateLevel = -1;  // PNG and TIFF compression; -1: the writer's default
    bool quiet = false;
};

struct DecodePlan {
    int32_t scale = 0;
    Vantor::Rectangle view;  // pixels at the scale; may extend beyond the image
    int32_t bands = 0;       // of the output: 1 grey, 3 RGB
    Vantor::ImageBufferInfo pixels;  // 8-bit interleaved description of the output
    orvex::io::GeoReference geo;     // of the view, valid when the file is georeferenced
};

// Parses "A,B,C,D" into four integers or four numbers; "WxH" into two
// positive integers. Throw std::invalid_argument naming the option.
std::array<int32_t, 4> parseIntegers4(const std::string& text, const char* option);
std::array<double, 4> parseNumbers4(const std::string& text, const char* option);
std::array<int32_t, 2> parseSize(const std::string& text, const char* option);

// Chooses scale and view (from --world/--size through the navigator, as the
// host does, or from --scale/--region), the output description and the
// georeference. Throws std::invalid_argument or Vantor::Exception naming the
// problem.
DecodePlan planDecode(const Vantor::OrvexFile& file, const DecodeOptions& options);

// The georeference of `view` at `scale` for a file's pixel grid.
orvex::io::GeoReference viewGeoReference(const Vantor::OrvexFile& file, int32_t scale,
                                         const Vantor::Rectangle& view);

}  // namespace orvex::tool
