// Level counts: the coarsest level small enough for overviews, every merged level
// long enough for an exact 9/7 synthesis.
#include "encoder/level_plan.h"

#include <algorithm>

#include "buffer/limits.h"

namespace Vantor {

namespace {
constexpr int64_t kMinMergedSize = 5;    // shortest sequence the synthesis is exact for
constexpr int64_t kCoarsestTarget = 128; // longer side of the coarsest level by default
}  // namespace

int64_t sizeAtLevel(int64_t size, int32_t levels) {
    for (int32_t i = 0; i < levels; ++i) size = (size + 1) / 2;
    return size;
}

int32_t maxExactLevels(int64_t width, int64_t height) {
    int32_t levels = 0;
    const int32_t cap = decodeLimits().maxLevels;
    while (levels < cap && std::min(sizeAtLevel(width, levels), sizeAtLevel(height, levels)) >=
                               kMinMergedSize)
        ++levels;
    return levels;
}

int32_t levelsAboveFinest(int32_t number, int32_t levels) {
    if (levels <= 0) return 0;
    return number == 0 ? levels - 1 : levels - 1 - (number - 1) / 3;
}

int32_t defaultLevels(int64_t width, int64_t height) {
    const int32_t most = maxExactLevels(width, height);
    int32_t levels = 0;
    while (levels < most &&
           std::max(sizeAtLevel(width, levels), sizeAtLevel(height, levels)) > kCoarsestTarget)
        ++levels;
    return levels;
}

}  // namespace Vantor
