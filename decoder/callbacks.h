// The interrupt and progress functions a caller hands to long decodes.
#pragma once

#include <functional>

namespace Vantor {

// Returns nonzero when the work is to stop; the decoder then raises Interrupt.
using InterruptFunction = std::function<int()>;
// Receives the fraction done, 0 to 1.
using ProgressFunction = std::function<void(float)>;

}  // namespace Vantor
