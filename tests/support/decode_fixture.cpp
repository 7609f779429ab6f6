// Decoder fixtures: random indices written through the project's writers,
// and their reference decode.
#include "tests/support/decode_fixture.h"

#include <cmath>
#include <filesystem>
#include <random>

#include "decoder/array2d.h"
#include "decoder/block_database.h"
#include "decoder/format_constants.h"
#include "decoder/sq_descriptor.h"
#include "decoder/subband.h"
#include "encoder/block_layout.h"
#include "encoder/block_writer.h"
#include "encoder/code_block_writer.h"
#include "encoder/huffman_builder.h"
#include "tests/support/fixture_file.h"

namespace orvex_test {

namespace {

// Writes random quantisation indices to an Orvex file through the encoder's writers and keeps a
// copy, so the expected decode is computed without reading the file back. makeDecodeFixture fills
// indices, present, blocks and dither in step with the content it writes, and the DecodeFixture
// methods work from those members and the options. reference dequantises with the width from
// effectiveBinWidth, which divides the stored width by the leaf weight and by kScaleBinBase to the
// power of scale, in double until the final narrowing to float.
float effectiveBinWidth(float binWidth, float weight, int32_t scale) {
    return float(((1.0 / std::pow(Vantor::format::kScaleBinBase, double(scale))) / double(weight)) *
                 double(binWidth));
}

}  // namespace

int32_t DecodeFixture::subbandWidth(int32_t n) const {
    return Vantor::subbandSize(options.width, options.height, options.levels, n).width;
}

int32_t DecodeFixture::subbandHeight(int32_t n) const {
    return Vantor::subbandSize(options.width, options.height, options.levels, n).height;
}

int64_t DecodeFixture::storedCoefficients() const {
    // A band absent from a block adds nothing: a 32 by 13 block with two of three bands present
    // adds 2 * 416 = 832. The sum and the products are 64-bit.
    int64_t total = 0;
    for (size_t n = 0; n < blocks.size(); ++n)
        for (size_t k = 0; k < blocks[n].size(); ++k)
            for (int32_t b = 0; b < options.bands; ++b)
                if (present[n][k][size_t(b)])
                    total += int64_t(blocks[n][k].width()) * blocks[n][k].height();
    return total;
}

int64_t DecodeFixture::codedCoefficients() const {
    int64_t total = 0;
    for (size_t n = 0; n < blocks.size(); ++n) {
        const size_t w = size_t(subbandWidth(int32_t(n)));
        for (size_t k = 0; k < blocks[n].size(); ++k)
            for (int32_t b = 0; b < options.bands; ++b) {
                if (!present[n][k][size_t(b)]) continue;
                for (const Vantor::Region& cb : Vantor::codeBlocksOf(
                         blocks[n][k], options.codeBlockWidth, options.codeBlockHeight)) {
                    // One nonzero index makes the whole code block count: a 16 by 8 one holding a
                    // single 1 adds 128, one of zeros adds nothing. Its bounds are inclusive and
                    // in subband coordinates, so rows are w apart.
                    bool nonzero = false;
                    for (int32_t y = cb.y0; y <= cb.y1 && !nonzero; ++y)
                        for (int32_t x = cb.x0; x <= cb.x1 && !nonzero; ++x)
                            nonzero = indices[n][size_t(b)][size_t(y) * w + size_t(x)] != 0;
                    if (nonzero) total += int64_t(cb.width()) * cb.height();
                }
            }
    }
    return total;
}

Vantor::ReferenceBand DecodeFixture::reference(int32_t band, int32_t scale) const {
    using namespace Vantor;
    const int32_t count = int32_t(format::subbandCount(options.levels));
    std::vector<ReferenceBand> planes;
    for (int32_t n = 0; n < count; ++n) {
        ReferenceBand plane(subbandWidth(n), subbandHeight(n));
        const float weight = leafWeight(n, options.levels, scale);
        for (size_t k = 0; k < blocks[size_t(n)].size(); ++k) {
            // A band stored without data is skipped, so this part of the plane keeps the values it
            // was constructed with.
            if (!present[size_t(n)][k][size_t(band)]) continue;
            const Region& r = blocks[size_t(n)][k];
            Array2D<int32_t> q(r.width(), r.height(), 1);
            for (int32_t y = 0; y < r.height(); ++y)
                for (int32_t x = 0; x < r.width(); ++x)
                    q.at(x, y) = indices[size_t(n)][size_t(band)][size_t(r.y0 + y) * size_t(plane.width) +
                                                                 size_t(r.x0 + x)];
            SQDescriptor sq;
            // Only band 0 is ever dithered, and only when the options ask for it; the offsets are
            // the pair written with this subband.
            sq.dither = (band == 0 && options.dither) ? 1 : 0;
            sq.binWidth = effectiveBinWidth(options.binWidth, weight, scale);
            if (sq.dither) {
                sq.offsets[0] = dither[size_t(n)].first;
                sq.offsets[1] = dither[size_t(n)].second;
            }
            // q starts at (0, 0), so the block's origin within the subband has to be passed along
            // with it.
            Array2DFloat v = sq.dequantise(q, r.x0, r.y0);
            for (int32_t y = 0; y < r.height(); ++y)
                for (int32_t x = 0; x < r.width(); ++x) plane.at(r.x0 + x, r.y0 + y) = v.at(x, y);
        }
        planes.push_back(std::move(plane));
    }
    return referenceSynthesis(planes, options.levels, scale);
}

DecodeFixture makeDecodeFixture(const DecodeFixtureOptions& options, const std::string& dir,
                                const std::string& name) {
    using namespace Vantor;
    DecodeFixture fx;
    // This copy comes first because subbandWidth and subbandHeight read fx.options.
    fx.options = options;
    std::mt19937 rng(options.seed);
    // All draws come from one engine in a fixed order: the indices of a subband band by band, then
    // its two dither offsets. Adding, removing or moving a draw changes all later values for the
    // same seed.
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    const int32_t count = int32_t(format::subbandCount(options.levels));
    FileContent content;
    content.header.width = options.width;
    content.header.height = options.height;
    content.header.bands = options.bands;
    content.header.levels = options.levels;
    content.header.version = {1, 0, 0};
    fx.indices.resize(size_t(count));
    fx.present.resize(size_t(count));
    fx.blocks.resize(size_t(count));
    fx.dither.resize(size_t(count));
    for (int32_t n = 0; n < count; ++n) {
        const int32_t w = fx.subbandWidth(n), h = fx.subbandHeight(n);
        auto& planes = fx.indices[size_t(n)];
        planes.assign(size_t(options.bands), std::vector<int32_t>(size_t(w) * size_t(h), 0));
        for (int32_t b = 0; b < options.bands; ++b) {
            for (int32_t& v : planes[size_t(b)]) {
                // Subband 0 gets indices well above zero in band 0 and values around zero in the
                // other bands; the remaining subbands get the sparse mix below.
                if (n == 0) {
                    v = b == 0 ? uniform(40, 110) : uniform(-20, 20);
                    continue;
                }
                const int r = uniform(0, 999);
                // Of 1000 equally likely draws, 650 give zero, 300 a value within 9 of zero, 45
                // one within 150 and 5 one within 3000. Long zero runs, small values and rare
                // large ones thus all occur; r = 960, for instance, picks from -150 to 150.
                v = r < 650 ? 0 : r < 950 ? uniform(-9, 9) : r < 995 ? uniform(-150, 150)
                                                                     : uniform(-3000, 3000);
            }
        }
        SubbandContent sc;
        sc.ditherX = uint8_t(uniform(0, 255));
        sc.ditherY = uint8_t(uniform(0, 255));
        fx.dither[size_t(n)] = {sc.ditherX, sc.ditherY};
        fx.blocks[size_t(n)] = tileBlocks(w, h, options.blockSize);
        for (size_t k = 0; k < fx.blocks[size_t(n)].size(); ++k) {
            const Region& block = fx.blocks[size_t(n)][k];
            BlockContent bc;
            bc.support = block;
            std::vector<bool> present(size_t(options.bands), true);
            // k restarts in each subband, and k modulo the band count picks the band left out.
            // With absentBandEvery 5 and three bands, blocks 4, 9 and 14 lose bands 1, 0 and 2.
            // Zero turns this off and must be tested first, since it would be the divisor.
            if (options.absentBandEvery > 0 &&
                int32_t(k) % options.absentBandEvery == options.absentBandEvery - 1)
                present[k % size_t(options.bands)] = false;
            for (int32_t b = 0; b < options.bands; ++b) {
                BandContent band;
                band.present = present[size_t(b)];
                if (band.present) {
                    const std::vector<Region> cbs =
                        codeBlocksOf(block, options.codeBlockWidth, options.codeBlockHeight);
                    // One table serves all code blocks of this band in this block. The symbols of
                    // every code block must therefore be gathered, with freq accumulating, before
                    // the table is built and the first stream emitted.
                    SymbolFrequencies freq{};
                    std::vector<CodeBlockSymbols> symbols;
                    for (const Region& cb : cbs)
                        symbols.push_back(codeBlockSymbols(
                            planes[size_t(b)].data() + size_t(cb.y0) * size_t(w) + size_t(cb.x0), w,
                            cb.width(), cb.height(), freq));
                    const HuffmanTable table = buildHuffmanTable(freq);
                    band.table.counts = table.counts;
                    band.table.values = table.values;
                    band.binWidth = options.binWidth;
                    band.codeBlockWidth = options.codeBlockWidth;
                    band.codeBlockHeight = options.codeBlockHeight;
                    for (const CodeBlockSymbols& s : symbols) {
                        std::vector<uint8_t> stream;
                        emitCodeBlock(s, table, stream);
                        band.codeBlocks.push_back(std::move(stream));
                    }
                }
                // An absent band is appended too, so that the position in bc.bands remains the
                // band number.
                bc.bands.push_back(std::move(band));
            }
            fx.present[size_t(n)].push_back(present);
            sc.blocks.push_back(std::move(bc));
        }
        content.subbands.push_back(std::move(sc));
    }
    // The records are extended in a copy because options is const; fx.options.metadata therefore
    // does not show the added key. The dither offsets are written in either case.
    MetadataWriter metadata = options.metadata;
    if (!options.dither) metadata.addValue<uint8_t>("IMAGE::NO_DITHER", 0);
    const auto bytes = metadata.bytes();
    content.metadata.assign(bytes.begin(), bytes.end());

    fx.path = writeFile(std::filesystem::path(dir) / name,
                        [&](std::ostream& out) { writeOrvexFile(out, content); });
    return fx;
}

}  // namespace orvex_test
