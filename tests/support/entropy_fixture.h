// Real files for the block-database and entropy tests, written by the
// project's own code-block and block writers, with the indices they hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "encoder/block_writer.h"

namespace orvex_test {

struct EntropyFixtureOptions {
    int32_t width = 100;
    int32_t height = 80;
    int32_t levels = 2;
    int32_t bands = 2;
    int32_t blockSize = 16;      // blocks tile each subband from (0, 0)
    int32_t codeBlockSize = 8;
    unsigned seed = 1;
    std::vector<int32_t> emptySubbands;  // subbands written with no blocks
};

struct EntropyFixture {
    Vantor::FileContent content;
    // indices[s][k][b]: the block's indices row by row over its support, or
    // empty when band b of the block is stored without data (offset 0).
    std::vector<std::vector<std::vector<std::vector<int32_t>>>> indices;
    std::vector<uint8_t> bytes;  // the file as written

    // Writes the file into `dir` and returns its path.
    std::string writeTo(const std::string& dir, const std::string& name = "fixture.orx") const;
};

// Random sparse indices with every escape, some all-zero code blocks, and
// band 1 and up of every fifth block stored without data. Each band of each
// block gets its own Huffman table built from its statistics.
EntropyFixture makeEntropyFixture(const EntropyFixtureOptions& options);

// Big-endian 32-bit value at `offset` of `bytes`.
uint32_t be32At(const std::vector<uint8_t>& bytes, size_t offset);

}  // namespace orvex_test
