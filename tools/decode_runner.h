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
    std::vector<int32_t> bandStarts;    // row of each band's first pixel, then the height
    int32_t bandRows = 0;               // rows of the tallest band
    int32_t slots = 0;                  // bands held in memory at once
    int32_t stripRows = 0;              // decoder strip height within a tile
    // Whether stripRows is the default, which each tile evens out (see
    // stripRowsOf); a height asked for is kept as given.
    bool evenStrips = false;

    int32_t stripes() const { return int32_t(stripeStarts.size()) - 1; }
    // The strip height of the tiles of `band`: with evenStrips, as many
    // strips as stripRows need, all about the same height, so that no short
    // last strip pays a strip's fixed costs (its trees, its code blocks'
    // resumes, its filter margins) for a few rows.
    int32_t stripRowsOf(int32_t band) const;
    int32_t bands() const { return int32_t(bandStarts.size()) - 1; }
    int32_t tiles() const { return stripes() * bands(); }
};

// The code-block grid of the finest level a request decodes, in output pixels
// of the view (all zero when unknown). A tile decodes every code block it
// needs a coefficient of from the block's first row and across its width, so
// where a tile boundary falls on this grid decides how much both sides of it
// decode twice.
struct CodeBlockGrid {
    int32_t columns = 0, rows = 0;     // size of one code block
    int32_t x = 0, y = 0;              // a column and a row where code blocks begin
    int32_t pixelsPerCoefficient = 0;  // of the finest decoded level
};

// The layout for `threads` threads (at least 2) and a strip height option (0:
// the default). `bandsInMemory`: the bands wait in memory for an in-order
// writer, which bounds their height; otherwise each tile writes its own rows.
// Bands are kept at least a quarter as tall as a code block where the view
// allows, and tile boundaries are moved (by up to an eighth of a code block)
// to where the tiles after them decode least for nothing on `grid`.
// Fewer threads when the view has fewer tiles; threads == 1 in the result
// means the single-thread path serves better.
TileLayout layoutTiles(int32_t width, int32_t height, int32_t pixelBytes, int32_t threads,
                       int32_t stripHeight, bool bandsInMemory, const CodeBlockGrid& grid = {});

// The default decoder strip height for a view `width` pixels wide.
int32_t defaultStripRows(int32_t width, int32_t pixelBytes);

// Decodes and writes options.output (nothing is left there on failure).
// Raises Vantor::Interrupt when `interrupt` asks to stop.
DecodeReport runDecode(const DecodeOptions& options, const std::function<int()>& interrupt);

}  // namespace orvex::tool
