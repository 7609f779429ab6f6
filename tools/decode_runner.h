// Runs `orvex decode`: the planned view decoded strip by strip into a
// streaming image writer, on one thread or on several that decode column
// stripes of the view with decoders of their own, strip by strip together.
#pragma once

#include <cstdint>
#include <functional>

#include "tools/decode_plan.h"

namespace orvex::tool {

struct DecodeReport {
    int32_t width = 0;
    int32_t height = 0;
    int32_t scale = 0;
    int32_t threads = 0;
    int32_t bands = 0;   // column stripes decoded side by side (1 on one thread)
};

// Decodes and writes options.output (nothing is left there on failure).
// Raises Vantor::Interrupt when `interrupt` asks to stop.
DecodeReport runDecode(const DecodeOptions& options, const std::function<int()>& interrupt);

}  // namespace orvex::tool
