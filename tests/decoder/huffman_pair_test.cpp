// The paired Huffman decode against two single decodes: two code blocks of
// one stream decoded side by side must give exactly what decoding them one
// after the other gives (coefficients, resume points, errors, where the
// stream is left).
#include "decoder/huffman_decoder.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>

#include "buffer/exception.h"
#include "encoder/code_block_writer.h"

namespace Vantor {
namespace {

const std::string kPath = "pair.orx";
const std::string kSeekFailure = "Error reading pair.orx.";

// What a decode of one code block shows to its caller.
struct Outcome {
    std::vector<int32_t> out;
    bool hasState = false;
    CodeBlockState state;
    std::string error;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "error '" << o.error << "' state " << o.hasState;
    if (o.hasState)
        os << " {" << o.state.position << ", " << int(o.state.currentByte) << ", "
           << int(o.state.bitPosition) << ", " << o.state.count << ", " << int(o.state.ended) << "}";
    return os;
}

// One code block of the test stream and the request made of it.
struct Side {
    std::unique_ptr<HuffmanDecoder> decoder;
    int64_t start = 0;  // offset of its 0xFF 0xA3
    Region codeBlock, wanted;
    std::unique_ptr<CodeBlockState> resume;
};

std::vector<int32_t> randomIndices(std::mt19937& g, int32_t w, int32_t h, double density) {
    std::vector<int32_t> v(size_t(w) * size_t(h), 0);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int32_t> small(-6, 6), medium(-300, 300), large(-32768, 32768);
    for (int32_t& x : v) {
        if (u(g) >= density) continue;
        const double kind = u(g);
        x = kind < 0.85 ? small(g) : kind < 0.97 ? medium(g) : large(g);
    }
    return v;
}

// Appends a w x h code block of the given density (all zero when density is
// 0: then its stream is the bare marker) and the bytes after it to `bytes`.
Side addCodeBlock(std::mt19937& g, std::string& bytes, int32_t w, int32_t h, double density,
                  const std::string& trailer, bool pairTable = true) {
    Side s;
    s.start = int64_t(bytes.size());
    s.codeBlock = Region{0, w - 1, 0, h - 1};
    s.wanted = s.codeBlock;
    HuffmanTable table;
    if (density == 0.0) {
        bytes += "\xFF\xA3";
        // Any table will do for a code block without data.
        const std::vector<int32_t> v = randomIndices(g, 16, 16, 0.5);
        encodeCodeBlock(v.data(), 16, 16, 16, &table);
    } else {
        const std::vector<int32_t> v = randomIndices(g, w, h, density);
        const std::vector<uint8_t> stream = encodeCodeBlock(v.data(), w, w, h, &table);
        bytes.append(stream.begin(), stream.end());
    }
    bytes += trailer;
    s.decoder = std::make_unique<HuffmanDecoder>(table.counts, table.values);
    if (pairTable) s.decoder->preparePairs();
    return s;
}

Outcome single(std::istream& in, const Side& s) {
    Outcome o;
    o.out.assign(size_t(s.wanted.width()) * size_t(s.wanted.height()), 3);
    try {
        if (!s.resume) {
            in.clear();
            in.seekg(s.start);
        }
        in.clear();
        std::unique_ptr<CodeBlockState> state =
            s.decoder->decompress(in, kPath, o.out.data(), s.codeBlock, s.wanted, s.resume.get());
        o.hasState = state != nullptr;
        if (state) o.state = *state;
    } catch (const Exception& e) {
        o.error = messageOf(e);
    }
    return o;
}

std::string errorOf(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const Exception& x) {
        return messageOf(x);
    }
}

// Decodes a then b one at a time and as a pair, and compares.
void expectPairMatches(const std::string& bytes, const Side& a, const Side& b, const std::string& what) {
    std::istringstream serialIn(bytes);
    const Outcome serialA = single(serialIn, a);
    Outcome serialB;
    if (serialA.error.empty()) serialB = single(serialIn, b);
    serialIn.clear();
    const std::streamoff serialAt = serialIn.tellg();

    std::istringstream pairIn(bytes);
    Outcome pairA, pairB;
    pairA.out.assign(serialA.out.size(), 3);
    pairB.out.assign(size_t(b.wanted.width()) * size_t(b.wanted.height()), 3);
    PairedDecode pa{a.decoder.get(), pairA.out.data(), a.codeBlock, a.wanted, a.resume.get(), a.start,
                    nullptr, nullptr, nullptr};
    PairedDecode pb{b.decoder.get(), pairB.out.data(), b.codeBlock, b.wanted, b.resume.get(), b.start,
                    nullptr, nullptr, nullptr};
    try {
        HuffmanDecoder::decompressPair(pairIn, kPath, pa, pb, kSeekFailure);
    } catch (const Exception& e) {
        pairA.error = messageOf(e);
    }
    pairA.hasState = pa.state != nullptr;
    if (pa.state) pairA.state = *pa.state;
    ASSERT_EQ(serialA, pairA) << what << ": first code block";
    if (!serialA.error.empty()) {
        // b is not decoded then (its output may hold part of it).
        EXPECT_EQ(pb.state, nullptr) << what;
        EXPECT_FALSE(pb.error) << what;
        return;
    }
    pairB.hasState = pb.state != nullptr;
    if (pb.state) pairB.state = *pb.state;
    if (pb.error) pairB.error = errorOf(pb.error);
    ASSERT_EQ(serialB, pairB) << what << ": second code block";
    pairIn.clear();
    EXPECT_EQ(serialAt, std::streamoff(pairIn.tellg())) << what << ": stream position";
}

// Damages the data of the code block that starts at `start` and ends before
// `end`: a flipped byte, an early marker or a lone 0xFF.
void damage(std::mt19937& g, std::string& bytes, int64_t start, int64_t end) {
    if (end - start < 4) return;
    const size_t at = size_t(std::uniform_int_distribution<int64_t>(start + 2, end - 1)(g));
    switch (g() % 3) {
        case 0: bytes[at] = char(g()); break;
        case 1: bytes.insert(at, "\xFF\xD9"); break;
        default: bytes[at] = '\xFF'; break;
    }
}

const std::string kNextStructure = "\xFF\xD1\x00\x01";

TEST(HuffmanPairedDecode, MatchesTwoSingleDecodes) {
    struct Case {
        const char* what;
        int32_t wA, hA;
        double densityA;
        int32_t wB, hB;
        double densityB;
        bool bEndsTheFile;  // no byte after b's data
    };
    const Case cases[] = {
        {"two dense blocks", 256, 64, 0.7, 256, 64, 0.6, false},
        {"dense and sparse", 256, 64, 0.8, 200, 80, 0.03, false},
        {"sparse and dense", 128, 128, 0.02, 256, 64, 0.9, false},
        {"a short first one", 64, 2, 0.5, 256, 64, 0.5, false},
        {"a short second one", 256, 64, 0.5, 100, 1, 0.5, false},
        {"the first all zero", 256, 64, 0.0, 256, 64, 0.5, false},
        {"the second all zero", 256, 64, 0.5, 256, 64, 0.0, false},
        {"the second ends the file", 256, 64, 0.5, 256, 64, 0.5, true},
        {"both large", 512, 256, 0.4, 512, 256, 0.5, true},
    };
    std::mt19937 g(4242);
    for (const Case& c : cases) {
        for (int variant = 0; variant < 6; ++variant) {
            std::string bytes = "garbage!";
            Side a = addCodeBlock(g, bytes, c.wA, c.hA, c.densityA, kNextStructure);
            const int64_t endA = int64_t(bytes.size()) - int64_t(kNextStructure.size());
            Side b = addCodeBlock(g, bytes, c.wB, c.hB, c.densityB, c.bEndsTheFile ? "" : kNextStructure);
            const int64_t endB = int64_t(bytes.size()) - (c.bEndsTheFile ? 0 : int64_t(kNextStructure.size()));
            // 0: as they are; 1, 2: damage in a or b; 3: resumed part way;
            // 4: some rows only; 5: b without the pair table.
            std::string what = std::string(c.what) + " variant " + std::to_string(variant);
            if (variant == 1) {
                const size_t before = bytes.size();
                damage(g, bytes, a.start, endA);
                b.start += int64_t(bytes.size() - before);  // what damage inserted moves b
            }
            if (variant == 2) damage(g, bytes, b.start, endB);
            if (variant == 3) {
                // The top rows of each decoded alone, the rest resumed as a pair.
                for (Side* s : {&a, &b}) {
                    const int32_t h = s->codeBlock.height();
                    if (h < 2) continue;
                    const int32_t split = std::uniform_int_distribution<int32_t>(1, h - 1)(g);
                    std::istringstream in(bytes);
                    std::vector<int32_t> top(size_t(s->codeBlock.width()) * size_t(split));
                    in.seekg(s->start);
                    s->resume = s->decoder->decompress(in, kPath, top.data(), s->codeBlock,
                                                       Region{s->codeBlock.x0, s->codeBlock.x1, 0, split - 1},
                                                       nullptr);
                    s->wanted.y0 = split;
                }
            }
            if (variant == 4) {
                a.wanted.y1 = a.codeBlock.height() / 2;
                b.wanted.y1 = (b.codeBlock.height() + 1) / 3;
            }
            if (variant == 5) b.decoder = std::make_unique<HuffmanDecoder>(b.decoder->descriptor().counts,
                                                                          b.decoder->descriptor().values);
            expectPairMatches(bytes, a, b, what);
        }
    }
}

TEST(HuffmanPairedDecode, MatchesTwoSingleDecodesOnRandomDamage) {
    // Random sizes and densities with damage in either code block or both.
    std::mt19937 g(77);
    for (int iteration = 0; iteration < 300; ++iteration) {
        const auto size = [&](int32_t hi) { return std::uniform_int_distribution<int32_t>(1, hi)(g); };
        const auto density = [&] { return std::uniform_real_distribution<double>(0.01, 0.9)(g); };
        std::string bytes;
        Side a = addCodeBlock(g, bytes, size(300), size(60), density(), kNextStructure);
        const int64_t endA = int64_t(bytes.size()) - 4;
        Side b = addCodeBlock(g, bytes, size(300), size(60), density(), iteration % 3 ? kNextStructure : "");
        const int64_t endB = int64_t(bytes.size());
        const int where = iteration % 4;  // none, a, b, both
        if (where >= 2) damage(g, bytes, b.start, endB);
        if (where == 1 || where == 3) {
            const size_t before = bytes.size();
            damage(g, bytes, a.start, endA);
            b.start += int64_t(bytes.size() - before);  // what damage inserted moves b
        }
        expectPairMatches(bytes, a, b, "iteration " + std::to_string(iteration));
    }
}

TEST(HuffmanPairedDecode, SecondCodeBlockWithABadStartIsReportedAfterTheFirst) {
    std::mt19937 g(3);
    std::string bytes;
    Side a = addCodeBlock(g, bytes, 256, 32, 0.5, kNextStructure);
    Side b = addCodeBlock(g, bytes, 256, 32, 0.5, kNextStructure);
    bytes[size_t(b.start) + 1] = '\x00';  // not a code-block marker
    expectPairMatches(bytes, a, b, "bad marker");
    // A resume point that cannot be sought to.
    b.resume = std::make_unique<CodeBlockState>();
    b.resume->position = CodeBlockState::kInvalidPosition;
    expectPairMatches(bytes, a, b, "bad resume point");
}

TEST(HuffmanPairedDecode, ChainsOfPairsLeavingOneDecodePartWayMatchSingleDecodes) {
    // Runs of code blocks as the loader takes them: each pair leaves the one
    // the shared loop has not finished to go on with the next code block.
    // Every decode that completes equals its single decode, every one before
    // the first that fails completes, and that failure is the one reported.
    std::mt19937 g(2027);
    for (int iteration = 0; iteration < 120; ++iteration) {
        const int n = std::uniform_int_distribution<int>(2, 9)(g);
        std::string bytes = "x";
        std::vector<Side> sides;
        for (int i = 0; i < n; ++i) {
            const int32_t w = std::uniform_int_distribution<int32_t>(16, 260)(g);
            const int32_t h = std::uniform_int_distribution<int32_t>(1, 64)(g);
            const double density = g() % 8 == 0 ? 0.0 : std::uniform_real_distribution<double>(0.01, 0.9)(g);
            sides.push_back(addCodeBlock(g, bytes, w, h, density, kNextStructure));
        }
        if (iteration % 3 != 0) {
            // Damage one code block (the later ones move by what it inserts).
            const size_t k = size_t(std::uniform_int_distribution<int>(0, n - 1)(g));
            const int64_t end = k + 1 < sides.size() ? sides[k + 1].start - 4 : int64_t(bytes.size()) - 4;
            const size_t before = bytes.size();
            damage(g, bytes, sides[k].start, end);
            for (size_t j = k + 1; j < sides.size(); ++j) sides[j].start += int64_t(bytes.size() - before);
        }

        std::istringstream serialIn(bytes);
        std::vector<Outcome> serial;
        std::string serialError;
        size_t firstFailure = sides.size();
        for (const Side& s : sides) {
            serial.push_back(single(serialIn, s));
            if (!serial.back().error.empty() && firstFailure == sides.size()) {
                serialError = serial.back().error;
                firstFailure = serial.size() - 1;
            }
        }

        std::istringstream in(bytes);
        std::vector<std::vector<int32_t>> outs;
        std::vector<PairedDecode> decodes;
        for (const Side& s : sides) {
            outs.emplace_back(size_t(s.wanted.width()) * size_t(s.wanted.height()), 3);
            decodes.push_back(PairedDecode{s.decoder.get(), outs.back().data(), s.codeBlock, s.wanted,
                                           nullptr, s.start, nullptr, nullptr, nullptr});
        }
        std::vector<bool> done(sides.size(), false);
        std::vector<Outcome> got(sides.size());
        auto complete = [&](size_t i, std::unique_ptr<CodeBlockState> state) {
            done[i] = true;
            got[i].out = outs[i];
            got[i].hasState = state != nullptr;
            if (state) got[i].state = *state;
        };
        std::string error;
        std::optional<size_t> waiting;
        try {
            for (size_t i = 0; i < sides.size(); ++i) {
                if (!waiting) {
                    waiting = i;
                    continue;
                }
                PairedDecode& a = decodes[*waiting];
                PairedDecode& b = decodes[i];
                HuffmanDecoder::decompressPair(in, kPath, a, b, kSeekFailure, true);
                if (a.pending) {
                    complete(i, std::move(b.state));
                    continue;
                }
                complete(*waiting, std::move(a.state));
                waiting.reset();
                if (b.error) std::rethrow_exception(b.error);
                if (b.pending)
                    waiting = i;
                else
                    complete(i, std::move(b.state));
            }
            if (waiting) {
                PairedDecode& p = decodes[*waiting];
                if (p.pending) {
                    HuffmanDecoder::finishPending(p);
                } else {
                    in.clear();
                    in.seekg(p.start);
                    p.state = p.decoder->decompress(in, kPath, p.out, p.codeBlock, p.wanted, nullptr);
                }
                complete(*waiting, std::move(p.state));
            }
        } catch (const Exception& e) {
            error = messageOf(e);
        }
        const std::string what = "iteration " + std::to_string(iteration);
        EXPECT_EQ(error, serialError) << what;
        // One after the failure may have been finished while the one before
        // it was left part way: it is then complete and right.
        for (size_t i = 0; i < sides.size(); ++i) {
            if (i < firstFailure) {
                EXPECT_TRUE(done[i]) << what << " code block " << i;
            }
            if (done[i]) {
                EXPECT_EQ(got[i], serial[i]) << what << " code block " << i;
            }
        }
    }
}

}  // namespace
}  // namespace Vantor
