// Quantising and entropy coding one band of one block: deadzone quantiser with
// an optional rate-distortion choice per coefficient, the format's subtractive
// dither, a Huffman table from the block's own statistics, one stream per code
// block.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "decoder/region.h"
#include "encoder/block_writer.h"
#include "encoder/huffman_builder.h"

namespace Vantor {

struct QuantiserSettings {
    // index = sign x floor(|c| / w + roundingOffset), and 0 below deadzone x w.
    // Measured on photographs: an offset of 0.45 with the rate-distortion choice
    // beats plain rounding (0.5) and floor (0); a dead zone above 1 - offset
    // only loses once the choice below decides the small indices.
    float roundingOffset = 0.45f;
    float deadzone = 0.0f;
    // Per coefficient, choose between q and q - sign(q) (and +-1 against 0, with
    // the zero runs that merges) by distortion + lambda x w^2 x bits; per band of
    // a block, whether storing it at all is worth its bits.
    bool rateDistortion = true;
    float lambda = 0.15f;
};

// Column and row offsets of a subband's dither pattern.
struct DitherOffsets {
    uint8_t a = 0, b = 0;
};

// A coded band of one block, as the file assembler takes it: the Huffman table
// from the block's own statistics, the bin width, and one stream per code block
// (an all-zero code block is the bare 0xFF 0xA3, which the assembler shares).
// A band with nothing to store is not present (record offset 0, no dither).
struct BandCoding {
    BandContent content;
    // Squared error of the reconstruction against the coefficients (plus any
    // joint shift), in the units of the coded plane.
    double squaredError = 0.0;

    bool empty() const { return !content.present; }
    size_t streamBytes() const;
};

// Working memory reused from one call to the next on one thread.
struct BlockScratch {
    std::vector<float> input;    // coefficients plus dither, block-local
    std::vector<int32_t> index;  // quantisation indices, block-local
    std::vector<int32_t> gap;    // zeros up to the next nonzero index, per position
};

// How one band's coding takes part in a joint colour quantisation.
struct JointTerms {
    // Block-local shift added to the coefficients before quantising (the
    // reconstruction aims at coefficient + shift), or null.
    const float* shift = nullptr;
    // Receives, block-local, the reconstruction minus the unshifted coefficient
    // (before dither), or null.
    std::vector<float>* error = nullptr;
};

// Quantises and codes `block` of a plane (planeWidth columns, row by row) at bin
// width w > 0. With dither, the pattern the decoder subtracts is added first.
BandCoding codeBand(const float* plane, int32_t planeWidth, const Region& block, float w,
                    const std::optional<DitherOffsets>& dither, int32_t codeBlockWidth,
                    int32_t codeBlockHeight, const QuantiserSettings& settings,
                    BlockScratch& scratch, const JointTerms& joint = {});

// Dither value the decoder subtracts, in units of the bin width, at subband
// position (x, y).
float ditherAt(const DitherOffsets& d, int32_t x, int32_t y);

}  // namespace Vantor
