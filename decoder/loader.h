// Loading of subband coefficients from the file: the code blocks that meet a
// subband's support are entropy decoded, dequantised, dithered and inserted,
// with resume points kept in a cache so that consecutive strips continue a
// code block where the previous strip stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <unordered_map>

#include "decoder/block_database.h"
#include "decoder/callbacks.h"
#include "decoder/code_block_state.h"
#include "decoder/huffman_decoder.h"

namespace Vantor {

class OrvexFile;
class Subband;

// Identifies one code block of one band of a file: the image band, the
// block's index from the block database iterator, the subband number and the
// code block's number within the block. All four together are unique for one
// file, scale and memory model.
struct CodeBlockKey {
    int32_t band = 0;
    int32_t blockIndex = 0;
    int32_t subband = 0;
    int32_t codeBlock = 0;
    bool operator==(const CodeBlockKey&) const = default;
};

struct CodeBlockKeyHash {
    size_t operator()(const CodeBlockKey& k) const noexcept {
        uint64_t h = uint64_t(uint32_t(k.band));
        h = h * 0x9E3779B97F4A7C15ull ^ uint32_t(k.blockIndex);
        h = h * 0x9E3779B97F4A7C15ull ^ uint32_t(k.subband);
        h = h * 0x9E3779B97F4A7C15ull ^ uint32_t(k.codeBlock);
        return size_t(h ^ (h >> 29));
    }
};

// Counts of the work the loader did for one request.
struct LoadStatistics {
    // Coefficients produced by the entropy decoder (wanted or not, zero runs
    // included), summed over every decompress call.
    int64_t coefficientsDecoded = 0;
    int64_t codeBlocksStarted = 0;  // decodes begun at a code block's start
    int64_t codeBlocksResumed = 0;  // decodes continued from a cached state
    // Decodes handed to the Huffman decoder's paired loop, two at a time
    // (counted in those above too).
    int64_t codeBlocksPaired = 0;
};

// Resume points of partly decoded code blocks. Valid for one file, one scale
// and one request whose rows only grow from load to load.
class CodeBlockCache {
public:
    CodeBlockState* find(const CodeBlockKey& key) const;
    // Stores (or replaces) the state of key.
    void store(const CodeBlockKey& key, std::unique_ptr<CodeBlockState> state);
    void erase(const CodeBlockKey& key);
    // Drops every state and decoder and resets the statistics.
    void clear();
    size_t size() const { return entries_.size(); }

    // The Huffman decoder of one band of one block (key.codeBlock is not
    // looked at), built on first use from `counts` and `values` and kept, so
    // that the strips that share a block do not build it again.
    HuffmanDecoder& huffman(const CodeBlockKey& key, const std::array<uint8_t, 16>& counts,
                                  const std::vector<uint8_t>& values, const std::string& path);
    // Forgets the decoder of a block band that no later load needs.
    void dropHuffman(const CodeBlockKey& key);
    size_t huffmanCount() const { return decoders_.size(); }
    // Whether loads to come may read the blocks this one reads (true unless
    // told otherwise). When none will, each block band's decoder goes as soon
    // as its code blocks are read, and the next is built in its memory.
    void setLaterLoads(bool later) { laterLoads_ = later; }
    bool laterLoads() const { return laterLoads_; }

    // Block headers of the models that read them per query.
    BlockHeaderCache& headers() { return headers_; }

    LoadStatistics& statistics() { return statistics_; }
    const LoadStatistics& statistics() const { return statistics_; }

private:
    static CodeBlockKey bandKey(const CodeBlockKey& key) {
        return CodeBlockKey{key.band, key.blockIndex, key.subband, -1};
    }

    std::unordered_map<CodeBlockKey, std::unique_ptr<CodeBlockState>, CodeBlockKeyHash> entries_;
    std::unordered_map<CodeBlockKey, std::unique_ptr<HuffmanDecoder>, CodeBlockKeyHash> decoders_;
    BlockHeaderCache headers_;
    LoadStatistics statistics_;
    bool laterLoads_ = true;
};

// Fills every band of one subband for its support: zeros where no code block
// gives a value, and nothing read for subband numbers the file does not hold.
// `scale` is the decode's scale, `stream` an open binary stream on the file.
// Raises Interrupt when `interrupt` returns nonzero at one of its checks.
void load(Subband& subband, const OrvexFile& file, int32_t scale, std::istream& stream,
          CodeBlockCache& cache, const InterruptFunction& interrupt);

// Tells the stream which file bytes loading the leaves of the tree will read
// (the code blocks that meet their supports), so that a source on a disk can
// fetch them together and ahead, while the decoder works on something else.
// A code block's data is taken to run to the next one's offset, the last of
// a band about the band's average. Reads the block headers it needs through
// the cache, as the loads would. Only a failed allocation is thrown (as
// anywhere else); whatever else goes wrong here goes wrong again in the
// loads, which report it: this only stops.
void advise_tree(Subband& root, const OrvexFile& file, std::istream& stream,
                 CodeBlockCache& cache);

// load() for every leaf of the tree, in ascending subband number.
void load_tree(Subband& root, const OrvexFile& file, int32_t scale, std::istream& stream,
               CodeBlockCache& cache, const InterruptFunction& interrupt);

}  // namespace Vantor
