// The block database: the index over a file's subbands, blocks, band headers
// and code blocks, in three memory models that trade memory for file reads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "decoder/region.h"
#include "file/file_specification.h"

namespace Vantor {

class WindowedStream;
class BlockHeaderCache;
class ReadAhead;

// Memory models accepted by make_block_database.
enum DBMemoryModel : int {
    kDBMediumModel = 0,   // DBInfoMM
    kDBSmallModel = 1,    // DBInfoSM
    kDBMediumModel2 = 2,  // DBInfoMM
    kDBLargeModel = 3,    // DBInfoLM
};

// The grid of blocks of one subband, kept by the large and medium models.
// Only filled cells are stored, ordered by column interval and then row
// interval, so that memory follows the number of blocks, not the grid's area.
struct BlockGrid {
    struct Cell {
        int32_t ix = 0, iy = 0;
        uint32_t payload = 0;  // header number (large model) or record position (medium)
    };
    std::vector<int32_t> xStarts, yStarts;
    int32_t stepX = 0, stepY = 0;
    std::vector<Cell> cells;

    int32_t nx() const { return int32_t(xStarts.size()); }
    int32_t ny() const { return int32_t(yStarts.size()); }
    int32_t blockIndex(const Cell& c) const { return ny() * c.ix + c.iy + 1; }
};

class DBInfo {
public:
    struct SubbandHeader {
        uint8_t ditherX = 0;      // dither column offset
        uint8_t ditherY = 0;      // dither row offset
        uint32_t position = 0;    // file offset of the subband header
        int32_t numSubbands = 0;  // subbands of the file, the same in every header
        int32_t numBlocks = 0;
    };

    // The headers of one block: its support and, per band, the Huffman tables,
    // the bin width and the code blocks.
    class BlockHeader {
    public:
        struct Band {
            uint32_t recordOffset = 0;  // file offset of the band header; 0: no data
            std::array<uint8_t, 16> huffmanCounts{};
            std::vector<uint8_t> huffmanValues;
            float binWidth = 0.0f;
            int32_t codeBlockWidth = 0;
            int32_t codeBlockHeight = 0;
            std::vector<uint32_t> codeBlockOffsets;  // row by row
        };

        BlockHeader(const Region& support, std::vector<Band> bands)
            : support_(support), bands_(std::move(bands)) {}
        virtual ~BlockHeader() = default;

        const Region& support() const { return support_; }
        int32_t numBands() const { return int32_t(bands_.size()); }
        const Band& band(int32_t b) const;

        float binWidth(int32_t b) const { return band(b).binWidth; }
        int32_t codeBlockWidth(int32_t b) const { return band(b).codeBlockWidth; }
        int32_t codeBlockHeight(int32_t b) const { return band(b).codeBlockHeight; }
        int32_t numCodeBlocks(int32_t b) const { return int32_t(band(b).codeBlockOffsets.size()); }
        uint32_t codeBlockOffset(int32_t b, int32_t k) const;
        // Copies for the Huffman decoder, which takes them over.
        std::array<uint8_t, 16> huffmanCounts(int32_t b) const { return band(b).huffmanCounts; }
        std::vector<uint8_t> huffmanValues(int32_t b) const { return band(b).huffmanValues; }
        // Rectangle of code block k of band b in subband coordinates.
        Region codeBlockRegion(int32_t b, int32_t k) const;

    private:
      // Band b, after checking that it has a code block k.
      const Band& bandWithCodeBlock(int32_t b, int32_t k) const;

      Region support_;
      std::vector<Band> bands_;
    };

    // Walks the block headers of one subband that may meet a region. Starts on
    // the first block; current() is nullptr at the end.
    class blk_hdr_iterator {
    public:
        virtual ~blk_hdr_iterator() = default;
        blk_hdr_iterator(const blk_hdr_iterator&) = delete;
        blk_hdr_iterator& operator=(const blk_hdr_iterator&) = delete;

        // In the large model the header belongs to the database; in the others
        // to the iterator, until next() or the iterator's destruction.
        const BlockHeader* current() const { return current_; }
        // Unique within the subband and the memory model; part of the loader's
        // code-block cache key.
        int32_t blockIndex() const { return blockIndex_; }
        virtual void next() = 0;

        int32_t subband() const { return subband_; }
        const Region& region() const { return region_; }

    protected:
        blk_hdr_iterator(int32_t subband, const Region& region)
            : subband_(subband), region_(region) {}

        int32_t subband_;
        Region region_;
        const BlockHeader* current_ = nullptr;
        int32_t blockIndex_ = 0;
    };

    virtual ~DBInfo();
    DBInfo(const DBInfo&) = delete;
    DBInfo& operator=(const DBInfo&) = delete;

    // A new iterator over the blocks of `subband` that may meet `region`
    // (subband coordinates). With a cache, the models that read block headers
    // take those it holds from it and keep there those they read (the
    // headers then live as long as the cache keeps them).
    virtual std::unique_ptr<blk_hdr_iterator> create_iterator(int32_t subband, const Region& region,
                                                              BlockHeaderCache* cache) const = 0;
    std::unique_ptr<blk_hdr_iterator> create_iterator(int32_t subband, const Region& region) const {
        return create_iterator(subband, region, nullptr);
    }

    // Tells `hints` (those of a stream on this file) where the band headers of the
    // blocks of `subband` that may meet `region` lie, those `cache` does not
    // hold, so that it can fetch them ahead of the iterator that reads them.
    // Only the medium model has anything to tell: the large one holds every
    // header and the small one reads them all in file order.
    virtual void adviseHeaders(int32_t subband, const Region& region, const BlockHeaderCache* cache,
                               ReadAhead& hints) const;

    const SubbandHeader& subband_header(int32_t i) const;

    const FileSpecification& file() const { return file_; }
    const std::string& path() const { return file_.pathString(); }
    int32_t numBands() const { return bands_; }
    int32_t numLevels() const { return levels_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t numSubbands() const { return int32_t(subbands_.size()); }

    // Size in coefficients of subband i (the file's numbering).
    int32_t subbandWidth(int32_t i) const;
    int32_t subbandHeight(int32_t i) const;

    // File offset of block record k of subband s.
    int64_t recordPosition(int32_t s, int64_t k) const;
    // Reads the block record of subband `subband` at `position` and the band
    // headers it names, checking every size and count against the file.
    std::unique_ptr<BlockHeader> readBlockHeader(std::istream& in, int64_t position,
                                                 int32_t subband) const;

    // A stream on the file for an iterator that reads block headers: the one
    // the last iterator gave back, or a new one. Queries come strip after
    // strip, and opening the file for each costs more than the query.
    std::unique_ptr<WindowedStream> takeStream() const;
    void giveBackStream(std::unique_ptr<WindowedStream> stream) const noexcept;

protected:
    // Reads the image facts and the subband headers.
    explicit DBInfo(const FileSpecification& file);

    // Refuses a support that is empty or lies outside subband s (of w x h
    // coefficients, when the caller knows them).
    void checkSupport(int32_t s, const Region& support) const;
    void checkSupport(int32_t s, const Region& support, int32_t w, int32_t h) const;
    // Builds the grid of subband s from the supports of its blocks in file order.
    BlockGrid buildGrid(int32_t s, const std::vector<Region>& supports,
                        const std::vector<uint32_t>& payloads) const;

    FileSpecification file_;
    int32_t bands_ = 0;
    int32_t levels_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int64_t fileSize_ = 0;
    std::vector<SubbandHeader> subbands_;

private:
    // Taken and given back by exchange, so that iterators on several threads
    // (readers sharing one open file) never share a stream.
    mutable std::atomic<WindowedStream*> spare_{nullptr};
};

// Size in coefficients of subband `number` (the file's numbering) of an
// image of width x height with `levels` resolution levels.
struct SubbandSize {
    int32_t width = 0;
    int32_t height = 0;
};
SubbandSize subbandSize(int32_t width, int32_t height, int32_t levels, int32_t number);

// The interval search: the index of the interval of `starts[0..n-1]`
// (ascending, `step` the largest interval width) that holds `value`; values
// beyond the last start fall into the last interval.
int32_t find_interval(int32_t value, const int32_t* starts, int32_t n, int32_t step);

// Every block header of every subband in memory; queries read nothing.
class DBInfoLM : public DBInfo {
public:
    explicit DBInfoLM(const FileSpecification& file);
    using DBInfo::create_iterator;
    std::unique_ptr<blk_hdr_iterator> create_iterator(int32_t subband, const Region& region,
                                                      BlockHeaderCache* cache) const override;

private:
    std::vector<BlockGrid> grids_;
    std::vector<std::vector<std::unique_ptr<BlockHeader>>> headers_;
};

// The file position of every block record, in a grid; a query reads the
// block headers of the grid cells that the region touches.
class DBInfoMM : public DBInfo {
public:
    explicit DBInfoMM(const FileSpecification& file);
    using DBInfo::create_iterator;
    std::unique_ptr<blk_hdr_iterator> create_iterator(int32_t subband, const Region& region,
                                                      BlockHeaderCache* cache) const override;
    void adviseHeaders(int32_t subband, const Region& region, const BlockHeaderCache* cache,
                       ReadAhead& hints) const override;

private:
    std::vector<BlockGrid> grids_;
};

// Only the subband headers; a query reads every block header of the subband
// in file order, whatever the region.
class DBInfoSM : public DBInfo {
public:
    explicit DBInfoSM(const FileSpecification& file);
    using DBInfo::create_iterator;
    std::unique_ptr<blk_hdr_iterator> create_iterator(int32_t subband, const Region& region,
                                                      BlockHeaderCache* cache) const override;
};

// Block headers that reading iterators have read, kept by the caller from one
// query to the next: the strips of a decode ask for the same blocks again and
// again, and each header read is a seek and a read of the file.
class BlockHeaderCache {
public:
    const DBInfo::BlockHeader* find(int32_t subband, int32_t blockIndex) const;
    // Keeps `header` and returns it, or returns null (keeping nothing) when
    // the cache is full.
    const DBInfo::BlockHeader* store(int32_t subband, int32_t blockIndex,
                                     std::unique_ptr<DBInfo::BlockHeader>& header);
    // Forgets a header no later query needs; an iterator still showing it
    // must not be read again.
    void drop(int32_t subband, int32_t blockIndex);
    void clear() {
        headers_.clear();
        bytes_ = 0;
    }
    size_t size() const { return headers_.size(); }

private:
    // Bounds for files of very many or very large block headers; a decode
    // keeps only the blocks its strips straddle (a few hundred for a 16384^2
    // image in blocks of 256).
    static constexpr size_t kMostHeaders = 4096;
    static constexpr size_t kMostBytes = size_t(16) << 20;
    static size_t bytesOf(const DBInfo::BlockHeader& h);
    size_t bytes_ = 0;
    static uint64_t key(int32_t subband, int32_t blockIndex) {
        return (uint64_t(uint32_t(subband)) << 32) | uint32_t(blockIndex);
    }
    std::unordered_map<uint64_t, std::unique_ptr<DBInfo::BlockHeader>> headers_;
};

// Opens the database of a file in the given memory model (DBMemoryModel).
std::unique_ptr<DBInfo> make_block_database(const FileSpecification& file, int model);

}  // namespace Vantor
