// The format's fixed 128 x 128 subtractive dither pattern.
#pragma once

#include "decoder/format_constants.h"

namespace Vantor {

constexpr int kDitherTableSize = format::kDitherSize * format::kDitherSize;

// Row by row: entry r * 128 + c is row r, column c. Values lie in [-0.25, 0.25].
extern const float kDitherTable[kDitherTableSize];

}  // namespace Vantor
