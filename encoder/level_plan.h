// How many resolution levels an image of a given size gets, and which it allows.
#pragma once

#include <cstdint>

namespace Vantor {

// Size of the low-pass band after `levels` halvings (n <- (n + 1) div 2).
int64_t sizeAtLevel(int64_t size, int32_t levels);

// The most levels whose synthesis is exact: every level below the coarsest
// (levels 0 .. L - 1) is at least 5 samples wide and high. 0 for images thinner
// than 5 pixels.
int32_t maxExactLevels(int64_t width, int64_t height);

// The fewest levels that bring the coarsest level to at most 128 samples on its
// longer side, capped at maxExactLevels.
int32_t defaultLevels(int64_t width, int64_t height);

// How many levels subband `number` of a file with `levels` levels lies above
// the finest: 0 for the finest level's three subbands, levels - 1 for the
// coarsest level's and for the low-pass band (0 when there are no levels).
int32_t levelsAboveFinest(int32_t number, int32_t levels);

}  // namespace Vantor
