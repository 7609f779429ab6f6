// Fuzz target: the Huffman decoder's tree construction and decompress over
// raw code-block streams with wanted rectangles and resume points, its
// decodes of two streams side by side, and the encoder's table builder and
// code-block writer in a round trip through it.
//
// Input, first byte = mode:
//   even: decoder mode. 16 code counts, their symbol values, 8 parameter
//         bytes (code-block size, wanted rectangle, resume row, flags), then
//         the stream (prefixed with 0xFF 0xA3 when flag bit 0 is set). Bits
//         1 and 2 of the mode byte build the decoder's skipping and pair
//         tables first; bit 3 also decodes two copies of the stream side by
//         side (decompressPair) against two decodes alone, bit 4 leaving
//         one of them part way.
//   odd:  round-trip mode. Parameter bytes, symbol frequencies and
//         quantisation indices drawn from the rest.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/format_constants.h"
#include "decoder/huffman_decoder.h"
#include "encoder/code_block_writer.h"
#include "encoder/huffman_builder.h"
#include "fuzz/fuzz_support.h"

namespace {

using Vantor::CodeBlockState;
using Vantor::HuffmanDecoder;
using Vantor::Region;

constexpr const char* kPath = "fuzz.stream";

// Reads the input from the front; bytes past the end read as 0.
struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint8_t u8() { return pos < size ? data[pos++] : (pos++, uint8_t(0)); }
    uint16_t u16() {
        uint16_t hi = u8();
        return uint16_t(hi << 8 | u8());
    }
    size_t left() const { return pos < size ? size - pos : 0; }
    const uint8_t* here() const { return data + std::min(pos, size); }
};

struct Decoded {
    bool ok = false;
    bool allZero = false;  // decompress returned no state
    std::vector<int32_t> values;
    std::unique_ptr<CodeBlockState> state;
    std::string error;
    std::streamoff streamPosition = -1;  // where the stream stands afterwards
};

// One decompress call from offset `start` of `stream`.
Decoded decodeWith(const HuffmanDecoder& dec, const std::vector<uint8_t>& stream, const Region& cb,
                   const Region& wanted, const CodeBlockState* resume, Vantor::DecodePath mode,
                   size_t start = 0) {
    Decoded d;
    d.values.assign(size_t(wanted.width()) * size_t(wanted.height()), 0);
    orvex_fuzz::ByteStreamBuf buf(stream.data(), stream.size());
    std::istream in(&buf);
    in.seekg(std::streamoff(start));
    d.ok = orvex_fuzz::runGuarded(
        [&] {
            try {
                d.state = dec.decompress(in, kPath, d.values.data(), cb, wanted, resume, mode);
            } catch (const Vantor::Exception& e) {
                d.error = Vantor::messageOf(e);
                throw;
            }
            d.allZero = d.state == nullptr;
        },
        "decompress");
    in.clear();
    d.streamPosition = std::streamoff(in.tellg());
    return d;
}

// Decodes with the table reader and with the bit-serial reader, which must
// agree on values, resume state, stream position and error; returns the first.
Decoded decode(const HuffmanDecoder& dec, const std::vector<uint8_t>& stream, const Region& cb,
               const Region& wanted, const CodeBlockState* resume) {
    Decoded table = decodeWith(dec, stream, cb, wanted, resume, Vantor::DecodePath::table);
    const Decoded serial = decodeWith(dec, stream, cb, wanted, resume, Vantor::DecodePath::bitSerial);
    if (table.ok != serial.ok || table.error != serial.error)
        orvex_fuzz::fault("table and bit-serial readers disagree: \"" + table.error + "\" against \"" +
                          serial.error + "\"");
    if (table.ok) {
        if (table.values != serial.values)
            orvex_fuzz::fault("table and bit-serial readers decode different values");
        if (bool(table.state) != bool(serial.state) ||
            (table.state && !(*table.state == *serial.state)))
            orvex_fuzz::fault("table and bit-serial readers leave different resume states");
        if (table.streamPosition != serial.streamPosition)
            orvex_fuzz::fault("table and bit-serial readers leave the stream at different positions");
    }
    return table;
}

// The values of `sub` (a rectangle inside `whole`) taken out of a decode of `whole`.
std::vector<int32_t> crop(const std::vector<int32_t>& values, const Region& whole, const Region& sub) {
    std::vector<int32_t> out;
    out.reserve(size_t(sub.width()) * size_t(sub.height()));
    for (int32_t y = sub.y0; y <= sub.y1; ++y)
        for (int32_t x = sub.x0; x <= sub.x1; ++x)
            out.push_back(values[size_t(y - whole.y0) * size_t(whole.width()) + size_t(x - whole.x0)]);
    return out;
}

// Whether a decode was refused for holding more bits than the coefficients
// it covers can need (the guard against streams of empty runs). That budget
// is the request's, so such a refusal may come for one request and not for
// another over the same data.
bool refusedForBits(const Decoded& d) {
    return !d.ok && d.error.find("far more bits than its coefficients need") != std::string::npos;
}

// Checks the decoder against itself. A decode split into two calls joined by
// the resume point reads exactly the symbols of one decode of the same rows,
// so both succeed or fail together and give the same values; and when the
// whole code block decodes, any wanted rectangle decodes to the same values.
// Refusals for too many bits are the exception: each call has its own budget.
void crossCheck(const HuffmanDecoder& dec, const std::vector<uint8_t>& stream, const Region& cb,
                const Region& wanted, int32_t splitRow) {
    Decoded part = decode(dec, stream, cb, wanted, nullptr);
    if (splitRow >= wanted.y0 && splitRow < wanted.y1) {
        const Region top{wanted.x0, wanted.x1, wanted.y0, splitRow};
        const Region bottom{wanted.x0, wanted.x1, splitRow + 1, wanted.y1};
        Decoded first = decode(dec, stream, cb, top, nullptr);
        bool splitOk = first.ok;
        bool splitRefusedForBits = refusedForBits(first);
        std::vector<int32_t> rest(size_t(bottom.width()) * size_t(bottom.height()), 0);
        if (first.ok && first.state) {
            Decoded second = decode(dec, stream, cb, bottom, first.state.get());
            splitOk = second.ok;
            splitRefusedForBits = refusedForBits(second);
            rest = second.values;
        }
        if (part.ok && !splitOk && !splitRefusedForBits)
            orvex_fuzz::fault("a decode split by its resume point fails where one decode succeeds");
        if (!part.ok && splitOk && !refusedForBits(part))
            orvex_fuzz::fault("a decode split by its resume point succeeds where one decode fails (\"" +
                              part.error + "\")");
        if (part.ok && splitOk && (first.values != crop(part.values, wanted, top) ||
                                   rest != crop(part.values, wanted, bottom)))
            orvex_fuzz::fault("a decode split by its resume point differs from one decode");
    }

    Decoded whole = decode(dec, stream, cb, cb, nullptr);
    if (!whole.ok || refusedForBits(part)) return;
    if (!part.ok) orvex_fuzz::fault("a wanted rectangle fails where the whole code block decodes");
    if (part.values != crop(whole.values, cb, wanted))
        orvex_fuzz::fault("a wanted rectangle decodes to other values than the whole code block");
    if (part.allZero != whole.allZero) orvex_fuzz::fault("all-zero answer depends on the rectangle");
}

// Two copies of the stream decoded side by side, each with its own wanted
// rectangle, must give what two decodes alone give: the same values and
// resume points, a's error thrown (b then not looked at), b's kept in
// b.error. With `leaveSecond` the one left part way is finished alone.
void pairedCheck(const HuffmanDecoder& dec, const std::vector<uint8_t>& stream, const Region& cb,
                 const Region& wantedA, const Region& wantedB, bool leaveSecond) {
    std::vector<uint8_t> bytes = stream;
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    // Each alone as decompressPair decodes it.
    const Vantor::DecodePath automatic = Vantor::DecodePath::automatic;
    const Decoded aloneA = decodeWith(dec, bytes, cb, wantedA, nullptr, automatic);
    const Decoded aloneB = decodeWith(dec, bytes, cb, wantedB, nullptr, automatic, stream.size());

    std::vector<int32_t> outA(size_t(wantedA.width()) * size_t(wantedA.height()), 0);
    std::vector<int32_t> outB(size_t(wantedB.width()) * size_t(wantedB.height()), 0);
    Vantor::PairedDecode a{&dec, outA.data(), cb, wantedA, nullptr, 0, nullptr, nullptr, nullptr};
    Vantor::PairedDecode b{&dec, outB.data(), cb, wantedB, nullptr, int64_t(stream.size()),
                           nullptr, nullptr, nullptr};
    orvex_fuzz::ByteStreamBuf buf(bytes.data(), bytes.size());
    std::istream in(&buf);
    // A decode left part way keeps using the path: it must outlive the call.
    const std::string path = kPath;
    std::string errorA;
    auto messageOf = [](const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const Vantor::Exception& x) {
            return Vantor::messageOf(x);
        } catch (...) {
            orvex_fuzz::fault("decompressPair: a decode threw a foreign exception");
        }
    };
    const bool okA = orvex_fuzz::runGuarded(
        [&] {
            try {
                HuffmanDecoder::decompressPair(in, path, a, b, "seek failed", leaveSecond);
                if (a.pending) HuffmanDecoder::finishPending(a);
            } catch (const Vantor::Exception& e) {
                errorA = Vantor::messageOf(e);
                throw;
            }
        },
        "decompressPair");
    if (okA != aloneA.ok || errorA != aloneA.error)
        orvex_fuzz::fault("decompressPair: the first decode ends otherwise than alone (\"" + errorA +
                          "\" against \"" + aloneA.error + "\")");
    if (!okA) return;
    auto sameState = [](const std::unique_ptr<CodeBlockState>& x, const std::unique_ptr<CodeBlockState>& y) {
        return bool(x) == bool(y) && (!x || *x == *y);
    };
    if (outA != aloneA.values || !sameState(a.state, aloneA.state))
        orvex_fuzz::fault("decompressPair: the first decode differs from one alone");

    std::string errorB;
    if (b.pending) {
        try {
            HuffmanDecoder::finishPending(b);
        } catch (...) {
            b.error = std::current_exception();
        }
    }
    if (b.error) errorB = messageOf(b.error);
    if (bool(b.error) == aloneB.ok || errorB != aloneB.error)
        orvex_fuzz::fault("decompressPair: the second decode ends otherwise than alone (\"" + errorB +
                          "\" against \"" + aloneB.error + "\")");
    if (!b.error && (outB != aloneB.values || !sameState(b.state, aloneB.state)))
        orvex_fuzz::fault("decompressPair: the second decode differs from one alone");
}

void decoderMode(Cursor& c, uint8_t mode) {
    std::array<uint8_t, 16> counts{};
    int total = 0;
    for (uint8_t& n : counts) {
        n = c.u8();
        total += n;
    }
    std::vector<uint8_t> values;
    for (int i = 0; i < std::min(total, 300); ++i) values.push_back(c.u8());

    const int32_t cbW = 1 + c.u8() % 64;
    const int32_t cbH = 1 + c.u8() % 64;
    const int32_t x0 = c.u8() % cbW, y0 = c.u8() % cbH;
    const int32_t x1 = x0 + c.u8() % (cbW - x0), y1 = y0 + c.u8() % (cbH - y0);
    const int32_t splitRow = y0 + c.u8() % (y1 - y0 + 1);
    const uint8_t flags = c.u8();

    std::vector<uint8_t> stream;
    if (flags & 1) stream = {Vantor::format::kMarker, Vantor::format::kCodeBlockMarker};
    stream.insert(stream.end(), c.here(), c.here() + c.left());

    std::unique_ptr<HuffmanDecoder> dec;
    if (!orvex_fuzz::runGuarded([&] { dec = std::make_unique<HuffmanDecoder>(counts, values, kPath); },
                                "HuffmanDecoder"))
        return;
    // Code-block rectangles need not start at 0.
    const int32_t ox = (flags >> 1) & 7, oy = (flags >> 4) & 7;
    const Region cb{ox, ox + cbW - 1, oy, oy + cbH - 1};
    const Region wanted{ox + x0, ox + x1, oy + y0, oy + y1};
    // The tables only speed decoding up: results are the same either way.
    if (mode & 2) dec->prepareSkipping();
    if (mode & 4) dec->preparePairs();
    crossCheck(*dec, stream, cb, wanted, oy + splitRow);
    if (mode & 8) {
        // Whole rows from the first one on, what the shared loop takes: to
        // the wanted rectangle's last row and the whole code block; then the
        // rectangle as asked, which the loop leaves to decodes alone.
        const Region rows{cb.x0, cb.x1, cb.y0, wanted.y1};
        pairedCheck(*dec, stream, cb, rows, cb, mode & 16);
        pairedCheck(*dec, stream, cb, wanted, rows, mode & 16);
    }

    // A resume point made up from the input: refused or decoded, never a crash.
    if (flags & 0x80) {
        CodeBlockState forged;
        forged.position = uint32_t(stream.size() > 0 ? c.u8() % (stream.size() + 2) : c.u8());
        forged.currentByte = c.u8();
        forged.bitPosition = uint8_t(c.u8() % 10);
        forged.count = int32_t(int8_t(c.u8())) * 7;
        decode(*dec, stream, cb, wanted, &forged);
    }
}

void roundTripMode(Cursor& c) {
    // The table builder alone, from arbitrary frequencies.
    Vantor::SymbolFrequencies freq{};
    const int distinct = c.u8();
    for (int i = 0; i < distinct; ++i) {
        const uint8_t s = c.u8();
        freq[s] += uint64_t(c.u16()) << (c.u8() % 24);
    }
    Vantor::HuffmanTable table;
    if (orvex_fuzz::runGuarded([&] { table = Vantor::buildHuffmanTable(freq); }, "buildHuffmanTable")) {
        for (int s = 0; s < 256; ++s) {
            const int n = table.lengths[size_t(s)];
            if ((freq[size_t(s)] != 0) != (n != 0)) orvex_fuzz::fault("a symbol's code presence is wrong");
            if (n > Vantor::format::kMaxHuffmanCodeLength) orvex_fuzz::fault("a code longer than 16 bits");
            if (n != 0 && table.codes[size_t(s)] == (1u << n) - 1)
                orvex_fuzz::fault("a code of 1 bits only, the padding of a stream");
        }
        if (!table.values.empty() &&
            !orvex_fuzz::runGuarded(
                [&] { HuffmanDecoder check(table.counts, table.values, kPath); }, "HuffmanDecoder"))
            orvex_fuzz::fault("the decoder refuses a table the builder made");
    }

    // Indices drawn from the input, coded and decoded again.
    const int32_t w = 1 + c.u8() % 48, h = 1 + c.u8() % 48;
    const uint8_t shape = c.u8();
    std::vector<int32_t> indices(size_t(w) * size_t(h), 0);
    for (int32_t& v : indices) {
        const uint8_t b = c.u8();
        if ((shape & 3) == 0 || b % (1 + (shape & 3) * 3) != 0) continue;  // mostly zeros
        const int32_t magnitude = (b & 0x40) ? int32_t(c.u16()) % 32769 : int32_t(b & 0x3F) + 1;
        v = (b & 0x80) ? -std::min(magnitude, 32768) : std::min(magnitude, 32768);
    }
    Vantor::HuffmanTable coded;
    std::vector<uint8_t> stream;
    if (!orvex_fuzz::runGuarded(
            [&] { stream = Vantor::encodeCodeBlock(indices.data(), w, w, h, &coded); }, "encode"))
        orvex_fuzz::fault("the code-block writer refuses codable indices");
    // Something always follows a stream in a file: here the next code block's marker.
    stream.push_back(Vantor::format::kMarker);
    stream.push_back(Vantor::format::kCodeBlockMarker);

    const Region cb{0, w - 1, 0, h - 1};
    const bool allZero = std::all_of(indices.begin(), indices.end(), [](int32_t v) { return v == 0; });
    if (allZero) {
        // No values: the table is empty and the stream is the bare marker.
        if (!coded.values.empty()) orvex_fuzz::fault("an all-zero code block got a table");
        return;
    }
    std::unique_ptr<HuffmanDecoder> dec;
    if (!orvex_fuzz::runGuarded(
            [&] { dec = std::make_unique<HuffmanDecoder>(coded.counts, coded.values, kPath); },
            "HuffmanDecoder"))
        orvex_fuzz::fault("the decoder refuses the writer's table");
    Decoded whole = decode(*dec, stream, cb, cb, nullptr);
    if (!whole.ok || whole.values != indices) orvex_fuzz::fault("a written code block decodes to other indices");
    const int32_t x0 = c.u8() % w, y0 = c.u8() % h;
    const Region wanted{x0, x0 + c.u8() % (w - x0), y0, y0 + c.u8() % (h - y0)};
    crossCheck(*dec, stream, cb, wanted, wanted.y0 + c.u8() % wanted.height());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvex_fuzz::applyFuzzLimits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Cursor c{data, size, 1};
    if (data[0] & 1)
        roundTripMode(c);
    else
        decoderMode(c, data[0]);
    return 0;
}
