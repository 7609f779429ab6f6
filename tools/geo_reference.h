// GeoReference: where an image's pixels lie in world coordinates, as read from
// GeoTIFF tags or a world file and as written back to them.
#pragma once

#include <optional>

namespace orvex::io {

// What the coordinate reference system says its horizontal coordinates count in.
enum class HorizontalUnit { Unknown, Metre, Degree, Foot };

const char* unitName(HorizontalUnit unit);  // "unknown", "metre", "degree", "foot"

// The affine map of a world file. For pixel column c and row r (pixel centres
// at integer c, r; the upper-left pixel is c = r = 0):
//   x = ulX + resX * c + yRotation * r
//   y = ulY + xRotation * c - resY * r
// so resY is positive for the usual north-up image. xRotation and yRotation
// are the second and third lines of a world file, in that order.
struct GeoReference {
    bool valid = false;
    double ulX = 0.0;  // world x of the centre of the upper-left pixel
    double ulY = 0.0;  // world y of the centre of the upper-left pixel
    double resX = 1.0;
    double resY = 1.0;
    double xRotation = 0.0;
    double yRotation = 0.0;
    std::optional<int> epsg;  // code of the projected or geographic CRS, when known
    HorizontalUnit unit = HorizontalUnit::Unknown;

    bool rotated() const { return xRotation != 0.0 || yRotation != 0.0; }
    double worldX(double column, double row) const { return ulX + resX * column + yRotation * row; }
    double worldY(double column, double row) const { return ulY + xRotation * column - resY * row; }
};

inline const char* unitName(HorizontalUnit unit) {
    switch (unit) {
        case HorizontalUnit::Metre: return "metre";
        case HorizontalUnit::Degree: return "degree";
        case HorizontalUnit::Foot: return "foot";
        case HorizontalUnit::Unknown: break;
    }
    return "unknown";
}

}  // namespace orvex::io
