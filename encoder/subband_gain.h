// Energy gain of each subband through the synthesis, relative to the weight the
// decoder divides it by: how much a unit of coded error in a subband costs in
// the image.
#pragma once

#include <cstdint>

namespace Vantor {

// Squared-error gain of subband `number` of a file with `levels` levels for an
// error in its weighted (coded) coefficients: the synthesis energy of a unit
// coefficient divided by the subband's weight squared. Close to 1 for every
// subband, since the weights roughly equalise them.
double weightedSynthesisGain(int32_t number, int32_t levels);

}  // namespace Vantor
