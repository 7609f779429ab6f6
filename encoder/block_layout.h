// Cutting subbands into blocks and blocks into code blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/region.h"

namespace Vantor {

// Blocks of blockSize x blockSize coefficients tiling a subband of the given size
// from (0, 0), row by row; the last column and row are narrower or lower. They form
// a tensor grid (every block's x0 and y0 among the interval starts), which is what
// the grid-based block index needs to find them. Empty for an empty subband.
std::vector<Region> tileBlocks(int32_t width, int32_t height, int32_t blockSize);
// The same with blocks of blockWidth x blockHeight.
std::vector<Region> tileBlocks(int32_t width, int32_t height, int32_t blockWidth, int32_t blockHeight);

// The code blocks of a block in the decoder's order (row by row), in subband
// coordinates: w x h from (x0, y0), narrower or lower at the right and bottom.
std::vector<Region> codeBlocksOf(const Region& block, int32_t codeBlockWidth,
                                 int32_t codeBlockHeight);

}  // namespace Vantor
