// Canonical Huffman tree construction and the bit reader that decodes
// code-block streams.
#include "decoder/huffman_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "buffer/exception.h"
#include "decoder/format_constants.h"

namespace Vantor {

namespace {

std::string tableError(const std::string& path, const std::string& what) {
    return "Invalid Huffman table" + (path.empty() ? std::string() : " in " + path) + ": " + what;
}

// The eight bits of every byte, most significant first, so that a fetched
// byte is split once and each bit costs one array access.
struct ByteBits {
    uint8_t bits[256][8];
    constexpr ByteBits() : bits() {
        for (int v = 0; v < 256; ++v)
            for (int i = 0; i < 8; ++i) bits[v][i] = uint8_t((v >> (7 - i)) & 1);
    }
};
constexpr ByteBits kByteBits;

std::string readErrorText(const std::string& path) {
    return "Read error encountered while decompressing " + path + ". Possible file corruption.";
}
std::string eofErrorText(const std::string& path) {
    return "Unexpected EOF encountered while decompressing " + path + ". Possible file corruption.";
}
std::string seekErrorText(const std::string& path) {
    return "Seek error encountered while decompressing " + path + ".";
}

// Reads the bits of one code-block stream. After the last bit of a byte the
// next byte is fetched at once; a 0xFF byte brings the byte after it along,
// which is dropped when a code used the last bit, and for raw bits dropped
// only when it is the 0x00 stuffing (a marker is stepped back over instead).
class BitReader {
public:
    enum Kind { kCode, kRaw };

    BitReader(std::istream& in, const std::string& path)
        : in_(in), sb_(in.rdbuf()), path_(path) {}

    // Reads one byte; throws at the end of the stream or on a read failure.
    uint8_t readByte() {
        auto c = sb_->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in_.setstate(std::ios::eofbit | std::ios::failbit);
            throw Exception(eofErrorText(path_));
        }
        return uint8_t(std::char_traits<char>::to_char_type(c));
    }

    void stepBack2() {
        if (sb_->pubseekoff(-2, std::ios::cur, std::ios::in) == std::streampos(-1)) {
            in_.setstate(std::ios::failbit);
            throw Exception(seekErrorText(path_));
        }
    }

    void setCurrent(uint8_t byte, int bitPosition) {
        current_ = byte;
        bits_ = kByteBits.bits[byte];
        pos_ = bitPosition;
    }

    int bit(Kind kind) {
        // Once a marker has been met the code block's data is over; a further
        // bit would come from the next structure of the file.
        if (ended_) throw Exception(endedErrorText());
        int b = bits_[pos_];
        if (++pos_ == 8) fetch(kind);
        return b;
    }

    uint32_t rawBits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | uint32_t(bit(kRaw));
        return v;
    }

    uint8_t current() const { return current_; }
    int bitPosition() const { return pos_; }
    std::istream& stream() { return in_; }
    const std::string& pathText() const { return path_; }
    // Whether the data has met a marker; kept in resume points so that a
    // resumed decode stops there too.
    bool ended() const { return ended_; }
    void setEnded() { ended_ = true; }
    // Data bytes fetched after the current byte of the start, and the most
    // that one decode may fetch.
    void setFetched(int64_t n) { fetched_ = n; }
    void setBudget(int64_t bytes) { budget_ = bytes; }

private:
    void fetch(Kind kind) {
        if (++fetched_ > budget_) throw Exception(sparseErrorText());
        uint8_t b = readByte();
        if (b == format::kMarker) {
            uint8_t after = readByte();
            if (after != 0) {
                ended_ = true;
                if (kind == kRaw) stepBack2();
            }
        }
        setCurrent(b, 0);
    }

    std::string sparseErrorText() const {
        return "Code-block data in " + path_ +
               " holds far more bits than its coefficients need (empty runs). Possible file "
               "corruption.";
    }

    std::string endedErrorText() const {
        return "Code-block data ends before its last coefficient while decompressing " + path_ +
               ". Possible file corruption.";
    }

    std::istream& in_;
    std::streambuf* sb_;
    const std::string& path_;
    uint8_t current_ = 0;
    const uint8_t* bits_ = kByteBits.bits[0];
    int pos_ = 0;
    bool ended_ = false;
    int64_t fetched_ = 0;
    int64_t budget_ = std::numeric_limits<int64_t>::max();
};


// Lookup entries. Bits 0-7: the symbol of a code with raw bits, or for one
// without them kEntryFast (its symbol is not needed); bits 8-12: the code length (0 when
// no code of at most kLookupBits bits starts with the looked-up bits); bit 13:
// the symbol is a coefficient value without raw bits; bit 14: raw bits follow
// the code; bit 15: the code is longer than kLookupBits bits, and bits 16-23
// hold the tree node reached after kLookupBits bits. For symbols without raw
// bits, bits 16-23 hold how far the coefficient count moves (the run length,
// or 1 for a value) and bits 24-31 the value as a signed byte.
constexpr uint32_t kEntryLengthShift = 8;
constexpr uint32_t kEntryLengthMask = 31;
constexpr uint32_t kEntryWrites = 1u << 13;
constexpr uint32_t kEntryRaw = 1u << 14;
constexpr uint32_t kEntryLong = 1u << 15;
constexpr uint32_t kEntryNodeShift = 16;
constexpr uint32_t kEntryAdvanceShift = 16;
constexpr uint32_t kEntryValueShift = 24;

// Set in the entries of codes without raw bits: one test tells the common
// case (the raw symbols 101 ... 106 never have this bit).
constexpr uint32_t kEntryFast = 1u << 7;
static_assert(format::kSymPositive8 < 128 && format::kSymRun16 < 128);

// Pair entries: the first code without raw bits within the lookup's bits,
// and the second one when it ends within them too (0 where the first is no
// such code). Bits 0-4: their lengths together; bits 5 and 6: whether each
// is a value (tested with a short immediate); 8-15 and 16-23: how far each
// moves the count; 24-31 and 32-39: their values; bits 48-52: the first
// code's length. Without a second code its fields are 0.
constexpr uint64_t kPairLengthMask = 31;
constexpr unsigned kPairLength1Shift = 48;
constexpr unsigned kPairAdvance1Shift = 8, kPairAdvance2Shift = 16;
constexpr unsigned kPairValue1Shift = 24, kPairValue2Shift = 32;
constexpr uint64_t kPairWrites1 = uint64_t(1) << 5, kPairWrites2 = uint64_t(1) << 6;

// The fields of a lookup entry.
constexpr unsigned entryLength(uint32_t e) { return (e >> kEntryLengthShift) & kEntryLengthMask; }
constexpr unsigned entryAdvance(uint32_t e) { return (e >> kEntryAdvanceShift) & 0xFF; }
constexpr int32_t entryValue(uint32_t e) { return int32_t(int8_t(uint8_t(e >> kEntryValueShift))); }

// The symbol's part of a lookup entry (everything but the code length).
constexpr uint32_t symbolEntry(unsigned symbol) {
    if (symbol <= unsigned(format::kMaxDirectRun)) return kEntryFast | (symbol << kEntryAdvanceShift);
    if (symbol >= unsigned(format::kFirstDirectValueSymbol))
        return kEntryFast | kEntryWrites | (1u << kEntryAdvanceShift) |
               (uint32_t(uint8_t(int8_t(int(symbol) - format::kDirectValueBias))) << kEntryValueShift);
    return symbol | kEntryRaw;
}

// A code longer than the lookup's bits, walked down the tree from the node
// its entry e names; `bits` holds the code at its top. Returns the leaf reached
// (an unused branch when it is 2 * kLeaf or more) and the code's length.
[[gnu::always_inline]] inline unsigned walkLongCode(const uint16_t (*tree)[2], uint32_t e,
                                                    uint64_t bits, unsigned& length) {
    unsigned node = e >> kEntryNodeShift;
    uint64_t rest = bits << HuffmanDecoder::kLookupBits;
    length = HuffmanDecoder::kLookupBits;
    for (;;) {
        const unsigned child = tree[node][rest >> 63];
        rest <<= 1;
        ++length;
        if (child >= HuffmanDecoder::kLeaf) return child;
        node = child;
    }
}

// Codes of at most 16 bits and at most 16 raw bits after them.
constexpr int kMaxSymbolBits = 32;
// A symbol is decoded from memory only while the next kSafeBytes data bytes
// are known to exist: its bits and the eager fetch after them then stay within
// plain data, away from the end of the stream, a marker or a chunk border.
constexpr int64_t kSafeBytes = kMaxSymbolBits / 8 + 1;
// Data one decode may read: this many bits per coefficient it covers, plus
// the slack bytes.
constexpr int64_t kBitsPerCoefficientBudget = 64;
constexpr int64_t kBudgetSlackBytes = 512;
// Below this many coefficients still to decode, the bit-serial reader is used:
// setting up the window (a position query, a read ahead, a seek back) would
// cost more than it saves. Through the decoder's read window those are
// answered from memory, so the bound is low.
constexpr int64_t kTableThreshold = 64;

inline uint64_t loadBE64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// The data bytes of a code-block stream with the 0x00 stuffing after each
// 0xFF removed, read ahead from the stream buffer in growing chunks and ending
// at the first marker or at the end of the stream. Data index 0 is the byte
// the bit reader already holds; the stream stood right after it (at
// `rawStart`) when the window was made. Bytes before the reader's current
// byte are dropped as the window moves on, so it never holds more than a
// couple of chunks.
// The buffers of a window, kept per thread from one decode to the next so
// that a window costs no allocation and no zero fill of its own (a decode is
// never nested in another on one thread).
struct WindowStorage {
    std::vector<uint8_t> data;
    std::vector<uint8_t> raw;
    std::vector<int64_t> stuffed;
};

// Three sets: the two of a paired decode (one of which a pending decode may
// keep from one pair to the next), and one for decodes alone, which may run
// while a decode is pending.
constexpr int kSingleWindow = 2;
WindowStorage& windowStorage(int slot) {
    thread_local WindowStorage storage[3];
    return storage[slot];
}

class DataWindow {
public:
    static constexpr int kPadding = 16;  // zeros after the data for the bit buffer's loads

    // `expectedBytes`: about how much data the decode will use, for the size
    // of the first read. `slot`: which of the thread's two buffer sets it
    // takes. A window that `repositions` puts the stream where its data goes
    // on before each read, so that another window may read the same stream
    // in between.
    DataWindow(std::streambuf* sb, int64_t rawStart, uint8_t current, int64_t expectedBytes,
               int slot = kSingleWindow, bool repositions = false)
        : sb_(sb), rawStart_(rawStart), rawNext_(rawStart), data_(windowStorage(slot).data),
          raw_(windowStorage(slot).raw), stuffed_(windowStorage(slot).stuffed),
          chunk_(size_t(std::clamp<int64_t>(expectedBytes, kSmallestChunk, kFirstChunk))),
          repositions_(repositions) {
        stuffed_.clear();
        if (data_.size() < 1 + kPadding) data_.resize(1 + kPadding);
        data_[0] = current;
        std::memset(data_.data() + 1, 0, kPadding);
        length_ = 1;
    }

    // bytes()[i] is data byte i, for base() <= i < end() (and zeros up to
    // end() + kPadding).
    const uint8_t* bytes() const { return data_.data() - base_; }
    int64_t base() const { return base_; }
    int64_t end() const { return base_ + int64_t(length_); }
    // No data follows end(): a marker or the end of the stream stands there.
    bool terminal() const { return terminal_; }
    uint8_t at(int64_t i) const { return data_[size_t(i - base_)]; }

    // Reads further chunks until data byte `need - 1` is held or the data
    // ends; bytes before `keep` are no longer needed.
    void extend(int64_t keep, int64_t need) {
        if (keep > base_) {
            const size_t drop = size_t(std::min(keep, end()) - base_);
            std::memmove(data_.data(), data_.data() + drop, length_ - drop + kPadding);
            length_ -= drop;
            base_ += int64_t(drop);
            auto first = std::lower_bound(stuffed_.begin(), stuffed_.end(), base_);
            stuffedDropped_ += int64_t(first - stuffed_.begin());
            stuffed_.erase(stuffed_.begin(), first);
        }
        while (!terminal_ && end() < need) readChunk();
    }

    // The stream offset right after data byte i was fetched: past its
    // stuffing byte for a 0xFF.
    int64_t rawEnd(int64_t i) const {
        if (i == 0) return rawStart_;
        const int64_t stuffedUpTo =
            stuffedDropped_ +
            int64_t(std::upper_bound(stuffed_.begin(), stuffed_.end(), i) - stuffed_.begin());
        return rawStart_ + i + stuffedUpTo;
    }

    bool readAhead() const { return readAhead_; }

private:
    void append(const uint8_t* p, size_t n) {
        const size_t need = length_ + n + kPadding;
        if (data_.size() < need) data_.resize(std::max(need, 2 * data_.size()));
        std::memcpy(data_.data() + length_, p, n);
        length_ += n;
        std::memset(data_.data() + length_, 0, kPadding);
    }
    void appendStuffedFF() {
        stuffed_.push_back(end());
        const uint8_t ff = format::kMarker;
        append(&ff, 1);
    }

    void readChunk() {
        const size_t asked = chunk_;
        if (chunk_ < kMaxChunk) chunk_ *= 4;
        if (raw_.size() < asked) raw_.resize(asked);
        readAhead_ = true;
        if (repositions_ &&
            sb_->pubseekpos(std::streampos(rawNext_), std::ios::in) == std::streampos(-1)) {
            // The data cannot be read on: it ends here for the table reader,
            // and the seek back for the bit-serial reader reports the failure.
            terminal_ = true;
            return;
        }
        const std::streamsize got =
            sb_->sgetn(reinterpret_cast<char*>(raw_.data()), std::streamsize(asked));
        const size_t n = got > 0 ? size_t(got) : 0;
        rawNext_ += int64_t(n);
        size_t k = 0;
        if (pendingFF_) {
            if (n == 0) {
                terminal_ = true;
                return;
            }
            if (raw_[0] != 0) {
                terminal_ = true;
                return;
            }
            pendingFF_ = false;
            appendStuffedFF();
            k = 1;
        }
        while (k < n) {
            const void* hit = std::memchr(raw_.data() + k, format::kMarker, n - k);
            const size_t ff = hit ? size_t(static_cast<const uint8_t*>(hit) - raw_.data()) : n;
            append(raw_.data() + k, ff - k);
            if (ff == n) break;
            if (ff + 1 == n) {
                // The byte after this 0xFF decides; it comes with the next chunk.
                pendingFF_ = true;
                break;
            }
            if (raw_[ff + 1] != 0) {
                terminal_ = true;  // a marker: the data ends before it
                return;
            }
            appendStuffedFF();
            k = ff + 2;
        }
        if (n < asked) terminal_ = true;  // the stream has ended
    }

    static constexpr int64_t kSmallestChunk = 256;
    static constexpr int64_t kFirstChunk = 4096;
    static constexpr size_t kMaxChunk = 65536;

    std::streambuf* sb_;
    int64_t rawStart_;
    int64_t rawNext_;  // stream offset of the next chunk
    std::vector<uint8_t>& data_;  // its size is its capacity; length_ bytes hold data
    std::vector<uint8_t>& raw_;
    size_t length_ = 0;
    int64_t base_ = 0;
    std::vector<int64_t>& stuffed_;  // data indices >= 1 of 0xFF bytes (each was stuffed)
    int64_t stuffedDropped_ = 0;
    size_t chunk_;
    bool repositions_;
    bool pendingFF_ = false;
    bool terminal_ = false;
    bool readAhead_ = false;
};

// Where the next coefficient goes: its number, row and column in the code
// block, and the geometry of the wanted rectangle.
struct Placement {
    int64_t count, row, col;
    int64_t cbW, wx0, wx1, wy0, outW, first, last;
    int32_t* out;
};

// Decodes symbols from the window with the lookup table while they lie in
// safe data. Returns the bit offset (in data bits from data byte 0) where it
// stopped: after the last wanted coefficient, or at the start of a symbol
// that the bit-serial reader must take (near the end of the data, or a code
// that walks into an unused branch, which that reader reports).
template <bool FullWidth>
int64_t tableDecode(const uint32_t* lookup, const uint32_t* skipTable, const uint64_t* pairTable,
                    const uint16_t (*tree)[2], DataWindow& window, int64_t bit, int64_t stopBit,
                    Placement& pl) {
    constexpr int K = HuffmanDecoder::kLookupBits;
    int64_t count = pl.count, row = pl.row, col = pl.col;
    const int64_t cbW = pl.cbW, wx0 = pl.wx0, wx1 = pl.wx1, wy0 = pl.wy0, outW = pl.outW;
    const int64_t first = pl.first, last = pl.last;
    int32_t* const out = pl.out;
    int32_t sink = 0;

    auto put = [&](int32_t value) {
        if constexpr (FullWidth) {
            if (count >= first) out[count - first] = value;
        } else {
            if (row >= wy0 && col >= wx0 && col <= wx1) out[(row - wy0) * outW + (col - wx0)] = value;
            if (++col == cbW) {
                col = 0;
                ++row;
            }
        }
        ++count;
    };
    auto skip = [&](int64_t run) {
        count += run;
        if constexpr (!FullWidth) {
            col += run;
            if (col >= cbW) {
                // Most runs end in the next row or the one after: no division.
                if (col < 4 * cbW) {
                    do {
                        col -= cbW;
                        ++row;
                    } while (col >= cbW);
                } else {
                    row += col / cbW;
                    col %= cbW;
                }
            }
        }
    };

    for (;;) {
        // A 64-bit bit buffer over the window: its top `bitCount` bits are the
        // data bits from `bit` on, and the byte at `next` holds the first bit
        // after them (8 * next - bitCount == bit). Each refill tops it up to at
        // least 56 bits without a branch; a symbol takes at most 32.
        const uint8_t* data = window.bytes();
        const int64_t limitBit = std::min((window.end() - kSafeBytes) * 8, stopBit);
        int64_t next = bit >> 3;
        uint64_t buffer = 0;
        unsigned bitCount = 0;
        auto refill = [&] {
            buffer |= loadBE64(data + next) >> bitCount;
            next += (63 - bitCount) >> 3;
            bitCount |= 56;
        };
        refill();
        buffer <<= (bit & 7);
        bitCount -= unsigned(bit & 7);
        auto consume = [&](unsigned n) {
            buffer <<= n;
            bitCount -= n;
        };
        while (count <= last) {
            // Coefficients before the next wanted one (rows above the wanted
            // rectangle, columns beside it) are only counted: while a symbol
            // ends before that coefficient, it is consumed without being
            // placed. The symbol that reaches it is left to the placing code.
            int64_t target;
            if constexpr (FullWidth)
                target = first;
            else
                target = row < wy0   ? wy0 * cbW + wx0
                         : col < wx0 ? count - col + wx0
                         : col > wx1 ? count - col + cbW + wx0
                                     : count;
            if (count < target) {
                for (;;) {
                    bit = next * 8 - bitCount;
                    if (bit >= limitBit) break;
                    refill();
                    if (skipTable) {
                        // Several short codes at once while they all end
                        // before the target: up to five groups of at most K
                        // bits from one refill (which leaves at least 56)
                        // while the data is that far from its safe end, one
                        // group otherwise.
                        const int groups = bit + 5 * K + 8 <= limitBit ? 5 : 1;
                        int g = 0;
                        for (; g < groups; ++g) {
                            const uint32_t group = skipTable[buffer >> (64 - K)];
                            const int64_t moved = group >> 16;
                            if (group == 0 || count + moved > target) break;
                            count += moved;
                            consume(group & 31);
                            if (count == target) break;
                        }
                        if (count == target) break;
                        if (g == groups) continue;
                        if (g > 0) {
                            // The single code below needs a full buffer again.
                            bit = next * 8 - bitCount;
                            if (bit >= limitBit) break;
                            refill();
                        }
                    }
                    uint32_t e = lookup[buffer >> (64 - K)];
                    unsigned length = entryLength(e);
                    if (length == 0) [[unlikely]] {
                        // A code longer than the lookup's bits, walked in
                        // the tree here too (the buffer holds it and its raw
                        // bits); an unused branch is left to the code below.
                        if (!(e & kEntryLong)) break;
                        const unsigned child = walkLongCode(tree, e, buffer, length);
                        if (child >= 2 * HuffmanDecoder::kLeaf) break;
                        e = symbolEntry(child - HuffmanDecoder::kLeaf);
                    }
                    int64_t advance;
                    unsigned used = length;
                    if (!(e & kEntryRaw)) [[likely]] {
                        advance = entryAdvance(e);
                    } else {
                        const uint64_t raw = buffer << length;
                        switch (e & 0xFF) {
                            case format::kSymRun8: advance = int64_t(raw >> 56); used += 8; break;
                            case format::kSymRun16: advance = int64_t(raw >> 48); used += 16; break;
                            case format::kSymPositive8:
                            case format::kSymNegative8: advance = 1; used += 8; break;
                            default: advance = 1; used += 16; break;
                        }
                    }
                    if (count + advance > target) break;
                    count += advance;
                    consume(used);
                    if (count == target) break;
                }
                if constexpr (!FullWidth) {
                    row = count / cbW;
                    col = count - row * cbW;
                }
            }
            if constexpr (FullWidth) {
                // Every coefficient from here to the last wanted one is
                // placed: runs and small values, the bulk of every stream,
                // one or two per lookup and five lookups per refill (the
                // codes these tables hold take at most K bits, a pair of them
                // too); longer codes and those with raw bits on the way, with
                // a refill before and after each (a symbol takes at most
                // kMaxSymbolBits). Ten symbols per check of the data's safe
                // end. What the tables cannot tell (a code into an unused
                // branch) and the end of the data are left to the code below.
                if (count >= first) {
                    int32_t* const placed = out - first;  // placed[count] is count's output
                    bool fast = true;
                    while (fast) {
                        bit = next * 8 - bitCount;
                        if (bit + 11 * kMaxSymbolBits > limitBit) break;
                        for (int half = 0; half < 2 && fast; ++half) {
                            refill();
                            for (int k = 0; k < 5; ++k) {
                                if (pairTable) {
                                    // One or two short codes with one lookup
                                    // while the first leaves wanted
                                    // coefficients for the second (an entry
                                    // with one code has no second count or
                                    // value, and its second write goes to the
                                    // sink).
                                    const uint64_t pr = pairTable[buffer >> (64 - K)];
                                    const int64_t first1 = (pr >> kPairAdvance1Shift) & 0xFF;
                                    if (pr != 0 && count + first1 <= last) [[likely]] {
                                        int32_t* d1 = (pr & kPairWrites1) ? placed + count : &sink;
                                        *d1 = int32_t(int8_t(uint8_t(pr >> kPairValue1Shift)));
                                        count += first1;
                                        int32_t* d2 = (pr & kPairWrites2) ? placed + count : &sink;
                                        *d2 = int32_t(int8_t(uint8_t(pr >> kPairValue2Shift)));
                                        count += (pr >> kPairAdvance2Shift) & 0xFF;
                                        consume(unsigned(pr & kPairLengthMask));
                                        continue;
                                    }
                                }
                                if (count > last) {
                                    fast = false;
                                    break;
                                }
                                uint32_t e = lookup[buffer >> (64 - K)];
                                unsigned length = entryLength(e);
                                if (!(e & kEntryFast)) {
                                    // The refill keeps the bits looked up
                                    // and adds those after them.
                                    if (bitCount < unsigned(kMaxSymbolBits)) refill();
                                    if (length == 0) {
                                        if (!(e & kEntryLong)) {
                                            fast = false;
                                            break;
                                        }
                                        const unsigned child =
                                            walkLongCode(tree, e, buffer, length);
                                        if (child >= 2 * HuffmanDecoder::kLeaf) {
                                            fast = false;
                                            break;
                                        }
                                        e = symbolEntry(child - HuffmanDecoder::kLeaf);
                                    }
                                    if (e & kEntryRaw) {
                                        consume(length);
                                        switch (e & 0xFF) {
                                            case format::kSymPositive8:
                                                placed[count++] = int32_t(buffer >> 56);
                                                consume(8);
                                                break;
                                            case format::kSymNegative8:
                                                placed[count++] = -int32_t(buffer >> 56);
                                                consume(8);
                                                break;
                                            case format::kSymSigned16:
                                                placed[count++] = int32_t(int16_t(uint16_t(buffer >> 48)));
                                                consume(16);
                                                break;
                                            case format::kSymNegSigned16:
                                                placed[count++] = -int32_t(int16_t(uint16_t(buffer >> 48)));
                                                consume(16);
                                                break;
                                            case format::kSymRun8:
                                                count += int64_t(buffer >> 56);
                                                consume(8);
                                                break;
                                            default:  // kSymRun16
                                                count += int64_t(buffer >> 48);
                                                consume(16);
                                                break;
                                        }
                                        refill();
                                        continue;
                                    }
                                    // A long code of a symbol without raw bits.
                                    int32_t* dst = (e & kEntryWrites) ? placed + count : &sink;
                                    *dst = entryValue(e);
                                    count += entryAdvance(e);
                                    consume(length);
                                    refill();
                                    continue;
                                }
                                // A run writes into the sink: its positions stay as they were.
                                int32_t* dst = (e & kEntryWrites) ? placed + count : &sink;
                                *dst = entryValue(e);
                                count += entryAdvance(e);
                                consume(length);
                            }
                        }
                    }
                    if (count > last) break;
                }
            } else {
                // Within the wanted columns of a wanted row: runs and small
                // values that end within them are placed as in the full-width
                // case; the rest, and a run into the next row, go below.
                if (row >= wy0 && col >= wx0 && col <= wx1) {
                    int32_t* const rowOut = out + (row - wy0) * outW - wx0;  // rowOut[col]
                    bool fast = true;
                    // One or two codes per lookup while both end within the
                    // wanted columns, the first alone when only it does; five
                    // lookups per refill (the pair table's codes take at
                    // most K bits). The second is taken only when the first
                    // leaves a wanted column to it: after the last wanted
                    // coefficient the decode stops, before an empty run too.
                    while (pairTable && fast) {
                        bit = next * 8 - bitCount;
                        if (bit + 5 * K + kMaxSymbolBits > limitBit) break;
                        refill();
                        for (int k = 0; k < 5; ++k) {
                            const uint64_t pr = pairTable[buffer >> (64 - K)];
                            const int64_t a1 = (pr >> kPairAdvance1Shift) & 0xFF;
                            const int64_t a2 = (pr >> kPairAdvance2Shift) & 0xFF;
                            if (pr != 0 && col + a1 <= wx1 && col + a1 + a2 <= wx1 + 1) [[likely]] {
                                int32_t* d1 = (pr & kPairWrites1) ? rowOut + col : &sink;
                                *d1 = int32_t(int8_t(uint8_t(pr >> kPairValue1Shift)));
                                int32_t* d2 = (pr & kPairWrites2) ? rowOut + col + a1 : &sink;
                                *d2 = int32_t(int8_t(uint8_t(pr >> kPairValue2Shift)));
                                count += a1 + a2;
                                col += a1 + a2;
                                consume(unsigned(pr & kPairLengthMask));
                                if (col > wx1) {
                                    fast = false;
                                    break;
                                }
                                continue;
                            }
                            if (pr == 0 || col + a1 > wx1 + 1) {
                                fast = false;
                                break;
                            }
                            int32_t* d1 = (pr & kPairWrites1) ? rowOut + col : &sink;
                            *d1 = int32_t(int8_t(uint8_t(pr >> kPairValue1Shift)));
                            count += a1;
                            col += a1;
                            consume(unsigned(pr >> kPairLength1Shift) & kPairLengthMask);
                            if (col > wx1) {
                                fast = false;
                                break;
                            }
                        }
                    }
                    while (fast) {
                        bit = next * 8 - bitCount;
                        if (bit + 3 * 16 + kMaxSymbolBits > limitBit) break;
                        refill();
                        for (int k = 0; k < 3; ++k) {
                            const uint32_t e = lookup[buffer >> (64 - K)];
                            const int64_t advance = entryAdvance(e);
                            if (!(e & kEntryFast) || col + advance > wx1 + 1) {
                                fast = false;
                                break;
                            }
                            int32_t* dst = (e & kEntryWrites) ? rowOut + col : &sink;
                            *dst = entryValue(e);
                            count += advance;
                            col += advance;
                            consume(entryLength(e));
                            if (col > wx1) {
                                fast = false;
                                break;
                            }
                        }
                    }
                    if (col == cbW) {
                        col = 0;
                        ++row;
                    }
                    if (count > last) break;
                }
            }
            bit = next * 8 - bitCount;
            if (bit >= limitBit) goto needMore;
            refill();
            uint32_t e = lookup[buffer >> (64 - K)];
            unsigned length = entryLength(e);
            if (length == 0) [[unlikely]] {
                if (!(e & kEntryLong)) goto done;
                const unsigned child = walkLongCode(tree, e, buffer, length);
                if (child >= 2 * HuffmanDecoder::kLeaf) goto done;
                e = symbolEntry(child - HuffmanDecoder::kLeaf);
            }
            if (!(e & kEntryRaw)) [[likely]] {
                // Runs and small values, the bulk of every stream, without a
                // data-dependent branch: a run writes into a sink instead.
                const int32_t value = entryValue(e);
                const int64_t advance = entryAdvance(e);
                if constexpr (FullWidth) {
                    const uintptr_t writes =
                        uintptr_t(0) - uintptr_t(((e & kEntryWrites) != 0) & (count >= first));
                    const uintptr_t at = uintptr_t(out) + uintptr_t(count - first) * sizeof(int32_t);
                    int32_t* target =
                        reinterpret_cast<int32_t*>((at & writes) | (uintptr_t(&sink) & ~writes));
                    *target = value;
                    count += advance;
                } else {
                    // Some columns only: the same sink, chosen by row and column.
                    const bool writes = (e & kEntryWrites) && row >= wy0 &&
                                        uint64_t(col - wx0) < uint64_t(outW);
                    const uintptr_t mask = uintptr_t(0) - uintptr_t(writes);
                    const uintptr_t at =
                        uintptr_t(out) + uintptr_t((row - wy0) * outW + (col - wx0)) * sizeof(int32_t);
                    *reinterpret_cast<int32_t*>((at & mask) | (uintptr_t(&sink) & ~mask)) = value;
                    count += advance;
                    col += advance;
                    while (col >= cbW) {
                        col -= cbW;
                        ++row;
                    }
                }
                consume(length);
                continue;
            }
            consume(length);
            switch (e & 0xFF) {
                case format::kSymPositive8: put(int32_t(buffer >> 56)); consume(8); break;
                case format::kSymNegative8: put(-int32_t(buffer >> 56)); consume(8); break;
                case format::kSymSigned16:
                    put(int32_t(int16_t(uint16_t(buffer >> 48))));
                    consume(16);
                    break;
                case format::kSymNegSigned16:
                    put(-int32_t(int16_t(uint16_t(buffer >> 48))));
                    consume(16);
                    break;
                case format::kSymRun8: skip(int64_t(buffer >> 56)); consume(8); break;
                default: skip(int64_t(buffer >> 48)); consume(16); break;  // kSymRun16
            }
        }
        bit = next * 8 - bitCount;
        goto done;
    needMore:
        if (window.terminal() || bit >= stopBit) goto done;
        window.extend(bit >> 3, (bit >> 3) + 64);
    }
done:
    pl.count = count;
    pl.row = row;
    pl.col = col;
    return bit;
}

// One stream of the paired loop: what the full-width placing loop of
// tableDecode keeps about it, so that two of them can take turns one lookup
// at a time.
struct PairedStream {
    const uint32_t* lookup;
    const uint64_t* pairs;
    const uint16_t (*tree)[2];
    DataWindow* window;
    int64_t stopBit;
    int64_t count, last;
    int32_t* placed;  // placed[count] is count's output
};

// The moving part of a stream in the paired loop: its bit position, a bit
// buffer loaded afresh from it (at least 57 bits) and the address of its
// next coefficient's output (which stands for the count: a register fewer
// than count and output apart). Kept apart from everything the loop writes
// through pointers, and as few values as will do, so that both streams'
// stay in registers.
struct PairedLane {
    const uint8_t* data;
    int64_t limitBit;
    uintptr_t lastAt;  // address of the last wanted coefficient's output
    int64_t pos;       // data bit at the top of the buffer
    uint64_t buffer;
    uintptr_t at;      // address of the next coefficient's output

    static constexpr unsigned kShift = 2;  // log2 of sizeof(int32_t)
    static_assert(sizeof(int32_t) == size_t(1) << kShift);

    [[gnu::always_inline]] void reload() { buffer = loadBE64(data + (pos >> 3)) << (pos & 7); }
    [[gnu::always_inline]] void consume(unsigned n) {
        buffer <<= n;
        pos += n;
    }
    [[gnu::always_inline]] void put(int32_t value) {
        *reinterpret_cast<int32_t*>(at) = value;
        at += sizeof(int32_t);
    }
    [[gnu::always_inline]] void startAt(const PairedStream& s, int64_t bit) {
        data = s.window->bytes();
        limitBit = std::min((s.window->end() - kSafeBytes) * 8, s.stopBit);
        pos = bit;
    }
    // Whether the next ten steps stay in safe data, reading on when they
    // would not.
    [[gnu::always_inline]] bool room(const PairedStream& s) {
        if (pos + 11 * kMaxSymbolBits <= limitBit) [[likely]]
            return true;
        if (s.window->terminal() || pos >= s.stopBit) return false;
        s.window->extend(pos >> 3, (pos >> 3) + 64);
        startAt(s, pos);
        return pos + 11 * kMaxSymbolBits <= limitBit;
    }

    // One step of tableDecode's full-width placing loop; false, with nothing
    // consumed, where that loop would leave the symbol to the code after it.
    [[gnu::always_inline]] bool step(const PairedStream& s, uintptr_t sink) {
        constexpr int K = HuffmanDecoder::kLookupBits;
        const uint64_t pr = s.pairs[buffer >> (64 - K)];
        const uintptr_t first1 = uintptr_t((pr >> kPairAdvance1Shift) & 0xFF) << kShift;
        if (pr != 0 && at + first1 <= lastAt) [[likely]] {
            const uintptr_t d1 = (pr & kPairWrites1) ? at : sink;
            *reinterpret_cast<int32_t*>(d1) = int32_t(int8_t(uint8_t(pr >> kPairValue1Shift)));
            at += first1;
            const uintptr_t d2 = (pr & kPairWrites2) ? at : sink;
            *reinterpret_cast<int32_t*>(d2) = int32_t(int8_t(uint8_t(pr >> kPairValue2Shift)));
            at += uintptr_t((pr >> kPairAdvance2Shift) & 0xFF) << kShift;
            consume(unsigned(pr & kPairLengthMask));
            return true;
        }
        return slowStep(s, sink);
    }

    [[gnu::always_inline]] bool slowStep(const PairedStream& s, uintptr_t sink) {
        constexpr int K = HuffmanDecoder::kLookupBits;
        if (at > lastAt) return false;
        uint32_t e = s.lookup[buffer >> (64 - K)];
        unsigned length = entryLength(e);
        if (!(e & kEntryFast)) {
            reload();  // the code and its raw bits take at most kMaxSymbolBits
            if (length == 0) {
                if (!(e & kEntryLong)) return false;
                const unsigned child = walkLongCode(s.tree, e, buffer, length);
                if (child >= 2 * HuffmanDecoder::kLeaf) return false;
                e = symbolEntry(child - HuffmanDecoder::kLeaf);
            }
            if (e & kEntryRaw) {
                consume(length);
                switch (e & 0xFF) {
                    case format::kSymPositive8: put(int32_t(buffer >> 56)); consume(8); break;
                    case format::kSymNegative8: put(-int32_t(buffer >> 56)); consume(8); break;
                    case format::kSymSigned16: put(int32_t(int16_t(uint16_t(buffer >> 48)))); consume(16); break;
                    case format::kSymNegSigned16: put(-int32_t(int16_t(uint16_t(buffer >> 48)))); consume(16); break;
                    case format::kSymRun8: at += uintptr_t(buffer >> 56) << kShift; consume(8); break;
                    default: at += uintptr_t(buffer >> 48) << kShift; consume(16); break;  // kSymRun16
                }
                reload();
                return true;
            }
            *reinterpret_cast<int32_t*>((e & kEntryWrites) ? at : sink) = entryValue(e);
            at += uintptr_t(entryAdvance(e)) << kShift;
            consume(length);
            reload();
            return true;
        }
        *reinterpret_cast<int32_t*>((e & kEntryWrites) ? at : sink) = entryValue(e);
        at += uintptr_t(entryAdvance(e)) << kShift;
        consume(length);
        return true;
    }
};

// Where the paired loop left its two streams.
struct PairedStop {
    int64_t bitA, bitB;  // data bits
    bool byB;            // b, not a, needed what only tableDecode does
};

// Runs two full-width streams side by side, one lookup of each in turn, until
// either needs what only tableDecode does (the end of its wanted
// coefficients or of its safe data, a code into an unused branch). Leaves
// their counts in `a` and `b`.
PairedStop pairedDecode(PairedStream& a, int64_t bitA, PairedStream& b, int64_t bitB) {
    // Addresses of the coefficients' outputs stand for the counts; runs may
    // take a count past the last wanted one, hence integers, not pointers.
    auto address = [](const PairedStream& s, int64_t count) {
        return uintptr_t(s.placed) + (uintptr_t(count) << PairedLane::kShift);
    };
    PairedLane la{}, lb{};
    la.at = address(a, a.count);
    la.lastAt = address(a, a.last);
    lb.at = address(b, b.count);
    lb.lastAt = address(b, b.last);
    la.startAt(a, bitA);
    lb.startAt(b, bitB);
    // Each half-round: a fresh buffer (at least 57 bits) and five lookups of
    // at most K bits each, as in tableDecode.
    int32_t sinks[2];
    const uintptr_t sinkA = uintptr_t(&sinks[0]), sinkB = uintptr_t(&sinks[1]);
    bool byB = false;
    for (;;) {
        if (!la.room(a)) break;
        if (!lb.room(b)) {
            byB = true;
            break;
        }
        bool goesOn = true;
        for (int half = 0; half < 2 && goesOn; ++half) {
            la.reload();
            lb.reload();
#pragma GCC unroll 5
            for (int k = 0; k < 5; ++k) {
                const bool goesOnA = la.step(a, sinkA);
                const bool goesOnB = lb.step(b, sinkB);
                if (!(goesOnA & goesOnB)) {
                    byB = goesOnA;
                    goesOn = false;
                    break;
                }
            }
        }
        if (!goesOn) break;
    }
    a.count = int64_t((la.at - uintptr_t(a.placed)) >> PairedLane::kShift);
    b.count = int64_t((lb.at - uintptr_t(b.placed)) >> PairedLane::kShift);
    return {la.pos, lb.pos, byB};
}

}  // namespace

std::vector<CanonicalCode> canonicalCodes(const HuffmanDescriptor& d, const std::string& path) {
    int total = 0;
    for (uint8_t c : d.counts) total += c;
    if (total > format::kMaxHuffmanSymbols)
        throw Exception(tableError(path, "its counts give " + std::to_string(total) +
                                             " symbols, more than 255."));
    if (size_t(total) != d.values.size())
        throw Exception(tableError(path, "it has " + std::to_string(d.values.size()) +
                                             " symbol values for " + std::to_string(total) +
                                             " codes."));
    std::vector<CanonicalCode> codes;
    codes.reserve(size_t(total));
    uint32_t code = 0;
    for (int length = 1; length <= format::kMaxHuffmanCodeLength; ++length) {
        for (int i = 0; i < d.counts[size_t(length - 1)]; ++i) {
            if (code >= (uint32_t(1) << length))
                throw Exception(tableError(path, "more codes of length " + std::to_string(length) +
                                                     " than fit (over-subscribed)."));
            codes.push_back(CanonicalCode{uint16_t(code), uint8_t(length)});
            ++code;
        }
        code <<= 1;
    }
    return codes;
}

HuffmanDecoder::HuffmanDecoder(std::array<uint8_t, 16> counts, std::vector<uint8_t> values,
                               const std::string& path) {
    descriptor_.counts = counts;
    descriptor_.values = std::move(values);
    buildTree(path);
}

HuffmanDecoder::HuffmanDecoder(std::istream& in) {
    auto marker = [&in]() {
        int c = in.get();
        if (c == std::char_traits<char>::eof()) {
            if (in.eof()) throw Exception("Unexpected EOF encountered during decompression.");
            throw Exception("File read error.");
        }
        return c;
    };
    int m0 = marker();
    int m1 = marker();
    if (m0 != format::kMarker || m1 != format::kHuffmanDescriptorMarker)
        throw Exception("Marker byte problem while reading Huffman descriptor.");
    in.read(reinterpret_cast<char*>(descriptor_.counts.data()), 16);
    if (!in) throw Exception("Read Exception encountered.");
    int total = 0;
    for (uint8_t c : descriptor_.counts) total += c;
    if (total > format::kMaxHuffmanSymbols)
        throw Exception(tableError("", "its counts give " + std::to_string(total) +
                                           " symbols, more than 255."));
    descriptor_.values.resize(size_t(total));
    in.read(reinterpret_cast<char*>(descriptor_.values.data()), total);
    if (!in) throw Exception("Read Exception encountered.");
    buildTree("");
}

void HuffmanDecoder::buildTree(const std::string& path) {
    std::vector<CanonicalCode> codes = canonicalCodes(descriptor_, path);
    for (auto& node : tree_) node[0] = node[1] = kUnused;
    int nextFree = 1;
    // Each code is walked from the root, numbering new nodes as it goes; the
    // inner nodes it shares with the code before it are taken from that
    // code's path instead of walked again (they exist and are inner nodes),
    // which leaves the same tree: consecutive codes share all but their last
    // few bits.
    uint16_t pathNodes[format::kMaxHuffmanCodeLength + 1];
    pathNodes[0] = 0;
    CanonicalCode previous{0, 0};
    for (size_t j = 0; j < codes.size(); ++j) {
        const CanonicalCode c = codes[j];
        // Inner nodes at depths 0 ... shared are those of the previous code.
        int shared = 0;
        if (previous.length > 0) {
            const int m = std::min<int>(c.length, previous.length) - 1;
            const uint32_t differ = (uint32_t(c.code) >> (c.length - m)) ^
                                    (uint32_t(previous.code) >> (previous.length - m));
            shared = m - int(std::bit_width(differ));
        }
        previous = c;
        int node = pathNodes[shared];
        for (int i = c.length - 1 - shared; i >= 1; --i) {
            uint16_t& entry = tree_[node][(c.code >> i) & 1];
            if (entry == kUnused) {
                if (nextFree >= kNodes)
                    throw Exception(tableError(path, "its codes need more than 255 inner nodes."));
                entry = uint16_t(nextFree++);
            } else if (entry >= kLeaf) {
                throw Exception(tableError(path, "a code extends another code."));
            }
            node = entry;
            pathNodes[c.length - i] = uint16_t(node);
        }
        uint16_t& leaf = tree_[node][c.code & 1];
        if (leaf != kUnused) throw Exception(tableError(path, "a code extends another code."));
        leaf = uint16_t(kLeaf + descriptor_.values[j]);
    }
    buildLookup(codes);
}

namespace {

// The run of lookup entries of one code (a power of two long); runs of eight
// or more go eight entries at a time, which the compiler turns into vector
// stores.
inline void fillRun(uint32_t* run, size_t n, uint32_t value) {
    if (n < 8) {
        for (size_t i = 0; i < n; ++i) run[i] = value;
        return;
    }
    for (size_t i = 0; i < n; i += 8)
        for (size_t k = 0; k < 8; ++k) run[i + k] = value;
}

// Calls f(first, length, entry) for each code of at most kLookupBits bits of a
// lookup table, in code order; `first` is the first index of the code's run
// of 1 << (kLookupBits - length) entries.
template <class F>
void forEachShortCode(const uint32_t* lookup, F&& f) {
    constexpr unsigned bits = unsigned(HuffmanDecoder::kLookupBits);
    for (uint32_t i = 0; i < (uint32_t(1) << bits);) {
        const uint32_t e = lookup[i];
        const unsigned length = entryLength(e);
        if (length == 0) {  // the prefix of a longer code, or an unused branch
            ++i;
            continue;
        }
        f(i, length, e);
        i += uint32_t(1) << (bits - length);
    }
}

}  // namespace

void HuffmanDecoder::buildLookup(const std::vector<CanonicalCode>& codes) {
    std::memset(lookup_, 0, sizeof lookup_);
    for (size_t j = 0; j < codes.size(); ++j) {
        const CanonicalCode c = codes[j];
        if (c.length <= kLookupBits) {
            const uint32_t entry =
                symbolEntry(descriptor_.values[j]) | (uint32_t(c.length) << kEntryLengthShift);
            const uint32_t start = uint32_t(c.code) << (kLookupBits - c.length);
            fillRun(lookup_ + start, size_t(1) << (kLookupBits - c.length), entry);
        } else {
            const uint32_t prefix = uint32_t(c.code) >> (c.length - kLookupBits);
            if (lookup_[prefix] != 0) continue;
            unsigned node = 0;
            for (int i = kLookupBits - 1; i >= 0; --i) node = tree_[node][(prefix >> i) & 1];
            lookup_[prefix] = kEntryLong | (uint32_t(node) << kEntryNodeShift);
        }
    }
}

void HuffmanDecoder::preparePairs() {
    if (pairs_) return;
    // Zeros: windows that begin with no code without raw bits.
    auto table = makePooledArray<uint64_t>(size_t(1) << kLookupBits, true);
    // The windows that begin with one code c of length L form one run, c's
    // prefix range: the first code's fields hold across it, and the second
    // code is the one at the top of the L-bit shifted window, which for the
    // run's offset s is lookup entry s << L.
    forEachShortCode(lookup_, [&](uint32_t i, unsigned l1, uint32_t e1) {
        if (!(e1 & kEntryFast)) return;
        const uint64_t first = uint64_t(l1) | (uint64_t(l1) << kPairLength1Shift) |
                               (uint64_t(entryAdvance(e1)) << kPairAdvance1Shift) |
                               (uint64_t(e1 >> kEntryValueShift) << kPairValue1Shift) |
                               ((e1 & kEntryWrites) ? kPairWrites1 : 0);
        // Without branches: which codes count depends on the table's bits,
        // and mispredicted branches would cost more than the few operations
        // saved.
        for (uint32_t s = 0; s < (uint32_t(1) << (unsigned(kLookupBits) - l1)); ++s) {
            // The second code sees zeros beyond the window: it counts only
            // when it ends within it. Without it the first code goes alone:
            // one lookup then still places one code, without a second lookup
            // in the single-code table.
            const uint32_t e2 = lookup_[s << l1];
            const unsigned l2 = entryLength(e2);
            const uint64_t secondMask =
                uint64_t(0) - uint64_t((e2 & kEntryFast) != 0 && l1 + l2 <= unsigned(kLookupBits));
            const uint64_t second = uint64_t(l2) | (uint64_t(entryAdvance(e2)) << kPairAdvance2Shift) |
                                    (uint64_t(e2 >> kEntryValueShift) << kPairValue2Shift) |
                                    ((e2 & kEntryWrites) ? kPairWrites2 : 0);
            // The lengths add in bits 0-4 (at most kLookupBits together).
            table[i + s] = first + (second & secondMask);
        }
    });
    pairs_ = std::move(table);
}

void HuffmanDecoder::prepareSkipping() {
    if (skip_) return;
    // The entry for a window of n bits is its first code (when it ends within
    // the window and has no raw bits) plus the entry for the n - length bits
    // after it. So the tables for windows of 0 ... kLookupBits bits are built
    // from the shortest up, and in the table for n bits the windows that
    // begin with one code c of length L form one run, c's prefix range: its
    // entries are c's fields added to the table for n - L bits, entry by
    // entry. Everything else (a code with raw bits, one longer than the
    // window, an unused branch) is 0. That is one addition per entry, in
    // runs, instead of a lookup and a dependent lookup per entry (a fifth of
    // the instructions). The codes looked up for a window shorter than
    // kLookupBits see zeros after it, so only a code that ends within the
    // window counts.
    struct ShortCode {
        uint32_t code;
        unsigned length;
        uint32_t fields;  // bits 0-4 the length, bits 16-31 how far it moves the count
    };
    // Codes of at most kLookupBits bits without raw bits, shortest first (the
    // lookup table lists them in code order, and canonical codes grow in
    // length with their order).
    std::array<ShortCode, 256> codes;
    size_t count = 0;
    forEachShortCode(lookup_, [&](uint32_t i, unsigned length, uint32_t e) {
        if (!(e & kEntryRaw) && count < codes.size())
            codes[count++] = {i >> (unsigned(kLookupBits) - length), length,
                              uint32_t(length) | (uint32_t(entryAdvance(e)) << 16)};
    });
    // windows[(1 << n) - 1 + q]: the entry of the n-bit window q, for
    // n < kLookupBits; the full windows go straight into the table.
    std::array<uint32_t, (size_t(1) << kLookupBits) - 1> windows;
    auto table = makePooledArray<uint32_t>(size_t(1) << kLookupBits, false);
    windows[0] = 0;
    for (unsigned n = 1; n <= unsigned(kLookupBits); ++n) {
        uint32_t* const entries =
            n == unsigned(kLookupBits) ? table.get() : windows.data() + ((size_t(1) << n) - 1);
        std::fill_n(entries, size_t(1) << n, 0u);
        for (size_t k = 0; k < count && codes[k].length <= n; ++k) {
            const unsigned rest = n - codes[k].length;
            const uint32_t* after = windows.data() + ((size_t(1) << rest) - 1);
            uint32_t* run = entries + (size_t(codes[k].code) << rest);
            const uint32_t fields = codes[k].fields;
            for (size_t q = 0; q < (size_t(1) << rest); ++q) run[q] = fields + after[q];
        }
    }
    skip_ = std::move(table);
}

namespace {

// One code-block decode under way: its reader, where it stands and where its
// coefficients go.
struct CodeBlockDecode {
    CodeBlockDecode(std::istream& in, const std::string& path) : reader(in, path) {}

    BitReader reader;
    int64_t count = 0;
    // Stream offset right after the reader's current byte, once known.
    int64_t dataStart = -1;
    int64_t cbW = 0, wx0 = 0, wx1 = 0, wy0 = 0, wy1 = 0, outW = 0, last = 0, row = 0, col = 0;
    int64_t stopBit = 0;
    int32_t* out = nullptr;
    // The table reader takes the decode from dataStart on.
    bool useTable = false;

    bool fullWidth() const { return wx0 == 0 && outW == cbW; }
    int64_t firstPlaced() const { return wy0 * cbW + wx0; }
};

}  // namespace

// The steps of decompress, which decompressPair runs for two decodes at once.
struct HuffmanSteps {
    // Checks the arguments and puts the reader at the first coefficient to
    // decode: after the code block's marker and first byte, or at the resume
    // point. Returns false when the code block holds only zeros.
    static bool begin(const HuffmanDecoder& d, CodeBlockDecode& job, std::istream& in,
                      const std::string& path, int32_t* out, const Region& cb,
                      const Region& wanted, const CodeBlockState* resume, DecodePath mode) {
        if (out == nullptr || cb.isEmpty() || wanted.isEmpty() || wanted.x0 < cb.x0 ||
            wanted.x1 > cb.x1 || wanted.y0 < cb.y0 || wanted.y1 > cb.y1)
            throw InvalidArgumentException(
                "decompress: the wanted rectangle must lie within the code block");
        const int64_t cbW = int64_t(cb.x1) - cb.x0 + 1;
        const int64_t cbH = int64_t(cb.y1) - cb.y0 + 1;
        // The count of the resume point is 32-bit: larger code blocks cannot be resumed.
        if (cbW * cbH > std::numeric_limits<int32_t>::max())
            throw InvalidArgumentException("decompress: code block of " + std::to_string(cbW) +
                                           " x " + std::to_string(cbH) + " coefficients in " +
                                           path + " is too large");

        BitReader& reader = job.reader;
        int64_t count = 0;
        if (resume == nullptr) {
            if (!in.good()) throw Exception(readErrorText(path));
            uint8_t m0 = reader.readByte();
            uint8_t m1 = reader.readByte();
            if (m0 != format::kMarker || m1 != format::kCodeBlockMarker)
                throw Exception("Invalid marker sequence encountered while decompressing " + path +
                                ". Possible file corruption.");
            uint8_t first = reader.readByte();
            if (first == format::kMarker) {
                uint8_t after = reader.readByte();
                if (after != 0) {
                    // A marker right away: the code block holds only zeros.
                    reader.stepBack2();
                    return false;
                }
            }
            reader.setCurrent(first, 0);
        } else {
            // The resume point comes from an earlier decode but is still checked
            // before the stream is positioned by it.
            if (resume->position == CodeBlockState::kInvalidPosition || resume->bitPosition > 7 ||
                resume->count < 0)
                throw Exception(seekErrorText(path));
            in.clear();
            in.seekg(std::streamoff(resume->position), std::ios::beg);
            if (!in) throw Exception(seekErrorText(path));
            reader.setCurrent(resume->currentByte, resume->bitPosition);
            if (resume->ended) reader.setEnded();
            count = resume->count;
            job.dataStart = int64_t(resume->position);
        }

        job.cbW = cbW;
        job.wx0 = int64_t(wanted.x0) - cb.x0;
        job.wx1 = int64_t(wanted.x1) - cb.x0;
        job.wy0 = int64_t(wanted.y0) - cb.y0;
        job.wy1 = int64_t(wanted.y1) - cb.y0;
        job.outW = job.wx1 - job.wx0 + 1;
        job.last = job.wy1 * cbW + job.wx1;
        job.count = count;
        job.row = count / cbW;
        job.col = count - job.row * cbW;
        job.out = out;

        // Every symbol but an empty run covers at least one coefficient in at most
        // 32 bits, so a stream that needs more than twice that per coefficient is
        // made of empty runs: it is refused rather than read to its end, which
        // many code blocks pointing at the same data would repeat without bound.
        const int64_t budgetBytes =
            std::max<int64_t>(job.last - count + 1, 0) * (kBitsPerCoefficientBudget / 8) +
            kBudgetSlackBytes;
        reader.setBudget(budgetBytes);
        job.stopBit = (budgetBytes - kSafeBytes - 8) * 8;

        const bool useTable =
            mode == DecodePath::table ||
            (mode == DecodePath::automatic && job.last - count + 1 >= kTableThreshold);
        if (useTable && count <= job.last && !reader.ended()) {
            if (job.dataStart < 0) {
                const std::streampos here = in.tellg();
                if (here != std::streampos(-1)) job.dataStart = std::streamoff(here);
            }
            job.useTable = job.dataStart >= 0;
        }
        (void)d;
        return true;
    }

    // The table reader from data bit `bit` of `window` on, as far as the data
    // is safely plain; then the stream is put back where the bit-serial reader
    // would stand at that point, for that reader to take over. A window that
    // shares the stream with another has always moved it.
    static void table(const HuffmanDecoder& d, CodeBlockDecode& job, DataWindow& window,
                      int64_t bit, bool sharedStream) {
        std::istream& in = job.reader.stream();
        Placement pl{job.count, job.row, job.col, job.cbW, job.wx0, job.wx1, job.wy0,
                     job.outW, job.firstPlaced(), job.last, job.out};
        bit = job.fullWidth()
                  ? tableDecode<true>(d.lookup_, d.skip_.get(), d.pairs_.get(), d.tree_, window,
                                      bit, job.stopBit, pl)
                  : tableDecode<false>(d.lookup_, d.skip_.get(), d.pairs_.get(), d.tree_, window,
                                       bit, job.stopBit, pl);
        const int64_t byte = bit >> 3;
        if ((window.readAhead() || sharedStream) &&
            in.rdbuf()->pubseekpos(std::streampos(window.rawEnd(byte)), std::ios::in) ==
                std::streampos(-1)) {
            in.setstate(std::ios::failbit);
            throw Exception(seekErrorText(job.reader.pathText()));
        }
        job.reader.setCurrent(window.at(byte), int(bit & 7));
        job.reader.setFetched(byte);
        job.count = pl.count;
        job.row = job.count / job.cbW;
        job.col = job.count - job.row * job.cbW;
    }

    // The bit-serial reader for whatever is left, and the resume point.
    static std::unique_ptr<CodeBlockState> finish(const HuffmanDecoder& d, CodeBlockDecode& job) {
        BitReader& reader = job.reader;
        std::istream& in = reader.stream();
        const std::string& path = reader.pathText();
        int64_t count = job.count, row = job.row, col = job.col;
        const int64_t cbW = job.cbW, wx0 = job.wx0, wx1 = job.wx1, wy0 = job.wy0, wy1 = job.wy1;
        const int64_t outW = job.outW, last = job.last;
        int32_t* const out = job.out;

        auto put = [&](int32_t value) {
            if (row >= wy0 && row <= wy1 && col >= wx0 && col <= wx1)
                out[(row - wy0) * outW + (col - wx0)] = value;
            ++count;
            if (++col == cbW) {
                col = 0;
                ++row;
            }
        };
        auto skip = [&](int64_t run) {
            count += run;
            row = count / cbW;
            col = count - row * cbW;
        };

        while (count <= last) {
            unsigned node = 0;
            unsigned entry;
            for (;;) {
                entry = d.tree_[node][reader.bit(BitReader::kCode)];
                if (entry >= HuffmanDecoder::kLeaf) break;
                node = entry;
            }
            if (entry >= 2 * HuffmanDecoder::kLeaf) throw Exception(readErrorText(path));
            const int symbol = int(entry - HuffmanDecoder::kLeaf);
            if (symbol <= format::kMaxDirectRun) {
                skip(symbol);
            } else if (symbol >= format::kFirstDirectValueSymbol) {
                put(symbol - format::kDirectValueBias);
            } else {
                switch (symbol) {
                    case format::kSymPositive8: put(int32_t(reader.rawBits(8))); break;
                    case format::kSymNegative8: put(-int32_t(reader.rawBits(8))); break;
                    case format::kSymSigned16: put(int32_t(int16_t(uint16_t(reader.rawBits(16))))); break;
                    case format::kSymNegSigned16:
                        put(-int32_t(int16_t(uint16_t(reader.rawBits(16)))));
                        break;
                    case format::kSymRun8: skip(reader.rawBits(8)); break;
                    default: skip(reader.rawBits(16)); break;  // kSymRun16
                }
            }
        }

        auto state = std::make_unique<CodeBlockState>();
        std::streampos pos = in.fail() ? std::streampos(-1) : in.tellg();
        state->position = (pos == std::streampos(-1) || std::streamoff(pos) < 0 ||
                           std::streamoff(pos) >= std::streamoff(CodeBlockState::kInvalidPosition))
                              ? CodeBlockState::kInvalidPosition
                              : uint32_t(std::streamoff(pos));
        state->currentByte = reader.current();
        state->bitPosition = uint8_t(reader.bitPosition());
        state->ended = reader.ended() ? 1 : 0;
        state->count = int32_t(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
        return state;
    }

    // A window for the table reader of `job`, from its data start on.
    static int64_t expectedBytes(const CodeBlockDecode& job) {
        // Four bits per coefficient to come is more than most code blocks use.
        return (job.last - job.count + 1) / 2;
    }

    // Whether the paired loop can take `job`: every coefficient from its
    // count on is placed, and its decoder has the pair table.
    static bool pairable(const HuffmanDecoder& d, const CodeBlockDecode& job) {
        return job.useTable && job.fullWidth() && job.count >= job.firstPlaced() &&
               d.pairs_ != nullptr;
    }

    static PairedStream pairedStream(const HuffmanDecoder& d, CodeBlockDecode& job,
                                     DataWindow& window) {
        PairedStream s{d.lookup_, d.pairs_.get(), d.tree_, &window, job.stopBit, job.count,
                       job.last, job.out - job.firstPlaced()};
        return s;
    }

    // A begun decode alone to its end: the table reader over a window of the
    // stream where the table can go, then the bit-serial reader.
    static std::unique_ptr<CodeBlockState> alone(const HuffmanDecoder& d, CodeBlockDecode& job,
                                                 std::istream& in) {
        if (job.useTable) {
            DataWindow window(in.rdbuf(), job.dataStart, job.reader.current(), expectedBytes(job));
            table(d, job, window, job.reader.bitPosition(), false);
        }
        return finish(d, job);
    }
};

std::unique_ptr<CodeBlockState> HuffmanDecoder::decompress(std::istream& in, const std::string& path,
                                                           int32_t* out, const Region& cb,
                                                           const Region& wanted,
                                                           const CodeBlockState* resume,
                                                           DecodePath mode) const {
    CodeBlockDecode job(in, path);
    if (!HuffmanSteps::begin(*this, job, in, path, out, cb, wanted, resume, mode)) return nullptr;
    return HuffmanSteps::alone(*this, job, in);
}

// A decode of decompressPair that has its table reader's window: a stream of
// the shared loop, or a decode left part way for the next pair.
struct PendingDecode {
    PendingDecode(std::istream& in, const std::string& path) : job(in, path) {}

    CodeBlockDecode job;
    std::optional<DataWindow> window;
    int64_t bit = 0;  // data bit of the window where the table reader goes on
    int slot = 0;     // the window's buffer set

    void openWindow(int windowSlot) {
        slot = windowSlot;
        window.emplace(job.reader.stream().rdbuf(), job.dataStart, job.reader.current(),
                       HuffmanSteps::expectedBytes(job), slot, true);
        bit = job.reader.bitPosition();
    }
    // The single-stream table reader and the bit-serial reader for the rest.
    std::unique_ptr<CodeBlockState> finish(const HuffmanDecoder& d) {
        job.reader.stream().clear();
        HuffmanSteps::table(d, job, *window, bit, true);
        return HuffmanSteps::finish(d, job);
    }
};

void HuffmanDecoder::decompressPair(std::istream& in, const std::string& path, PairedDecode& a,
                                    PairedDecode& b, const std::string& seekFailure,
                                    bool leaveSecond) {
    auto seekToStart = [&](const PairedDecode& p) {
        if (p.resume) return;  // a resumed decode seeks for itself
        in.clear();
        in.seekg(std::streamoff(p.start), std::ios::beg);
        if (!in) throw Exception(seekFailure);
        in.clear();
    };
    // b alone, once a is done: whatever went wrong with it on the way is
    // found again the same way.
    auto decodeSecond = [&] {
        try {
            seekToStart(b);
            b.state = b.decoder->decompress(in, path, b.out, b.codeBlock, b.wanted, b.resume);
        } catch (...) {
            b.error = std::current_exception();
        }
    };

    const HuffmanDecoder& da = *a.decoder;
    const HuffmanDecoder& db = *b.decoder;
    std::shared_ptr<PendingDecode> first = std::move(a.pending);
    if (!first) {
        seekToStart(a);
        first = std::make_shared<PendingDecode>(in, path);
        CodeBlockDecode& ja = first->job;
        if (!HuffmanSteps::begin(da, ja, in, path, a.out, a.codeBlock, a.wanted, a.resume,
                                 DecodePath::automatic)) {
            a.state = nullptr;
            decodeSecond();
            return;
        }
        if (!HuffmanSteps::pairable(da, ja)) {
            a.state = HuffmanSteps::alone(da, ja, in);
            decodeSecond();
            return;
        }
        // a's window reads where its data is whatever b does to the stream
        // meanwhile.
        first->openWindow(0);
    }

    auto second = std::make_shared<PendingDecode>(in, path);
    CodeBlockDecode& jb = second->job;
    bool bReady = false;
    try {
        seekToStart(b);
        bReady = HuffmanSteps::begin(db, jb, in, path, b.out, b.codeBlock, b.wanted, b.resume,
                                     DecodePath::automatic) &&
                 HuffmanSteps::pairable(db, jb);
    } catch (...) {
        // Reported by decodeSecond once a is done, as a decode of b alone would.
    }
    if (!bReady) {
        // a alone, then b alone.
        a.state = first->finish(da);
        decodeSecond();
        return;
    }

    second->openWindow(1 - first->slot);
    CodeBlockDecode& ja = first->job;
    PairedStream sa = HuffmanSteps::pairedStream(da, ja, *first->window);
    PairedStream sb = HuffmanSteps::pairedStream(db, jb, *second->window);
    const PairedStop stop = pairedDecode(sa, first->bit, sb, second->bit);
    first->bit = stop.bitA;
    second->bit = stop.bitB;
    ja.count = sa.count;
    jb.count = sb.count;

    if (leaveSecond && stop.byB) {
        // b is done with the loop first: it is finished now and a goes on in
        // the next pair. Should b fail, a is finished first all the same:
        // an error of a's is the one to report.
        try {
            b.state = second->finish(db);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            a.state = first->finish(da);
            b.error = error;
            return;
        }
        a.pending = std::move(first);
        return;
    }
    a.state = first->finish(da);
    first.reset();
    if (leaveSecond && jb.count <= jb.last) {
        b.pending = std::move(second);
        return;
    }
    try {
        b.state = second->finish(db);
    } catch (...) {
        b.error = std::current_exception();
    }
}

void HuffmanDecoder::finishPending(PairedDecode& p) {
    std::shared_ptr<PendingDecode> pending = std::move(p.pending);
    p.state = pending->finish(*p.decoder);
}

}  // namespace Vantor
