// Runs `orvex decode`: the planned view decoded strip by strip into a
// streaming image writer, on one thread or on a pool of threads that decode
// tiles of the view (bands of rows, cut into column stripes only for very
// wide views) in order, each thread with a decoder of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tools/decode_plan.h"

namespace orvex::tool {

struct DecodeReport {
    int32_t width = 0;
    int32_t height = 0;
    int32_t scale = 0;
    int32_t threads = 0;
    int32_t tiles = 0;  // pieces of the view decoded separately (1 on one thread)
};

// How a decode on several threads cuts a view of width x height pixels.
struct TileLayout {
    int32_t threads = 1;
    std::vector<int32_t> stripeStarts;  // column of each stripe's first pixel, then the width
    int32_t bandRows = 0;               // rows of every band but the last
    int32_t bands = 0;
    int32_t slots = 0;                  // bands held in memory at once
    int32_t stripRows = 0;              // decoder strip height within a tile

    int32_t stripes() const { return int32_t(stripeStarts.size()) - 1; }
    int32_t tiles() const { return stripes() * bands; }
};

// The layout for `threads` threads (at least 2) and a strip height option (0:
// the default). `bandsInMemory`: the bands wait in memory for an in-order
// writer, which bounds their height; otherwise each tile writes its own rows.
// `codeBlockRows`: output rows one code block of the finest decoded level
// spans (0: unknown); bands are kept at least a quarter as tall where the view
// allows. Fewer threads when the view has fewer tiles; threads == 1 in the
// result means the single-thread path serves better.
TileLayout layoutTiles(int32_t width, int32_t height, int32_t pixelBytes, int32_t threads,
                       int32_t stripHeight, bool bandsInMemory, int32_t codeBlockRows = 0);

// The default decoder strip height for a view `width` pixels wide.
int32_t defaultStripRows(int32_t width, int32_t pixelBytes);

// Decodes and writes options.output (nothing is left there on failure).
// Raises Vantor::Interrupt when `interrupt` asks to stop.
DecodeReport runDecode(const DecodeOptions& options, const std::function<int()>& interrupt);

}  // namespace orvex::tool
