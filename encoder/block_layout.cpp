// Regular tilings: blocks of a subband and code blocks of a block.
#include "encoder/block_layout.h"

#include <algorithm>

#include "buffer/exception.h"

namespace Vantor {

namespace {
// Interval starts along one side of n coefficients: 0, then k * side - offset
// for every k >= 1 with k * side < n.
std::vector<int32_t> intervalStarts(int32_t n, int32_t side, int32_t offset) {
    std::vector<int32_t> starts{0};
    for (int64_t at = side; at < n; at += side) starts.push_back(int32_t(at - offset));
    return starts;
}

// `area` cut into w x h rectangles row by row, every boundary after the first
// `offset` earlier; the last column and row end at the area's edge.
std::vector<Region> tile(const Region& area, int32_t w, int32_t h, int32_t offset) {
    if (w <= 0 || h <= 0) throw InvalidArgumentException("block and code-block sizes must be positive");
    std::vector<Region> out;
    if (area.isEmpty()) return out;
    const std::vector<int32_t> xs = intervalStarts(area.width(), w, offset);
    const std::vector<int32_t> ys = intervalStarts(area.height(), h, offset);
    for (size_t j = 0; j < ys.size(); ++j)
        for (size_t i = 0; i < xs.size(); ++i)
            out.emplace_back(area.x0 + xs[i], i + 1 < xs.size() ? area.x0 + xs[i + 1] - 1 : area.x1,
                             area.y0 + ys[j], j + 1 < ys.size() ? area.y0 + ys[j + 1] - 1 : area.y1);
    return out;
}
}  // namespace

std::vector<Region> tileBlocks(int32_t width, int32_t height, int32_t blockSize) {
    return tileBlocks(width, height, blockSize, blockSize);
}

std::vector<Region> tileBlocks(int32_t width, int32_t height, int32_t blockWidth, int32_t blockHeight,
                               int32_t offset) {
    if (blockWidth > 0 && blockHeight > 0 && (offset < 0 || offset >= std::min(blockWidth, blockHeight)))
        throw InvalidArgumentException("the block grid offset must be smaller than the block side");
    return tile(Region(0, width - 1, 0, height - 1), blockWidth, blockHeight, offset);
}

int32_t blockGridOffset(int32_t imageWidth) {
    return imageWidth >= kRegionImageWidth ? kRegionBlockOffset : 0;
}

std::vector<Region> codeBlocksOf(const Region& block, int32_t codeBlockWidth,
                                 int32_t codeBlockHeight) {
    return tile(block, codeBlockWidth, codeBlockHeight, 0);
}

CodeBlockSize defaultCodeBlockSize(int32_t levelsAboveFinest, int32_t blockWidth,
                                   int32_t blockHeight, int32_t subbandWidth, int32_t imageWidth) {
    if (levelsAboveFinest <= 0) return {blockWidth, blockHeight};
    const bool regions = imageWidth >= kRegionImageWidth;
    if (levelsAboveFinest <= 2) {
        const int32_t columns =
            subbandWidth >= kNarrowNearSubbandWidth ? std::min(blockWidth, kFarCodeBlockColumns) : blockWidth;
        return {columns, std::min(blockHeight, regions ? kRegionNearCodeBlockRows : kNearCodeBlockRows)};
    }
    return {std::min(blockWidth, kFarCodeBlockColumns),
            std::min(blockHeight, regions ? kRegionFarCodeBlockRows : kFarCodeBlockRows)};
}

}  // namespace Vantor
