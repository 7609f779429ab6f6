// Huffman decoding of code-block streams into quantisation indices, with
// wanted rectangles and resume points.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "decoder/array2d.h"
#include "decoder/code_block_state.h"
#include "decoder/region.h"

namespace Vantor {

// The tables of one Huffman code as a band header stores them.
struct HuffmanDescriptor {
    std::array<uint8_t, 16> counts{};  // counts[k - 1]: number of codes of length k
    std::vector<uint8_t> values;       // symbols in code order, sum of counts of them
};

// One canonical code word: `length` low bits of `code`, most significant first.
struct CanonicalCode {
    uint16_t code = 0;
    uint8_t length = 0;
};

// The canonical codes of a descriptor, one per value in code order. Throws
// Vantor::Exception when the counts give more than 255 symbols or more codes of
// some length than fit (an over-subscribed code). `path` names the file in
// messages and may be empty.
std::vector<CanonicalCode> canonicalCodes(const HuffmanDescriptor& descriptor,
                                          const std::string& path = std::string());

// Which bit reader decompress uses. Both give identical results, states and
// errors: the table reader is the fast one, the bit-serial reader the plain
// one it is checked against (and the one that handles every tail).
enum class DecodePath {
    automatic,  // the table reader for code blocks large enough to pay for it
    bitSerial,  // one bit at a time throughout
    table,      // the table reader wherever it can go, whatever the size
};

class HuffmanDecoder;

// A decode that decompressPair left part way, to go on with the next pair.
struct PendingDecode;

// One of the two code blocks of HuffmanDecoder::decompressPair: the arguments
// of a decompress call, where the stream is to stand first, and the outcome.
struct PairedDecode {
    const HuffmanDecoder* decoder = nullptr;
    int32_t* out = nullptr;
    Region codeBlock;
    Region wanted;
    const CodeBlockState* resume = nullptr;
    // Stream offset of the code block's 0xFF 0xA3 when there is no resume point.
    int64_t start = 0;
    std::unique_ptr<CodeBlockState> state;  // what decompress returns
    std::exception_ptr error;               // what decompress of the second one threw
    // Set when the decode of the second one is left part way (see decompressPair).
    std::shared_ptr<PendingDecode> pending;
};

class HuffmanDecoder {
public:
    // Entry of the tree arrays for a branch that no code uses.
    static constexpr uint16_t kUnused = 666;
    // Entries from kLeaf on are leaves: kLeaf + symbol.
    static constexpr uint16_t kLeaf = 256;
    static constexpr int kNodes = 256;
    // Bits resolved by one lookup of the table reader.
    static constexpr int kLookupBits = 10;

    // Takes over a band header's tables. Throws Vantor::Exception when they do
    // not form a usable code (too many symbols, over-subscribed, or a tree of
    // more than 256 nodes).
    HuffmanDecoder(std::array<uint8_t, 16> counts, std::vector<uint8_t> values,
                   const std::string& path = std::string());
    // Reads a stand-alone descriptor: 0xFF 0xA6, the 16 counts and the values.
    explicit HuffmanDecoder(std::istream& in);

    // Decoders (about 17 KiB with their tables) are made for every block
    // band a decode reads, on every thread: in pooled memory they reuse the
    // memory of the ones dropped before them, and fresh memory comes in huge
    // pages, where heap pages cost a fault each.
    static void* operator new(size_t bytes) { return allocatePooledBytes(bytes, false); }
    static void operator delete(void* p) noexcept { releasePooledBytes(p); }

    // Decodes the coefficients of `codeBlock` that lie in `wanted` into `out`
    // (wanted.width() * wanted.height() values, row by row, zero-filled by the
    // caller; zero runs leave positions untouched). Without `resume` the stream
    // must stand at the code block's 0xFF 0xA3; with it, decoding continues where
    // that earlier call stopped. Returns the resume point after the last wanted
    // coefficient, or nullptr when the code block holds only zeros.
    std::unique_ptr<CodeBlockState> decompress(std::istream& in, const std::string& path,
                                               int32_t* out, const Region& codeBlock,
                                               const Region& wanted,
                                               const CodeBlockState* resume,
                                               DecodePath mode = DecodePath::automatic) const;

    // Decodes `a` and then `b` exactly as decompress would one after the other
    // (each with the stream first put at its `start` unless it resumes; a seek
    // that fails throws `seekFailure`), sharing one loop between the two
    // where both place whole rows of coefficients: the steps of two independent
    // streams overlap where those of one wait for each other. An error of `a`
    // is thrown and `b` is then not decoded (its output may hold part of it);
    // one of `b` is kept in b.error with a's outcome intact.
    // With `leaveSecond`, one of the two that the shared loop has not finished
    // is left part way in its `pending` (its state and error unset): b, or a
    // when b came to what the loop does not do first (b is then finished,
    // unless it fails: then a is finished first and its error, if any,
    // thrown). Passed as the `a` of the next call a pending decode goes on in
    // that call's loop; finishPending ends it alone. Meanwhile other decodes
    // may use the stream, but `path` and the outputs must stay, and only one
    // decode may be pending per thread.
    static void decompressPair(std::istream& in, const std::string& path, PairedDecode& a,
                               PairedDecode& b, const std::string& seekFailure,
                               bool leaveSecond = false);
    // Ends the decode left in p.pending: p.state is what decompress returns;
    // its errors are thrown.
    static void finishPending(PairedDecode& p);

    // Builds the table that lets decompress count runs of coefficients it
    // does not place several symbols at a time (worth it for decoders that
    // serve regions narrower or lower than their code blocks). Idempotent;
    // results are the same with or without it.
    void prepareSkipping();
    bool preparedForSkipping() const { return skip_ != nullptr; }
    // Builds the table that lets decompress place two short codes with one
    // lookup (worth it for decoders that decode many coefficients).
    // Idempotent; results are the same with or without it.
    void preparePairs();
    bool preparedForPairs() const { return pairs_ != nullptr; }

    const HuffmanDescriptor& descriptor() const { return descriptor_; }
    // The tree: the node reached from `node` by a 0 bit or a 1 bit.
    uint16_t zero(int node) const { return tree_[node][0]; }
    uint16_t one(int node) const { return tree_[node][1]; }

private:
    friend struct HuffmanSteps;

    void buildTree(const std::string& path);
    void buildLookup(const std::vector<CanonicalCode>& codes);

    HuffmanDescriptor descriptor_;
    // tree_[node][bit]: one array access per bit of a code.
    uint16_t tree_[kNodes][2];
    // lookup_[next kLookupBits bits]: the symbol and code length of a code of
    // at most kLookupBits bits, or the tree node reached after kLookupBits
    // bits of a longer code, or 0 where no code begins with those bits.
    uint32_t lookup_[1 << kLookupBits];
    // skip_[next kLookupBits bits]: bits 0-4 the bits taken by the longest
    // sequence of whole codes without raw bits within those bits, bits 16-31
    // how far they move the coefficient count; 0 where none fits.
    PooledArray<uint32_t> skip_;
    // pairs_[next kLookupBits bits]: two codes without raw bits that both end
    // within those bits (lengths, count moves, values), or 0.
    PooledArray<uint64_t> pairs_;
};

}  // namespace Vantor
