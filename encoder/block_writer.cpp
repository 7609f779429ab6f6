// Byte writers for the block index and the layout of a whole file.
#include "encoder/block_writer.h"

#include <limits>
#include <string>

#include "buffer/exception.h"
#include "decoder/format_constants.h"
#include "encoder/header_writer.h"

namespace Vantor {

namespace {

// Recognises a code block without a single nonzero index. emitCodeBlock appends no data for an
// empty symbol list, so such a stream is the bare two-byte marker, and layOut can point several
// code blocks of a band at one copy of it.
bool isAllZeroStream(const std::vector<uint8_t>& s) {
    return s.size() == 2 && s[0] == format::kMarker && s[1] == format::kCodeBlockMarker;
}

[[noreturn]] void refuse(const std::string& what) {
    throw InvalidArgumentException("writeOrvexFile: " + what);
}

std::string where(size_t s, size_t k) {
    return "subband " + std::to_string(s) + ", block " + std::to_string(k);
}

// Refuses content that the byte layout cannot express. writeOrvexFile runs it before layOut and
// before the first output byte, so a throw here leaves the stream untouched.
void validate(const FileContent& c) {
    const HeaderFacts& h = c.header;
    if (h.bands < 1 || h.levels < 0) refuse("the header needs at least one band and no negative level count");
    if (int64_t(c.subbands.size()) != format::subbandCount(h.levels))
        refuse(std::to_string(c.subbands.size()) + " subbands for " + std::to_string(h.levels) +
               " levels");
    // The second byte must not be 0 because 0xFF 0x00 is how coded data spells a plain 0xFF byte,
    // not a marker.
    if (!c.metadata.empty() && (c.metadata.size() < 2 || c.metadata[0] != format::kMarker ||
                                c.metadata[1] == 0))
        refuse("the metadata block must begin with a marker");
    for (size_t s = 0; s < c.subbands.size(); ++s) {
        const auto& blocks = c.subbands[s].blocks;
        if (blocks.size() > size_t(std::numeric_limits<int32_t>::max())) refuse("too many blocks");
        for (size_t k = 0; k < blocks.size(); ++k) {
            const BlockContent& b = blocks[k];
            if (b.support.isEmpty() || b.support.x0 < 0 || b.support.y0 < 0)
                refuse(where(s, k) + ": empty or negative support");
            // subbandHeaderSize takes the record length from the header's band count, so a block
            // with another number of bands would shift everything placed after its subband header.
            if (int64_t(b.bands.size()) != h.bands)
                refuse(where(s, k) + ": " + std::to_string(b.bands.size()) + " bands for " +
                       std::to_string(h.bands));
            for (const BandContent& band : b.bands) {
                // An absent band is stored as offset 0 alone, so its remaining fields may hold
                // anything.
                if (!band.present) continue;
                if (band.codeBlockWidth <= 0 || band.codeBlockHeight <= 0)
                    refuse(where(s, k) + ": code-block size must be positive");
                // A band header has no length field for its value list; the sixteen counts are all
                // that gives it. Their sum must therefore equal the number of values, or the bin
                // width and the fields after it would be looked for in the wrong place.
                size_t total = 0;
                for (uint8_t n : band.table.counts) total += n;
                if (total != band.table.values.size() || total > size_t(format::kMaxHuffmanSymbols))
                    refuse(where(s, k) + ": Huffman counts and values disagree");
                // Rounded up, so a narrower last column counts too: a block 256 wide with code
                // blocks 100 wide has (256 + 99) / 100 = 3 columns. The sum is formed in 64 bits
                // so that large sizes cannot overflow.
                const int64_t cols =
                    (int64_t(b.support.width()) + band.codeBlockWidth - 1) / band.codeBlockWidth;
                const int64_t rows =
                    (int64_t(b.support.height()) + band.codeBlockHeight - 1) / band.codeBlockHeight;
                if (int64_t(band.codeBlocks.size()) != cols * rows)
                    refuse(where(s, k) + ": " + std::to_string(band.codeBlocks.size()) +
                           " code blocks for a grid of " + std::to_string(cols * rows));
                for (const auto& stream : band.codeBlocks)
                    if (stream.size() < 2 || stream[0] != format::kMarker ||
                        stream[1] != format::kCodeBlockMarker)
                        refuse(where(s, k) + ": a code-block stream does not begin with 0xFF 0xA3");
            }
        }
    }
}

// Offsets of everything the file holds, computed before a byte is written.
struct Layout {
    // One entry per subband, in the order of FileContent::subbands.
    std::vector<uint32_t> subbandOffsets;
    // [s][k][b]: band header offset (0 when absent) and code-block offsets.
    std::vector<std::vector<std::vector<uint32_t>>> bandOffsets;
    std::vector<std::vector<std::vector<std::vector<uint32_t>>>> codeBlockOffsets;
    // [s][k][b][j]: whether stream j is written (false: it reuses a shared empty stream).
    std::vector<std::vector<std::vector<std::vector<bool>>>> written;
    // Position of the metadata block, or of the two closing bytes when there is none; it is
    // written to the file only in the first case.
    uint32_t metadataOffset = 0;
};

// Walks the content in the order in which writeOrvexFile writes it and gives each piece the next
// free offset. The positions are not compared with the stream later, so a change to the order or
// size of anything written must be made in both functions.
Layout layOut(const FileContent& c) {
    Layout l;
    const int64_t bands = c.header.bands;
    // The fixed start of the file: the header, four bytes per subband in the table and six for the
    // metadata pointer, which are taken up even without metadata. With 7 subbands that is
    // kHeaderSize + 28 + 6.
    int64_t offset = kHeaderSize + 4 * int64_t(c.subbands.size()) + 6;
    // Hands out the current end of the file and moves it on by `size`. The end is kept in 64 bits
    // and tested before the narrowing, so no returned offset has wrapped.
    auto place = [&offset](int64_t size) {
        if (offset > int64_t(std::numeric_limits<uint32_t>::max()) - size)
            refuse("the file would exceed the 4 GiB that 32-bit offsets address");
        const int64_t at = offset;
        offset += size;
        return uint32_t(at);
    };
    // All subband headers with their records come before the first band header, so they are placed
    // in a loop of their own.
    for (const SubbandContent& s : c.subbands)
        l.subbandOffsets.push_back(place(subbandHeaderSize(int64_t(s.blocks.size()), bands)));
    const size_t S = c.subbands.size();
    l.bandOffsets.resize(S);
    l.codeBlockOffsets.resize(S);
    l.written.resize(S);
    for (size_t s = 0; s < S; ++s) {
        const auto& blocks = c.subbands[s].blocks;
        l.bandOffsets[s].resize(blocks.size());
        l.codeBlockOffsets[s].resize(blocks.size());
        l.written[s].resize(blocks.size());
        for (size_t k = 0; k < blocks.size(); ++k) {
            for (const BandContent& band : blocks[k].bands) {
                std::vector<uint32_t> cbOffsets;
                std::vector<bool> written;
                // 0 can mean "absent" because the file's fixed start lies there and no band header
                // can.
                uint32_t bandOffset = 0;
                if (band.present) {
                    bandOffset = place(bandHeaderSize(int64_t(band.table.values.size()),
                                                      int64_t(band.codeBlocks.size())));
                    // Starts anew for each band; -1 means no empty stream has been placed yet. The
                    // first one is placed like any other and later ones reuse its offset. Streams
                    // of 2 (empty), 10 and 2 (empty) bytes from offset 1000 get 1000, 1002 and
                    // 1000, and the next piece goes to 1012.
                    int64_t sharedEmpty = -1;
                    for (const auto& stream : band.codeBlocks) {
                        if (isAllZeroStream(stream) && sharedEmpty >= 0) {
                            cbOffsets.push_back(uint32_t(sharedEmpty));
                            written.push_back(false);
                            continue;
                        }
                        const uint32_t at = place(int64_t(stream.size()));
                        if (isAllZeroStream(stream)) sharedEmpty = at;
                        cbOffsets.push_back(at);
                        written.push_back(true);
                    }
                }
                // Absent bands get entries as well, so that index b stays the band's number.
                l.bandOffsets[s][k].push_back(bandOffset);
                l.codeBlockOffsets[s][k].push_back(std::move(cbOffsets));
                l.written[s][k].push_back(std::move(written));
            }
        }
    }
    l.metadataOffset = place(c.metadata.empty() ? 2 : int64_t(c.metadata.size()));
    return l;
}

}  // namespace

// Eight bytes, the constant part of subbandHeaderSize.
void writeSubbandHeader(std::ostream& out, uint8_t ditherX, uint8_t ditherY, uint32_t numBlocks) {
    out.put(char(format::kMarker));
    out.put(char(format::kSubbandHeaderMarker));
    out.put(char(ditherX));
    out.put(char(ditherY));
    writeBE32(out, numBlocks);
}

// Four bytes per band and sixteen for the support, which is (bands + 4) * 4 in subbandHeaderSize:
// 28 bytes for three bands.
void writeBlockRecord(std::ostream& out, const std::vector<uint32_t>& bandHeaderOffsets,
                      const Region& support) {
    for (uint32_t o : bandHeaderOffsets) writeBE32(out, o);
    writeBE32(out, uint32_t(support.x0));
    writeBE32(out, uint32_t(support.y0));
    writeBE32(out, uint32_t(support.x1));
    writeBE32(out, uint32_t(support.y1));
}

// The marker (2), counts (16), bin width (4) and code-block size (8) make up the 30 in
// bandHeaderSize; the values and offsets add the rest. A new field has to be counted there too.
void writeBandHeader(std::ostream& out, const HuffmanDescriptor& table, float binWidth,
                     int32_t codeBlockWidth, int32_t codeBlockHeight,
                     const std::vector<uint32_t>& codeBlockOffsets) {
    out.put(char(format::kMarker));
    out.put(char(format::kBandHeaderMarker));
    out.write(reinterpret_cast<const char*>(table.counts.data()), 16);
    out.write(reinterpret_cast<const char*>(table.values.data()), std::streamsize(table.values.size()));
    writeBEFloat(out, binWidth);
    writeBE32(out, uint32_t(codeBlockWidth));
    writeBE32(out, uint32_t(codeBlockHeight));
    for (uint32_t o : codeBlockOffsets) writeBE32(out, o);
}

void writeOrvexFile(std::ostream& out, const FileContent& c) {
    validate(c);
    const Layout l = layOut(c);

    writeHeader(out, c.header);
    writeSubbandTable(out, l.subbandOffsets);
    if (c.metadata.empty()) {
        // No pointer marker: the file carries no metadata.
        const char none[6] = {};
        // Zeros fill the pointer's place, since layOut has counted these six bytes in every
        // offset.
        out.write(none, 6);
    } else {
        writeMetadataPointer(out, l.metadataOffset);
    }
    for (size_t s = 0; s < c.subbands.size(); ++s) {
        const SubbandContent& sub = c.subbands[s];
        writeSubbandHeader(out, sub.ditherX, sub.ditherY, uint32_t(sub.blocks.size()));
        for (size_t k = 0; k < sub.blocks.size(); ++k)
            writeBlockRecord(out, l.bandOffsets[s][k], sub.blocks[k].support);
    }
    // Second pass, in the same nesting as layOut: each band header is followed directly by its own
    // streams.
    for (size_t s = 0; s < c.subbands.size(); ++s) {
        const SubbandContent& sub = c.subbands[s];
        for (size_t k = 0; k < sub.blocks.size(); ++k) {
            for (size_t b = 0; b < sub.blocks[k].bands.size(); ++b) {
                const BandContent& band = sub.blocks[k].bands[b];
                if (!band.present) continue;
                writeBandHeader(out, band.table, band.binWidth, band.codeBlockWidth,
                                band.codeBlockHeight, l.codeBlockOffsets[s][k][b]);
                // Streams that share an earlier empty one are skipped here; their entries in the
                // band header already point to it.
                for (size_t j = 0; j < band.codeBlocks.size(); ++j)
                    if (l.written[s][k][b][j])
                        out.write(reinterpret_cast<const char*>(band.codeBlocks[j].data()),
                                  std::streamsize(band.codeBlocks[j].size()));
            }
        }
    }
    // Two bytes are enough behind the last stream, as the decoder reads at most two past its data.
    if (c.metadata.empty()) {
        out.put(char(format::kMarker));
        out.put(char(format::kMetadataEndMarker));
    } else {
        out.write(reinterpret_cast<const char*>(c.metadata.data()), std::streamsize(c.metadata.size()));
    }
    // One test at the end covers every write, because a stream that has failed stays failed and
    // ignores further output.
    if (!out) throw Exception("Error writing the Orvex file data.");
}

}  // namespace Vantor
