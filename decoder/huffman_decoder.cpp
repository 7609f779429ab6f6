// Canonical Huffman tree construction and the bit reader that decodes
// code-block streams.
#include "decoder/huffman_decoder.h"

#include <limits>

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

private:
    void fetch(Kind kind) {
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
};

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
    for (size_t j = 0; j < codes.size(); ++j) {
        const CanonicalCode c = codes[j];
        int node = 0;
        for (int i = c.length - 1; i >= 1; --i) {
            uint16_t& entry = tree_[node][(c.code >> i) & 1];
            if (entry == kUnused) {
                if (nextFree >= kNodes)
                    throw Exception(tableError(path, "its codes need more than 255 inner nodes."));
                entry = uint16_t(nextFree++);
            } else if (entry >= kLeaf) {
                throw Exception(tableError(path, "a code extends another code."));
            }
            node = entry;
        }
        uint16_t& leaf = tree_[node][c.code & 1];
        if (leaf != kUnused) throw Exception(tableError(path, "a code extends another code."));
        leaf = uint16_t(kLeaf + descriptor_.values[j]);
    }
}

std::unique_ptr<CodeBlockState> HuffmanDecoder::decompress(std::istream& in, const std::string& path,
                                                           int32_t* out, const Region& cb,
                                                           const Region& wanted,
                                                           const CodeBlockState* resume) const {
    if (out == nullptr || cb.isEmpty() || wanted.isEmpty() || wanted.x0 < cb.x0 ||
        wanted.x1 > cb.x1 || wanted.y0 < cb.y0 || wanted.y1 > cb.y1)
        throw InvalidArgumentException("decompress: the wanted rectangle must lie within the code block");
    const int64_t cbW = int64_t(cb.x1) - cb.x0 + 1;
    const int64_t cbH = int64_t(cb.y1) - cb.y0 + 1;
    // The count of the resume point is 32-bit: larger code blocks cannot be resumed.
    if (cbW * cbH > std::numeric_limits<int32_t>::max())
        throw InvalidArgumentException("decompress: code block of " + std::to_string(cbW) + " x " +
                                       std::to_string(cbH) + " coefficients in " + path +
                                       " is too large");

    BitReader reader(in, path);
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
                return nullptr;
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
        count = resume->count;
    }

    const int64_t wx0 = int64_t(wanted.x0) - cb.x0, wx1 = int64_t(wanted.x1) - cb.x0;
    const int64_t wy0 = int64_t(wanted.y0) - cb.y0, wy1 = int64_t(wanted.y1) - cb.y0;
    const int64_t outW = wx1 - wx0 + 1;
    const int64_t last = wy1 * cbW + wx1;
    int64_t row = count / cbW;
    int64_t col = count - row * cbW;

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
            entry = tree_[node][reader.bit(BitReader::kCode)];
            if (entry >= kLeaf) break;
            node = entry;
        }
        if (entry >= 2 * kLeaf) throw Exception(readErrorText(path));
        const int symbol = int(entry - kLeaf);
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
    state->count = int32_t(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
    return state;
}

}  // namespace Vantor
