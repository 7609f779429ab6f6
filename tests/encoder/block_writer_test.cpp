// File assembly: layout of the block index, shared all-zero streams, bytes
// after the last stream, and refusal of inconsistent content before writing.
#include "encoder/block_writer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "buffer/exception.h"
#include "encoder/code_block_writer.h"
#include "tests/support/entropy_fixture.h"

namespace Vantor {
namespace {

using orvex_test::be32At;

// One level, one band, 8 x 8 image: subband 0 of 4 x 4 with one block of four
// 2 x 2 code blocks, the other subbands without blocks.
FileContent smallContent() {
    FileContent c;
    c.header = HeaderFacts{8, 8, 1, 1, {1, 0, 0}};
    c.subbands.resize(4);
    BlockContent block;
    block.support = {0, 3, 0, 3};
    BandContent band;
    band.present = true;
    band.binWidth = 2.0f;
    band.codeBlockWidth = 2;
    band.codeBlockHeight = 2;
    const int32_t values[4] = {0, 0, 5, 0};
    HuffmanTable table;
    for (int j = 0; j < 4; ++j) {
        std::vector<int32_t> ix(4, 0);
        ix[0] = values[j];
        band.codeBlocks.push_back(encodeCodeBlock(ix.data(), 2, 2, 2, &table));
        if (values[j]) band.table = table.descriptor();
    }
    block.bands.push_back(band);
    c.subbands[0].blocks.push_back(block);
    return c;
}

std::vector<uint8_t> write(const FileContent& c) {
    std::ostringstream out;
    writeOrvexFile(out, c);
    const std::string s = out.str();
    return {s.begin(), s.end()};
}

TEST(BlockWriter, LayoutSharesEmptyStreamsAndEndsWithAMarker) {
    const FileContent c = smallContent();
    const std::vector<uint8_t> f = write(c);
    // Header, 4 table entries, the (empty) metadata pointer.
    const size_t first = 23 + 16 + 6;
    EXPECT_EQ(be32At(f, 23), first);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 39, f.begin() + 45), std::vector<uint8_t>(6, 0));
    // Subband 0 holds one record (1 band + 4 values); the others follow it.
    EXPECT_EQ(be32At(f, 27), first + size_t(subbandHeaderSize(1, 1)));
    const size_t band = be32At(f, first + 8);
    const size_t v = c.subbands[0].blocks[0].bands[0].table.values.size();
    const size_t offsets = band + 18 + v + 12;
    // The three all-zero code blocks point at one 2-byte stream.
    EXPECT_EQ(be32At(f, offsets), be32At(f, offsets + 4));
    EXPECT_EQ(be32At(f, offsets), be32At(f, offsets + 12));
    EXPECT_NE(be32At(f, offsets), be32At(f, offsets + 8));
    const size_t streams = 2 + c.subbands[0].blocks[0].bands[0].codeBlocks[2].size();
    EXPECT_EQ(f.size(), offsets + 16 + streams + 2);
    // Without metadata the file still does not end right after a stream.
    EXPECT_EQ(f[f.size() - 2], 0xFF);
    EXPECT_EQ(f[f.size() - 1], 0xD2);
}

TEST(BlockWriter, MetadataGoesLastBehindThePointer) {
    FileContent c = smallContent();
    c.metadata = {0xFF, 0xD1, 0, 1, 0, 0, 0xFF, 0xD2};
    const std::vector<uint8_t> f = write(c);
    EXPECT_EQ(f[39], 0xFF);
    EXPECT_EQ(f[40], 0xD0);
    EXPECT_EQ(be32At(f, 41), f.size() - 8);
    EXPECT_EQ(std::vector<uint8_t>(f.end() - 8, f.end()), c.metadata);
}

TEST(BlockWriter, InconsistentContentIsRefusedBeforeWriting) {
    struct Case {
        const char* name;
        std::function<void(FileContent&)> damage;
    };
    const Case cases[] = {
        {"subband count", [](FileContent& c) { c.subbands.pop_back(); }},
        {"band count", [](FileContent& c) { c.subbands[0].blocks[0].bands.push_back({}); }},
        {"code-block count",
         [](FileContent& c) { c.subbands[0].blocks[0].bands[0].codeBlocks.pop_back(); }},
        {"stream start",
         [](FileContent& c) { c.subbands[0].blocks[0].bands[0].codeBlocks[1] = {0xFF, 0xA4}; }},
        {"code-block size", [](FileContent& c) { c.subbands[0].blocks[0].bands[0].codeBlockWidth = 0; }},
        {"empty support", [](FileContent& c) { c.subbands[0].blocks[0].support = {2, 1, 0, 3}; }},
        {"table", [](FileContent& c) { c.subbands[0].blocks[0].bands[0].table.values.push_back(9); }},
        {"metadata", [](FileContent& c) { c.metadata = {0x00, 0xD1}; }},
    };
    for (const Case& k : cases) {
        FileContent c = smallContent();
        k.damage(c);
        std::ostringstream out;
        EXPECT_THROW(writeOrvexFile(out, c), InvalidArgumentException) << k.name;
        EXPECT_TRUE(out.str().empty()) << k.name;
    }
}

}  // namespace
}  // namespace Vantor
