// The table reader of the Huffman decoder against the bit-serial reader: on
// real code blocks, damaged ones and random bytes, both must give the same
// coefficients, resume states, errors and stream positions.
#include "decoder/huffman_decoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "buffer/exception.h"
#include "encoder/code_block_writer.h"
#include "tests/support/test_paths.h"

namespace Vantor {
namespace {

const std::string kPath = "table.orx";

// Everything a decode shows to its caller.
struct Outcome {
    std::vector<int32_t> out;
    bool hasState = false;
    CodeBlockState state;
    std::string error;
    std::streamoff streamAt = -1;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "error '" << o.error << "' state " << o.hasState;
    if (o.hasState)
        os << " {" << o.state.position << ", " << int(o.state.currentByte) << ", "
           << int(o.state.bitPosition) << ", " << o.state.count << "}";
    return os << " at " << o.streamAt;
}

// Decodes the rows of `wanted` in slices of `rowsPerCall`, resuming between
// them as the loader does strip by strip, and records what each call shows.
std::vector<Outcome> run(const HuffmanDecoder& dec, std::istream& in, const Region& cb,
                         const Region& wanted, int32_t rowsPerCall, DecodePath mode) {
    std::vector<Outcome> outcomes;
    std::unique_ptr<CodeBlockState> state;
    for (int32_t y0 = wanted.y0; y0 <= wanted.y1; y0 += rowsPerCall) {
        const Region slice{wanted.x0, wanted.x1, y0, std::min(wanted.y1, y0 + rowsPerCall - 1)};
        Outcome o;
        o.out.assign(size_t(slice.width()) * size_t(slice.height()), 3);
        try {
            std::unique_ptr<CodeBlockState> next =
                dec.decompress(in, kPath, o.out.data(), cb, slice, state.get(), mode);
            o.hasState = next != nullptr;
            if (next) o.state = *next;
            state = std::move(next);
        } catch (const Exception& e) {
            o.error = messageOf(e);
        }
        in.clear();
        o.streamAt = std::streamoff(in.tellg());
        outcomes.push_back(o);
        if (!o.error.empty() || !o.hasState) break;
    }
    return outcomes;
}

void expectSamePaths(const HuffmanDecoder& dec, const std::string& bytes, const Region& cb,
                     const Region& wanted, int32_t rowsPerCall, const std::string& what) {
    std::istringstream a(bytes), b(bytes);
    const std::vector<Outcome> serial = run(dec, a, cb, wanted, rowsPerCall, DecodePath::bitSerial);
    const std::vector<Outcome> table = run(dec, b, cb, wanted, rowsPerCall, DecodePath::table);
    ASSERT_EQ(serial.size(), table.size()) << what;
    for (size_t i = 0; i < serial.size(); ++i) ASSERT_EQ(serial[i], table[i]) << what << " call " << i;
    // The table reader that counts unplaced coefficients several codes at a
    // time and places two short codes per lookup.
    HuffmanDecoder skipping(dec.descriptor().counts, dec.descriptor().values);
    skipping.prepareSkipping();
    skipping.preparePairs();
    ASSERT_TRUE(skipping.preparedForSkipping() && skipping.preparedForPairs());
    std::istringstream c(bytes);
    const std::vector<Outcome> skipped = run(skipping, c, cb, wanted, rowsPerCall, DecodePath::table);
    ASSERT_EQ(serial.size(), skipped.size()) << what << " (skipping)";
    for (size_t i = 0; i < serial.size(); ++i)
        ASSERT_EQ(serial[i], skipped[i]) << what << " call " << i << " (skipping)";
}

// Random indices with a mix of the alphabet's cases: long zero runs, small
// values, 8- and 16-bit escapes, with density varying across the rows.
std::vector<int32_t> randomIndices(std::mt19937& g, int32_t w, int32_t h, double density) {
    std::vector<int32_t> v(size_t(w) * size_t(h), 0);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int32_t> small(-6, 6), medium(-300, 300), large(-32768, 32768);
    for (int32_t y = 0; y < h; ++y) {
        const double d = (y % 7 == 3) ? 0.0 : density * (0.5 + u(g));
        for (int32_t x = 0; x < w; ++x) {
            if (u(g) >= d) continue;
            const double kind = u(g);
            v[size_t(y) * size_t(w) + size_t(x)] =
                kind < 0.85 ? small(g) : kind < 0.97 ? medium(g) : large(g);
        }
    }
    return v;
}

struct Encoded {
    std::vector<uint8_t> stream;
    HuffmanTable table;
};

Encoded encodeRandom(std::mt19937& g, int32_t w, int32_t h, double density) {
    Encoded e;
    const std::vector<int32_t> v = randomIndices(g, w, h, density);
    e.stream = encodeCodeBlock(v.data(), w, w, h, &e.table);
    return e;
}

Region randomWanted(std::mt19937& g, const Region& cb) {
    auto pickRange = [&](int32_t lo, int32_t hi, int32_t& a, int32_t& b) {
        std::uniform_int_distribution<int32_t> d(lo, hi);
        a = d(g);
        b = d(g);
        if (a > b) std::swap(a, b);
    };
    Region r = cb;
    const int kind = std::uniform_int_distribution<int>(0, 3)(g);
    if (kind >= 1) pickRange(cb.y0, cb.y1, r.y0, r.y1);      // some rows, full width
    if (kind >= 2) pickRange(cb.x0, cb.x1, r.x0, r.x1);      // and some columns
    if (kind == 3) r.x0 = r.x1 = std::uniform_int_distribution<int32_t>(cb.x0, cb.x1)(g);
    return r;
}

TEST(HuffmanTableReader, MatchesTheBitSerialReaderOnRealCodeBlocks) {
    std::mt19937 g(20261222);
    const std::vector<uint8_t> trailers[] = {
        {0xFF, 0xD1, 0x00, 0x01},  // the next structure
        {0xFF, 0xA3, 0xFF, 0xA3},  // the next code blocks
        {0xFF, 0xFF, 0xD9},        // a fill byte before a marker
        {},                        // the end of the file right after the data
    };
    for (int iteration = 0; iteration < 240; ++iteration) {
        const int32_t w = std::uniform_int_distribution<int32_t>(1, 300)(g);
        const int32_t h = std::uniform_int_distribution<int32_t>(1, 90)(g);
        const double density = std::uniform_real_distribution<double>(0.0, 0.9)(g);
        const Encoded e = encodeRandom(g, w, h, density);
        const HuffmanDecoder dec(e.table.counts, e.table.values);
        const std::vector<uint8_t>& trailer = trailers[iteration % 4];
        std::string bytes(e.stream.begin(), e.stream.end());
        bytes.append(trailer.begin(), trailer.end());
        const Region cb{100, 100 + w - 1, 7, 7 + h - 1};
        const Region wanted = randomWanted(g, cb);
        const int32_t rowsPerCall = std::uniform_int_distribution<int32_t>(1, h)(g);
        const std::string what = "iteration " + std::to_string(iteration) + " " +
                                 std::to_string(w) + "x" + std::to_string(h);
        expectSamePaths(dec, bytes, cb, wanted, rowsPerCall, what);
        // A prefix of the stream: the file ends inside the data.
        const size_t cut = std::uniform_int_distribution<size_t>(2, bytes.size())(g);
        expectSamePaths(dec, bytes.substr(0, cut), cb, cb, h, what + " cut at " + std::to_string(cut));
    }
}

TEST(HuffmanTableReader, MatchesTheBitSerialReaderOnDamagedData) {
    std::mt19937 g(7);
    for (int iteration = 0; iteration < 300; ++iteration) {
        const int32_t w = std::uniform_int_distribution<int32_t>(8, 200)(g);
        const int32_t h = std::uniform_int_distribution<int32_t>(1, 40)(g);
        Encoded e = encodeRandom(g, w, h, 0.3);
        const HuffmanDecoder dec(e.table.counts, e.table.values);
        std::vector<uint8_t> bytes = e.stream;
        bytes.insert(bytes.end(), {0xFF, 0xD1, 0x00, 0x01});
        // Flip bytes, insert markers and lone 0xFF bytes after the header.
        const int damages = std::uniform_int_distribution<int>(1, 4)(g);
        for (int d = 0; d < damages && bytes.size() > 3; ++d) {
            const size_t at = std::uniform_int_distribution<size_t>(2, bytes.size() - 1)(g);
            switch (std::uniform_int_distribution<int>(0, 3)(g)) {
                case 0: bytes[at] = uint8_t(g()); break;
                case 1: bytes.insert(bytes.begin() + ptrdiff_t(at), {0xFF, 0xD9}); break;
                case 2: bytes[at] = 0xFF; break;
                default: bytes.insert(bytes.begin() + ptrdiff_t(at), {0xFF, 0x00}); break;
            }
        }
        const Region cb{0, w - 1, 0, h - 1};
        expectSamePaths(dec, std::string(bytes.begin(), bytes.end()), cb, randomWanted(g, cb),
                        std::uniform_int_distribution<int32_t>(1, h)(g),
                        "damaged " + std::to_string(iteration));
    }
}

TEST(HuffmanTableReader, StopsRightAfterTheLastWantedCoefficientBeforeAnEmptyRun) {
    // Four codes of two bits: 00 +1, 01 an empty run, 10 +2, 11 a run of one.
    // The stream begins +1, empty run, then +2 throughout: a pair lookup at
    // the first code holds both the value that completes a one-column
    // rectangle and the empty run after it, which a decode must not take
    // (its resume point lies right after the value).
    std::array<uint8_t, 16> counts{};
    counts[1] = 4;
    const HuffmanDecoder dec(counts, {181, 0, 182, 1});
    std::string bytes = "\xFF\xA3\x1A";
    bytes.append(200, '\xAA');
    bytes += "\xFF\xD9";
    const Region cb{0, 3, 0, 99};
    for (const Region& wanted : {Region{0, 0, 0, 0}, Region{0, 0, 0, 5}, Region{1, 2, 0, 3}})
        expectSamePaths(dec, bytes, cb, wanted, 1,
                        "columns " + std::to_string(wanted.x0) + "-" + std::to_string(wanted.x1));
}

TEST(HuffmanTableReader, MatchesTheBitSerialReaderOnRandomBytes) {
    // Random tables (some with codes longer than one lookup, some with unused
    // branches) over random bytes: markers, stuffing and bad codes everywhere.
    std::mt19937 g(99);
    for (int iteration = 0; iteration < 400; ++iteration) {
        std::array<uint8_t, 16> counts{};
        std::vector<uint8_t> values;
        uint32_t room = 2;  // codes still free at the current length
        for (int length = 1; length <= 16 && values.size() < 200; ++length) {
            const uint32_t n = std::uniform_int_distribution<uint32_t>(0, std::min<uint32_t>(room, 40))(g);
            counts[size_t(length - 1)] = uint8_t(n);
            for (uint32_t i = 0; i < n; ++i) values.push_back(uint8_t(g()));
            room = (room - n) * 2;
            if (room == 0) break;
        }
        if (values.size() > 255) continue;
        const HuffmanDecoder dec(counts, values);
        std::string bytes = "\xFF\xA3";
        const size_t n = std::uniform_int_distribution<size_t>(0, 3000)(g);
        const int ffPercent = std::uniform_int_distribution<int>(0, 10)(g);
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = uint8_t(g());
            if (int(g() % 100) < ffPercent) b = 0xFF;
            bytes.push_back(char(b));
            if (b == 0xFF && g() % 8 != 0) bytes.push_back('\0');
        }
        const int32_t w = std::uniform_int_distribution<int32_t>(1, 400)(g);
        const int32_t h = std::uniform_int_distribution<int32_t>(1, 30)(g);
        const Region cb{0, w - 1, 0, h - 1};
        expectSamePaths(dec, bytes, cb, randomWanted(g, cb),
                        std::uniform_int_distribution<int32_t>(1, h)(g),
                        "random " + std::to_string(iteration));
    }
}

TEST(HuffmanTableReader, LargeCodeBlockFromAFileAcrossChunks) {
    // A code block far larger than one read-ahead chunk, read from a real file
    // in strips of rows: every chunk border, stuffing byte and resume point
    // must land where the bit-serial reader puts it.
    std::mt19937 g(5);
    const int32_t w = 512, h = 512;
    const Encoded e = encodeRandom(g, w, h, 0.6);
    ASSERT_GT(e.stream.size(), size_t(100000));
    const std::string path = (orvex_test::scratchDir() / "table_reader_large.bin").string();
    {
        std::ofstream f(path, std::ios::binary);
        f.write("garbage!", 8);
        f.write(reinterpret_cast<const char*>(e.stream.data()), std::streamsize(e.stream.size()));
        f.write("\xFF\xD1\x00\x01", 4);
    }
    const HuffmanDecoder dec(e.table.counts, e.table.values);
    const Region cb{0, w - 1, 0, h - 1};
    for (const Region& wanted : {cb, Region{0, w - 1, 100, 383}, Region{37, 300, 0, h - 1}}) {
        for (int32_t rows : {128, 61}) {
            std::vector<std::vector<Outcome>> results;
            for (DecodePath mode : {DecodePath::bitSerial, DecodePath::table, DecodePath::automatic}) {
                std::ifstream in(path, std::ios::binary);
                in.seekg(8);
                results.push_back(run(dec, in, cb, wanted, rows, mode));
            }
            EXPECT_EQ(results[0], results[1]);
            EXPECT_EQ(results[0], results[2]);
            for (const Outcome& o : results[1]) EXPECT_EQ(o.error, "");
        }
    }
}

}  // namespace
}  // namespace Vantor
