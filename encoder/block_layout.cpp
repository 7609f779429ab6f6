// Regular tilings: blocks of a subband and code blocks of a block.
#include "encoder/block_layout.h"

#include <algorithm>

#include "buffer/exception.h"

namespace Vantor {

namespace {
std::vector<Region> tile(const Region& area, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) throw InvalidArgumentException("block and code-block sizes must be positive");
    std::vector<Region> out;
    if (area.isEmpty()) return out;
    for (int64_t y = area.y0; y <= area.y1; y += h)
        for (int64_t x = area.x0; x <= area.x1; x += w)
            out.emplace_back(int32_t(x), int32_t(std::min<int64_t>(x + w - 1, area.x1)), int32_t(y),
                             int32_t(std::min<int64_t>(y + h - 1, area.y1)));
    return out;
}
}  // namespace

std::vector<Region> tileBlocks(int32_t width, int32_t height, int32_t blockSize) {
    return tile(Region(0, width - 1, 0, height - 1), blockSize, blockSize);
}

std::vector<Region> tileBlocks(int32_t width, int32_t height, int32_t blockWidth, int32_t blockHeight) {
    return tile(Region(0, width - 1, 0, height - 1), blockWidth, blockHeight);
}

std::vector<Region> codeBlocksOf(const Region& block, int32_t codeBlockWidth,
                                 int32_t codeBlockHeight) {
    return tile(block, codeBlockWidth, codeBlockHeight);
}

CodeBlockSize defaultCodeBlockSize(int32_t levelsAboveFinest, int32_t blockWidth,
                                   int32_t blockHeight, int32_t subbandWidth) {
    if (levelsAboveFinest <= 0) return {blockWidth, blockHeight};
    if (levelsAboveFinest <= 2) {
        const int32_t columns =
            subbandWidth >= kNarrowNearSubbandWidth ? std::min(blockWidth, kFarCodeBlockColumns) : blockWidth;
        return {columns, std::min(blockHeight, kNearCodeBlockRows)};
    }
    return {std::min(blockWidth, kFarCodeBlockColumns), std::min(blockHeight, kFarCodeBlockRows)};
}

}  // namespace Vantor
