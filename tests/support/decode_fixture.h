// Orvex files for the decoder's tests, written by the project's own block,
// code-block and metadata writers from random quantisation indices, together
// with what an obviously correct decoder makes of them: the dequantised
// coefficients of every subband and their whole-band reference synthesis.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "decoder/reference_synthesis.h"
#include "decoder/region.h"
#include "encoder/metadata_writer.h"

namespace orvex_test {

struct DecodeFixtureOptions {
    int32_t width = 67;
    int32_t height = 45;
    int32_t bands = 1;
    int32_t levels = 2;
    int32_t blockSize = 32;       // blocks tile each subband from (0, 0)
    int32_t codeBlockWidth = 16;
    int32_t codeBlockHeight = 8;
    float binWidth = 1.5f;        // stored bin width of every band header
    bool dither = true;           // false writes "IMAGE::NO_DITHER"
    unsigned seed = 1;
    // Every how many blocks one band (not band 0) is stored without data
    // (record offset 0); 0 for never.
    int32_t absentBandEvery = 5;
    // Extra metadata records (colour scheme, no-data, georeference...).
    Vantor::MetadataWriter metadata;
};

struct DecodeFixture {
    DecodeFixtureOptions options;
    std::string path;
    // indices[n][b]: the whole subband n of band b, row by row.
    std::vector<std::vector<std::vector<int32_t>>> indices;
    // Whether band b of block k of subband n was stored with data.
    std::vector<std::vector<std::vector<bool>>> present;
    std::vector<std::vector<Vantor::Region>> blocks;  // blocks[n]: supports
    std::vector<std::pair<uint8_t, uint8_t>> dither;   // dither offsets of subband n

    // Full size of subband n.
    int32_t subbandWidth(int32_t n) const;
    int32_t subbandHeight(int32_t n) const;
    // The image band b at `scale` as an obviously correct decoder computes it:
    // every subband dequantised whole (dither included) with the bin widths of
    // a tree at that scale, then the whole-band reference synthesis.
    Vantor::ReferenceBand reference(int32_t band, int32_t scale) const;
    // Number of coefficients the file stores in its code blocks (every
    // coefficient of every present band of every block).
    int64_t storedCoefficients() const;
    // Those of them in code blocks that hold a nonzero index: what an entropy
    // decoder produces when it decodes every code block once (a code block of
    // zeros is recognised from its first two bytes).
    int64_t codedCoefficients() const;
};

// Writes the file into `dir` under `name`.
DecodeFixture makeDecodeFixture(const DecodeFixtureOptions& options, const std::string& dir,
                                const std::string& name = "decode.orx");

}  // namespace orvex_test
