// Builds block-database fixtures from random indices through the writers.
#include "tests/support/entropy_fixture.h"

#include <algorithm>
#include <random>
#include <sstream>

#include "decoder/block_database.h"
#include "decoder/format_constants.h"
#include "encoder/block_layout.h"
#include "encoder/code_block_writer.h"
#include "encoder/huffman_builder.h"
#include "tests/support/fixture_file.h"

namespace orvex_test {

using namespace Vantor;

namespace {

// Fills the content of a complete file with seeded random indices and keeps those indices beside
// it, so a test can compare what a reader returns with what went in. Subbands are tiled into
// blocks, blocks hold one entry per band, and the code blocks of a band share one Huffman table. A
// single generator serves all draws, so the order and number of draws decide what a seed produces.
// The file is serialised once, after the last subband, and writeTo only copies those bytes to
// disk. Of the twenty equally likely kinds drawn here, sixteen give 0, so the data is sparse.
int32_t randomIndex(std::mt19937& g) {
    std::uniform_int_distribution<int> kind(0, 19);
    switch (kind(g)) {
        case 0: return std::uniform_int_distribution<int32_t>(-32768, 32768)(g);
        case 1: return std::uniform_int_distribution<int32_t>(-255, 255)(g);
        case 2:
        case 3: return std::uniform_int_distribution<int32_t>(-75, 75)(g);
        default: return 0;
    }
}

}  // namespace

// Reads through at(), so an offset with fewer than four bytes behind it throws std::out_of_range.
// Bytes 00 00 01 02 give 258.
uint32_t be32At(const std::vector<uint8_t>& b, size_t o) {
    return uint32_t(b.at(o)) << 24 | uint32_t(b.at(o + 1)) << 16 | uint32_t(b.at(o + 2)) << 8 |
           uint32_t(b.at(o + 3));
}

EntropyFixture makeEntropyFixture(const EntropyFixtureOptions& opt) {
    EntropyFixture f;
    std::mt19937 g(opt.seed);
    FileContent& c = f.content;
    c.header.version = {1, 0, 0};
    c.header.bands = opt.bands;
    c.header.levels = opt.levels;
    c.header.width = opt.width;
    c.header.height = opt.height;
    const int32_t S = int32_t(format::subbandCount(opt.levels));
    c.subbands.resize(size_t(S));
    f.indices.resize(size_t(S));
    for (int32_t s = 0; s < S; ++s) {
        SubbandContent& sub = c.subbands[size_t(s)];
        sub.ditherX = uint8_t(3 * s + 1);
        sub.ditherY = uint8_t(100 + s);
        // A listed subband keeps its dither values but gets no blocks and no indices. It also
        // takes no draws, so listing one changes the random content of the subbands after it.
        if (std::find(opt.emptySubbands.begin(), opt.emptySubbands.end(), s) != opt.emptySubbands.end())
            continue;
        const SubbandSize size = subbandSize(opt.width, opt.height, opt.levels, s);
        const std::vector<Region> blocks = tileBlocks(size.width, size.height, opt.blockSize);
        for (size_t k = 0; k < blocks.size(); ++k) {
            const Region& support = blocks[k];
            BlockContent block;
            block.support = support;
            auto& blockIndices = f.indices[size_t(s)].emplace_back();
            for (int32_t b = 0; b < opt.bands; ++b) {
                BandContent band;
                std::vector<int32_t>& ix = blockIndices.emplace_back();
                // Blocks 4, 9, 14 and so on lose every band but band 0. The default BandContent is
                // still pushed, since a band's position in block.bands is its number, and ix stays
                // empty to match.
                if (b >= 1 && k % 5 == 4) {
                    block.bands.push_back(band);
                    continue;
                }
                ix.resize(size_t(support.width()) * size_t(support.height()));
                const std::vector<Region> cbs =
                    codeBlocksOf(support, opt.codeBlockSize, opt.codeBlockSize);
                for (const Region& cb : cbs) {
                    // One draw decides for the whole code block. randomIndex is not called for a
                    // zero block.
                    const bool zero = std::bernoulli_distribution(0.25)(g);
                    // Region bounds are inclusive, hence <=. Cells are addressed relative to the
                    // support's corner, not the subband's.
                    for (int32_t y = cb.y0; y <= cb.y1; ++y)
                        for (int32_t x = cb.x0; x <= cb.x1; ++x)
                            ix[size_t(y - support.y0) * size_t(support.width()) + size_t(x - support.x0)] =
                                zero ? 0 : randomIndex(g);
                }
                // Symbol pass over every code block of the band, one table for all.
                SymbolFrequencies freq{};
                // The symbols are held back because none can be emitted before the table exists,
                // and the table needs the counts of all code blocks.
                std::vector<CodeBlockSymbols> symbols;
                for (const Region& cb : cbs)
                    symbols.push_back(codeBlockSymbols(
                        ix.data() + size_t(cb.y0 - support.y0) * size_t(support.width()) +
                            size_t(cb.x0 - support.x0),
                        support.width(), cb.width(), cb.height(), freq));
                const HuffmanTable table = buildHuffmanTable(freq);
                band.present = true;
                band.table = table.descriptor();
                // Steps of an eighth are exact in float: band 1 of block 3 gets 0.5 + 1 + 0.375 =
                // 1.875.
                band.binWidth = 0.5f + float(b) + float(k) / 8.0f;
                band.codeBlockWidth = opt.codeBlockSize;
                band.codeBlockHeight = opt.codeBlockSize;
                for (const CodeBlockSymbols& cs : symbols) emitCodeBlock(cs, table, band.codeBlocks.emplace_back());
                block.bands.push_back(std::move(band));
            }
            sub.blocks.push_back(std::move(block));
        }
    }
    std::ostringstream out;
    writeOrvexFile(out, c);
    const std::string s = out.str();
    f.bytes.assign(s.begin(), s.end());
    return f;
}

std::string EntropyFixture::writeTo(const std::string& dir, const std::string& name) const {
    return writeBytes(dir + "/" + name, bytes);
}

}  // namespace orvex_test
