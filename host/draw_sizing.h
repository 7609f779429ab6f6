// Size rules of a drawing operation: how large to decode for a device rectangle,
// the coarsest level's size, bitmap strides and the in-place palette mapping.
#pragma once

#include <cstdint>
#include <functional>

#include "buffer/geometry.h"

namespace OrvexDraw {

// Samples a decode may hold at most; the output is shrunk by a common factor to
// stay below it.
constexpr double kMaxDecodeSamples = 1e8;

// The factor applied to twice the device size: 1, or (1 / v)^0.5 when
// v = (2w x 2h) x 1e-8 x samplesPerPixel exceeds 1. Computed in floating point, so
// device sizes of any magnitude neither overflow nor wrap.
double decodeFactor(int64_t w, int64_t h, int32_t samplesPerPixel);

// The output size to decode for a w x h device rectangle: the coarsest level when
// the device is smaller than it in both directions (shrunk by a common factor when
// it holds more than kMaxDecodeSamples samples), otherwise the truncated 2w x f by
// 2h x f. GeometryException for a negative size.
Vantor::Dimension outputSize(int64_t w, int64_t h, int32_t samplesPerPixel, int32_t coarsestWidth,
                             int32_t coarsestHeight);

// The image size halved, rounding up, once per level.
Vantor::Dimension coarsestSize(int32_t width, int32_t height, int32_t levels);

// Bytes of one row of a device-independent bitmap: the bits rounded up to 32.
int64_t dibStride(int64_t width, int64_t bitsPerPixel);

// Double to int32, truncating toward zero; values out of range are clamped and a
// NaN gives 0, so no host-supplied number makes the conversion undefined.
int32_t truncateToInt32(double value);

// Replaces rows of 3-byte blue-green-red pixels (stride `rowBytes`) by one
// palette index per pixel at the stride `width` rounded up to 4, in the same
// memory, row by row from the top. Safe in place: every index lands at or before
// the pixel it replaces. `nearest` maps (red, green, blue) to an index; results
// are cached, so it is asked once per distinct colour (at most). Returns the new
// stride.
int32_t mapToPaletteInPlace(uint8_t* bits, int32_t width, int32_t height, int32_t rowBytes,
                            const std::function<uint8_t(uint8_t, uint8_t, uint8_t)>& nearest);

}  // namespace OrvexDraw
