// Writing subband headers, block records and band headers, and assembling a
// whole file from coded blocks.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "decoder/huffman_decoder.h"
#include "decoder/region.h"
#include "file/header_reader.h"

namespace Vantor {

// Bytes of a subband header with its block records, and of a band header.
constexpr int64_t subbandHeaderSize(int64_t blocks, int64_t bands) {
    return 8 + blocks * (bands + 4) * 4;
}
constexpr int64_t bandHeaderSize(int64_t huffmanValues, int64_t codeBlocks) {
    return 30 + huffmanValues + 4 * codeBlocks;
}

// 0xFF 0xAC, the dither offsets and the block count.
void writeSubbandHeader(std::ostream& out, uint8_t ditherX, uint8_t ditherY, uint32_t numBlocks);
// The band header offsets (0 for a band without data), then x0, y0, x1, y1.
void writeBlockRecord(std::ostream& out, const std::vector<uint32_t>& bandHeaderOffsets,
                      const Region& support);
// 0xFF 0xAA, the Huffman counts and values, bin width, code-block size and
// the code-block offsets row by row.
void writeBandHeader(std::ostream& out, const HuffmanDescriptor& table, float binWidth,
                     int32_t codeBlockWidth, int32_t codeBlockHeight,
                     const std::vector<uint32_t>& codeBlockOffsets);

// What a file holds, ready to be laid out.
struct BandContent {
    bool present = false;  // false: stored as record offset 0 (no data, no dither)
    HuffmanDescriptor table;
    float binWidth = 0.0f;
    int32_t codeBlockWidth = 0;
    int32_t codeBlockHeight = 0;
    // One stream per code block, row by row, each beginning 0xFF 0xA3 (as
    // emitCodeBlock writes them).
    std::vector<std::vector<uint8_t>> codeBlocks;
};

struct BlockContent {
    Region support;  // subband coordinates; blocks of a subband must form a tensor grid
    std::vector<BandContent> bands;  // one per band of the image
};

struct SubbandContent {
    uint8_t ditherX = 0;
    uint8_t ditherY = 0;
    std::vector<BlockContent> blocks;
};

struct FileContent {
    HeaderFacts header;
    std::vector<SubbandContent> subbands;  // 3 * levels + 1, in the file's numbering
    // The metadata block as stored (0xFF 0xD1 ... 0xFF 0xD2), or empty for none.
    std::vector<uint8_t> metadata;
};

// Writes the whole file: header, subband table, metadata pointer, subband
// headers with their records, each band header followed by its code-block
// streams, and the metadata block last. The code blocks of a band that hold
// only zeros share one 2-byte stream. Something always follows the last
// stream (the metadata block, or the bytes 0xFF 0xD2 without one), because
// the decoder reads past the end of a stream. Throws
// InvalidArgumentException, before writing anything, when the content is
// inconsistent or the file would exceed 32-bit offsets.
void writeOrvexFile(std::ostream& out, const FileContent& content);

}  // namespace Vantor
