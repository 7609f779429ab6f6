// Region and support ranges: two inclusive ranges {x0, x1} (columns) and
// {y0, y1} (rows) in the coordinates of one subband or image level.
#pragma once

#include <algorithm>
#include <cstdint>

namespace Vantor {

struct Region {
    int32_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;

    constexpr Region() = default;
    constexpr Region(int32_t x0_, int32_t x1_, int32_t y0_, int32_t y1_)
        : x0(x0_), x1(x1_), y0(y0_), y1(y1_) {}

    constexpr int32_t width() const { return x1 - x0 + 1; }
    constexpr int32_t height() const { return y1 - y0 + 1; }
    constexpr bool isEmpty() const { return x1 < x0 || y1 < y0; }
    // Both ranges overlap.
    constexpr bool overlaps(const Region& o) const {
        return x0 <= o.x1 && o.x0 <= x1 && y0 <= o.y1 && o.y0 <= y1;
    }
    // The common part (meaningful when overlaps() holds).
    constexpr Region intersection(const Region& o) const {
        return Region(std::max(x0, o.x0), std::min(x1, o.x1), std::max(y0, o.y0),
                      std::min(y1, o.y1));
    }
    constexpr bool operator==(const Region&) const = default;
};

}  // namespace Vantor
