// Reading the subband headers, block records and band headers of a file, and
// the three memory models that answer block queries.
#include "decoder/block_database.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "decoder/format_constants.h"
#include "decoder/stream_window.h"
#include "file/header_reader.h"
#include "file/read_ahead.h"

namespace Vantor {

namespace {

std::string corruptReadMessage(const std::string& path) {
    return "Error reading " + path + ". Possible file corruption.";
}

// Size of a band after `levels` low-pass halvings.
int64_t lowPassSize(int64_t n, int32_t levels) {
    for (int32_t i = 0; i < levels; ++i) n = (n + 1) / 2;
    return n;
}

void seekTo(std::istream& in, int64_t position, const std::string& message) {
    in.clear();
    in.seekg(std::streamoff(position), std::ios::beg);
    if (!in) throw Exception(message);
}

uint32_t readOffset(std::istream& in, const std::string& path) {
    return uint32_t(readBE32(in, path.c_str(), 0));
}

// Block records read at once by the medium model's scan.
constexpr size_t kRecordChunkBytes = size_t(64) << 10;
// What is told ahead for a band header, whose size only reading it gives: the
// Huffman table and a few dozen code-block offsets (the operating system
// fetches whole pages in any case).
constexpr uint64_t kBandHeaderGuessBytes = uint64_t(1) << 10;

uint32_t loadBE32(const unsigned char* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// The support of a block record as stored: x0, y0, x1, y1.
Region readSupport(std::istream& in, const std::string& path) {
    Region r;
    r.x0 = readBE32(in, path.c_str(), 0);
    r.y0 = readBE32(in, path.c_str(), 0);
    r.x1 = readBE32(in, path.c_str(), 0);
    r.y1 = readBE32(in, path.c_str(), 0);
    return r;
}

// Walks the filled cells of a grid whose column interval lies in ixLo..ixHi
// and row interval in iyLo..iyHi, column interval first.
class GridWalk {
public:
    GridWalk(const BlockGrid& grid, const Region& region) : grid_(grid) {
        if (grid.cells.empty()) return;
        ixLo_ = find_interval(region.x0, grid.xStarts.data(), grid.nx(), grid.stepX);
        ixHi_ = find_interval(region.x1, grid.xStarts.data(), grid.nx(), grid.stepX);
        iyLo_ = find_interval(region.y0, grid.yStarts.data(), grid.ny(), grid.stepY);
        iyHi_ = find_interval(region.y1, grid.yStarts.data(), grid.ny(), grid.stepY);
        pos_ = lowerBound(ixLo_, iyLo_);
    }

    // The next cell, or nullptr when the walk is over.
    const BlockGrid::Cell* next() {
        const auto& cells = grid_.cells;
        while (pos_ < cells.size()) {
            const BlockGrid::Cell& c = cells[pos_];
            if (c.ix > ixHi_) break;
            if (c.iy < iyLo_) {
                pos_ = lowerBound(c.ix, iyLo_);
            } else if (c.iy > iyHi_) {
                pos_ = lowerBound(c.ix + 1, iyLo_);
            } else {
                ++pos_;
                return &c;
            }
        }
        pos_ = cells.size();
        return nullptr;
    }

private:
    size_t lowerBound(int32_t ix, int32_t iy) const {
        auto it = std::lower_bound(grid_.cells.begin(), grid_.cells.end(), std::make_pair(ix, iy),
                                   [](const BlockGrid::Cell& c, const std::pair<int32_t, int32_t>& k) {
                                       return c.ix < k.first || (c.ix == k.first && c.iy < k.second);
                                   });
        return size_t(it - grid_.cells.begin());
    }

    const BlockGrid& grid_;
    int32_t ixLo_ = 0, ixHi_ = -1, iyLo_ = 0, iyHi_ = -1;
    size_t pos_ = 0;
};

class LMIterator final : public DBInfo::blk_hdr_iterator {
public:
    LMIterator(int32_t subband, const Region& region, const BlockGrid& grid,
               const std::vector<std::unique_ptr<DBInfo::BlockHeader>>& headers)
        : blk_hdr_iterator(subband, region), grid_(grid), walk_(grid, region), headers_(headers) {
        next();
    }
    void next() override {
        const BlockGrid::Cell* c = walk_.next();
        current_ = c ? headers_[c->payload].get() : nullptr;
        blockIndex_ = c ? grid_.blockIndex(*c) : 0;
    }

private:
    const BlockGrid& grid_;
    GridWalk walk_;
    const std::vector<std::unique_ptr<DBInfo::BlockHeader>>& headers_;
};

// An iterator of the models that read each block header from the file when
// it is reached, through a stream of its own, and own it until the next step.
class ReadingIterator : public DBInfo::blk_hdr_iterator {
  protected:
    ReadingIterator(const DBInfo& db, int32_t subband, const Region& region, BlockHeaderCache* cache)
        : blk_hdr_iterator(subband, region), db_(db), cache_(cache), in_(db.takeStream()) {}
    ~ReadingIterator() override { db_.giveBackStream(std::move(in_)); }

    // Drops the previous header; the walk is over unless show() follows.
    void clear() {
        owned_.reset();
        current_ = nullptr;
        blockIndex_ = 0;
    }
    void show(int64_t recordPosition, int32_t blockIndex) {
        blockIndex_ = blockIndex;
        if (cache_) {
            if ((current_ = cache_->find(subband_, blockIndex))) return;
            owned_ = db_.readBlockHeader(in_->stream(), recordPosition, subband_);
            if ((current_ = cache_->store(subband_, blockIndex, owned_))) return;
        } else {
            owned_ = db_.readBlockHeader(in_->stream(), recordPosition, subband_);
        }
        current_ = owned_.get();
    }

    const DBInfo& db_;
    BlockHeaderCache* cache_;

  private:
    std::unique_ptr<WindowedStream> in_;
    std::unique_ptr<DBInfo::BlockHeader> owned_;
};

class MMIterator final : public ReadingIterator {
  public:
    MMIterator(const DBInfo& db, int32_t subband, const Region& region, const BlockGrid& grid,
               BlockHeaderCache* cache)
        : ReadingIterator(db, subband, region, cache), grid_(grid), walk_(grid, region) {
        next();
    }
    void next() override {
        clear();
        if (const BlockGrid::Cell* c = walk_.next()) show(c->payload, grid_.blockIndex(*c));
    }

  private:
    const BlockGrid& grid_;
    GridWalk walk_;
};

class SMIterator final : public ReadingIterator {
  public:
    SMIterator(const DBInfo& db, int32_t subband, const Region& region, BlockHeaderCache* cache)
        : ReadingIterator(db, subband, region, cache),
          numBlocks_(db.subband_header(subband).numBlocks) {
        next();
    }
    void next() override {
        clear();
        if (k_ < numBlocks_) {
            show(db_.recordPosition(subband_, k_), k_ + 1);
            ++k_;
        }
    }

  private:
    int32_t numBlocks_;
    int32_t k_ = 0;
};

}  // namespace

void DBInfo::adviseHeaders(int32_t, const Region&, const BlockHeaderCache*, ReadAhead&) const {}

DBInfo::~DBInfo() { delete spare_.exchange(nullptr); }

std::unique_ptr<WindowedStream> DBInfo::takeStream() const {
    std::unique_ptr<WindowedStream> s(spare_.exchange(nullptr));
    if (s) {
        s->stream().clear();
        return s;
    }
    return std::make_unique<WindowedStream>(file_.openForRead(std::ios::binary));
}

void DBInfo::giveBackStream(std::unique_ptr<WindowedStream> stream) const noexcept {
    delete spare_.exchange(stream.release());
}

SubbandSize subbandSize(int32_t width, int32_t height, int32_t levels, int32_t number) {
    if (number <= 0) return {int32_t(lowPassSize(width, levels)), int32_t(lowPassSize(height, levels))};
    // Number n >= 1 lies at level levels - (n - 1) / 3; (n - 1) mod 3 selects the
    // offsets (1, 0), (0, 1), (1, 1). A high-pass child gets the parent's size
    // div 2, a low-pass one (size + 1) div 2.
    const int32_t level = levels - (number - 1) / 3;
    const int32_t kind = (number - 1) % 3;
    const int64_t pw = lowPassSize(width, level - 1), ph = lowPassSize(height, level - 1);
    return {int32_t(kind == 1 ? (pw + 1) / 2 : pw / 2), int32_t(kind == 0 ? (ph + 1) / 2 : ph / 2)};
}

int32_t find_interval(int32_t v, const int32_t* starts, int32_t n, int32_t step) {
    if (starts == nullptr || n <= 0) throw Exception("Error encountered in find_interval.");
    if (starts[n - 1] <= v) return n - 1;
    // Region corners lie at or after the first start; anything before it
    // belongs to the first interval rather than to an index before the list.
    if (v <= starts[0] || step <= 0) {
        int32_t g = 0;
        while (g + 1 < n && starts[g + 1] <= v) ++g;
        return g;
    }
    int32_t g = std::min<int32_t>(v / step, n - 1);
    if (starts[g] < v) {
        while (starts[g + 1] <= v) ++g;
    } else {
        while (starts[g] > v) --g;
    }
    return g;
}

const DBInfo::BlockHeader::Band& DBInfo::BlockHeader::band(int32_t b) const {
    if (b < 0 || b >= numBands())
        throw Exception("Internal error in DBInfo::BlockHeader: band " + std::to_string(b) +
                        " out of range.");
    return bands_[size_t(b)];
}

const DBInfo::BlockHeader::Band& DBInfo::BlockHeader::bandWithCodeBlock(int32_t b,
                                                                        int32_t k) const {
    const Band& band = this->band(b);
    if (k < 0 || size_t(k) >= band.codeBlockOffsets.size())
        throw Exception("Internal error in DBInfo::BlockHeader: code block " + std::to_string(k) +
                        " out of range.");
    return band;
}

uint32_t DBInfo::BlockHeader::codeBlockOffset(int32_t b, int32_t k) const {
    return bandWithCodeBlock(b, k).codeBlockOffsets[size_t(k)];
}

Region DBInfo::BlockHeader::codeBlockRegion(int32_t b, int32_t k) const {
    const Band& band = bandWithCodeBlock(b, k);
    const int64_t w = band.codeBlockWidth, h = band.codeBlockHeight;
    const int64_t cols = (int64_t(support_.width()) + w - 1) / w;
    const int64_t x0 = support_.x0 + (k % cols) * w;
    const int64_t y0 = support_.y0 + (k / cols) * h;
    return Region(int32_t(x0), int32_t(std::min<int64_t>(x0 + w - 1, support_.x1)), int32_t(y0),
                  int32_t(std::min<int64_t>(y0 + h - 1, support_.y1)));
}

DBInfo::DBInfo(const FileSpecification& file) : file_(file) {
    const std::string& path = file_.pathString();
    const HeaderFacts facts = readHeader(file_);
    const DecodeLimits& limits = decodeLimits();
    if (facts.bands < 1 || facts.bands > limits.maxBands)
        throw Exception("Error: " + path + " declares " + std::to_string(facts.bands) +
                        " bands; between 1 and " + std::to_string(limits.maxBands) +
                        " are supported.");
    if (facts.levels < 0 || facts.levels > limits.maxLevels)
        throw Exception("Error: " + path + " declares " + std::to_string(facts.levels) +
                        " resolution levels; between 0 and " + std::to_string(limits.maxLevels) +
                        " are supported.");
    if (facts.width < 1 || facts.width > limits.maxWidth || facts.height < 1 ||
        facts.height > limits.maxHeight)
        throw Exception("Error: " + path + " declares an image of " + std::to_string(facts.width) +
                        " x " + std::to_string(facts.height) + " pixels, outside the decode limits.");
    bands_ = facts.bands;
    levels_ = facts.levels;
    width_ = facts.width;
    height_ = facts.height;

    std::unique_ptr<std::istream> in = file_.openForRead(std::ios::binary);
    in->seekg(0, std::ios::end);
    const std::streampos end = in->tellg();
    fileSize_ = (!*in || end == std::streampos(-1)) ? std::numeric_limits<int64_t>::max()
                                                    : int64_t(std::streamoff(end));

    const int32_t count = int32_t(format::subbandCount(levels_));
    subbands_.resize(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        SubbandHeader& h = subbands_[size_t(i)];
        seekTo(*in, kHeaderSize + 4 * int64_t(i), readErrorMessage(path));
        h.position = readOffset(*in, path);
        h.numSubbands = count;
        // Past the end the marker byte cannot be read, whether or not the
        // stream lets itself be positioned there.
        if (int64_t(h.position) >= fileSize_) throw Exception("File read error.");
        seekTo(*in, h.position, readErrorMessage(path));
        int m0 = in->get();
        if (!*in) throw Exception("File read error.");
        int m1 = in->get();
        if (m0 != format::kMarker || !*in || m1 != format::kSubbandHeaderMarker)
            throw Exception("Marker problem in " + path + ". Possible file corruption.");
        int a = in->get();
        int b = in->get();
        if (!*in) throw Exception(readErrorMessage(path));
        h.ditherX = uint8_t(a);
        h.ditherY = uint8_t(b);
        h.numBlocks = readBE32(*in, path.c_str(), 0);
        // The records must fit in the file before anything loops over them.
        const int64_t recordBytes = int64_t(bands_ + 4) * 4;
        const int64_t room = fileSize_ - (int64_t(h.position) + 8);
        if (h.numBlocks < 0 || (h.numBlocks > 0 && h.numBlocks > room / recordBytes))
            throw Exception("Error: subband " + std::to_string(i) + " of " + path + " declares " +
                            std::to_string(h.numBlocks) + " blocks, more than the file holds.");
    }
}

const DBInfo::SubbandHeader& DBInfo::subband_header(int32_t i) const {
    if (i < 0 || i >= numSubbands())
        throw Exception("Internal error in DBInfo::SubbandHeader::subband_header.");
    return subbands_[size_t(i)];
}

int32_t DBInfo::subbandWidth(int32_t i) const {
    subband_header(i);
    return subbandSize(width_, height_, levels_, i).width;
}

int32_t DBInfo::subbandHeight(int32_t i) const {
    subband_header(i);
    return subbandSize(width_, height_, levels_, i).height;
}

int64_t DBInfo::recordPosition(int32_t s, int64_t k) const {
    return int64_t(subband_header(s).position) + 8 + k * (int64_t(bands_) + 4) * 4;
}

void DBInfo::checkSupport(int32_t s, const Region& r) const {
    checkSupport(s, r, subbandWidth(s), subbandHeight(s));
}

void DBInfo::checkSupport(int32_t s, const Region& r, int32_t w, int32_t h) const {
    if (r.x0 < 0 || r.y0 < 0 || r.x0 > r.x1 || r.y0 > r.y1 || r.x1 >= w || r.y1 >= h)
        throw Exception("Error: block support columns " + std::to_string(r.x0) + ".." +
                        std::to_string(r.x1) + ", rows " + std::to_string(r.y0) + ".." +
                        std::to_string(r.y1) + " in subband " + std::to_string(s) + " of " +
                        path() + " lies outside the subband's " + std::to_string(w) + " x " +
                        std::to_string(h) + " coefficients.");
}

std::unique_ptr<DBInfo::BlockHeader> DBInfo::readBlockHeader(std::istream& in, int64_t position,
                                                             int32_t subband) const {
    const std::string& p = path();
    seekTo(in, position, readErrorMessage(p));
    std::vector<uint32_t> offsets(static_cast<size_t>(bands_));
    for (uint32_t& o : offsets) o = readOffset(in, p);
    const Region support = readSupport(in, p);
    checkSupport(subband, support);

    std::vector<BlockHeader::Band> bands(static_cast<size_t>(bands_));
    for (int32_t b = 0; b < bands_; ++b) {
        BlockHeader::Band& band = bands[size_t(b)];
        band.recordOffset = offsets[size_t(b)];
        if (band.recordOffset == 0) continue;
        seekTo(in, band.recordOffset, corruptReadMessage(p));
        int m0 = in.get();
        int m1 = in.get();
        if (!in || m0 != format::kMarker || m1 != format::kBandHeaderMarker)
            throw Exception(corruptReadMessage(p));
        in.read(reinterpret_cast<char*>(band.huffmanCounts.data()), 16);
        if (!in) throw Exception(readErrorMessage(p));
        int total = 0;
        for (uint8_t c : band.huffmanCounts) total += c;
        band.huffmanValues.resize(size_t(total));
        in.read(reinterpret_cast<char*>(band.huffmanValues.data()), total);
        if (!in) throw Exception(corruptReadMessage(p));
        band.binWidth = std::bit_cast<float>(uint32_t(readBE32(in, p.c_str(), 0)));
        band.codeBlockWidth = readBE32(in, p.c_str(), 0);
        band.codeBlockHeight = readBE32(in, p.c_str(), 0);
        if (band.codeBlockWidth <= 0 || band.codeBlockHeight <= 0)
            throw Exception("Error: band header at offset " + std::to_string(band.recordOffset) +
                            " of " + p + " gives a code-block size of " +
                            std::to_string(band.codeBlockWidth) + " x " +
                            std::to_string(band.codeBlockHeight) + ".");
        const int64_t cols = (int64_t(support.width()) + band.codeBlockWidth - 1) / band.codeBlockWidth;
        const int64_t rows =
            (int64_t(support.height()) + band.codeBlockHeight - 1) / band.codeBlockHeight;
        const int64_t count = checkedProduct({cols, rows}, "code-block count", p);
        const int64_t room = fileSize_ - (int64_t(band.recordOffset) + 30 + total);
        if (count > room / 4)
            throw Exception("Error: band header at offset " + std::to_string(band.recordOffset) +
                            " of " + p + " declares " + std::to_string(count) +
                            " code blocks, more than the file holds.");
        std::vector<unsigned char> raw(checkedSize({count}, 4, "code-block offsets", p));
        in.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
        if (!in) throw Exception(readErrorMessage(p));
        band.codeBlockOffsets.resize(size_t(count));
        for (size_t k = 0; k < size_t(count); ++k)
            band.codeBlockOffsets[k] = uint32_t(raw[4 * k]) << 24 | uint32_t(raw[4 * k + 1]) << 16 |
                                       uint32_t(raw[4 * k + 2]) << 8 | uint32_t(raw[4 * k + 3]);
    }
    return std::make_unique<BlockHeader>(support, std::move(bands));
}

BlockGrid DBInfo::buildGrid(int32_t s, const std::vector<Region>& supports,
                            const std::vector<uint32_t>& payloads) const {
    BlockGrid g;
    std::vector<int32_t> xs{0}, ys{0};
    int32_t lastY0 = 0, lastY1 = 0;
    xs.reserve(2 * supports.size() + 1);
    ys.reserve(2 * supports.size() + 1);
    // Neighbouring blocks share boundaries (a block's x1 + 1 is the next
    // one's x0, a row of blocks has one y0 and one y1 + 1): repeats of the
    // value last added are left out before the sort, which then has far
    // fewer values to order.
    for (const Region& r : supports) {
        if (r.x0 != xs.back()) xs.push_back(r.x0);
        xs.push_back(r.x1 + 1);
        if (r.y0 != lastY0) ys.push_back(lastY0 = r.y0);
        if (r.y1 + 1 != lastY1) ys.push_back(lastY1 = r.y1 + 1);
    }
    // Sorted and distinct. The values of a checked support lie in 0 ... the
    // subband's size: marked in a bitmap and read back in order, they cost a
    // pass over the bitmap instead of a sort of values mostly repeated (each
    // row of blocks gives the same column boundaries again).
    auto boundaries = [](std::vector<int32_t>& v, int64_t limit) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        const size_t words = size_t(limit) / 64 + 1;
        if (*lo < 0 || *hi > limit || words > 16 * v.size()) {
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
            return;
        }
        std::vector<uint64_t> marks(words, 0);
        for (const int32_t x : v) marks[size_t(x) / 64] |= uint64_t(1) << (x % 64);
        v.clear();
        for (size_t w = 0; w < words; ++w)
            for (uint64_t m = marks[w]; m != 0; m &= m - 1)
                v.push_back(int32_t(w * 64 + size_t(std::countr_zero(m))));
    };
    boundaries(xs, subbandWidth(s));
    boundaries(ys, subbandHeight(s));
    auto intervals = [](const std::vector<int32_t>& bounds, std::vector<int32_t>& starts,
                        int32_t& step) {
        starts.assign(bounds.begin(), bounds.end() - 1);
        step = 0;
        for (size_t j = 0; j + 1 < bounds.size(); ++j) step = std::max(step, bounds[j + 1] - bounds[j]);
    };
    intervals(xs, g.xStarts, g.stepX);
    intervals(ys, g.yStarts, g.stepY);
    // Block indices are 32-bit; a grid too large for them cannot be indexed.
    if (checkedProduct({g.nx(), g.ny()}, "block grid", path()) >= std::numeric_limits<int32_t>::max())
        throw Exception("Error: the blocks of subband " + std::to_string(s) + " of " + path() +
                        " do not form a usable grid.");

    // The interval that starts at `v`, or -1 when none does. Blocks stored
    // row by row step through the grid one column at a time and stay in
    // their row: the previous block's interval and the one after it are
    // tried before a search (whose branches a processor cannot predict).
    auto startingAt = [](const std::vector<int32_t>& starts, int32_t v, size_t& last) -> int64_t {
        if (last < starts.size() && starts[last] == v) return int64_t(last);
        if (last + 1 < starts.size() && starts[last + 1] == v) return int64_t(++last);
        auto it = std::lower_bound(starts.begin(), starts.end(), v);
        if (it == starts.end() || *it != v) return -1;
        last = size_t(it - starts.begin());
        return int64_t(last);
    };
    g.cells.reserve(supports.size());
    size_t lastX = 0, lastY = 0;
    for (size_t k = 0; k < supports.size(); ++k) {
        const int64_t ix = startingAt(g.xStarts, supports[k].x0, lastX);
        const int64_t iy = ix < 0 ? -1 : startingAt(g.yStarts, supports[k].y0, lastY);
        if (iy < 0) continue;
        g.cells.push_back({int32_t(ix), int32_t(iy), payloads[k]});
    }
    // A later block in the same cell replaces an earlier one, so the order
    // by column interval and then row interval keeps file order among equal
    // cells: a stable counting sort by column interval, then a stable sort
    // by row interval within each column where the file's order is not
    // already that (blocks stored row by row come out of the first pass
    // ordered).
    {
        std::vector<size_t> starts(size_t(g.nx()) + 1, 0);
        for (const BlockGrid::Cell& c : g.cells) ++starts[size_t(c.ix) + 1];
        for (size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
        std::vector<BlockGrid::Cell> byColumn(g.cells.size());
        std::vector<size_t> at(starts.begin(), starts.end() - 1);
        for (const BlockGrid::Cell& c : g.cells) byColumn[at[size_t(c.ix)]++] = c;
        auto byRow = [](const BlockGrid::Cell& a, const BlockGrid::Cell& b) { return a.iy < b.iy; };
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
            auto first = byColumn.begin() + ptrdiff_t(starts[i]);
            auto last = byColumn.begin() + ptrdiff_t(starts[i + 1]);
            if (!std::is_sorted(first, last, byRow)) std::stable_sort(first, last, byRow);
        }
        g.cells = std::move(byColumn);
    }
    std::vector<BlockGrid::Cell> unique;
    unique.reserve(g.cells.size());
    for (const BlockGrid::Cell& c : g.cells) {
        if (!unique.empty() && unique.back().ix == c.ix && unique.back().iy == c.iy)
            unique.back() = c;
        else
            unique.push_back(c);
    }
    g.cells = std::move(unique);
    return g;
}

DBInfoLM::DBInfoLM(const FileSpecification& file) : DBInfo(file) {
    std::unique_ptr<std::istream> in = file_.openForRead(std::ios::binary);
    grids_.resize(subbands_.size());
    headers_.resize(subbands_.size());
    // Each band header's offsets lie in the file, so all of them together take
    // no more than the file's size; records that name the same large band
    // header again and again would otherwise multiply it in memory.
    const int64_t budget = fileSize_ == std::numeric_limits<int64_t>::max()
                               ? int64_t(decodeLimits().maxAllocation)
                               : fileSize_ + (int64_t(1) << 24);
    int64_t held = 0;
    for (int32_t s = 0; s < numSubbands(); ++s) {
        const int32_t n = subbands_[size_t(s)].numBlocks;
        if (n == 0) continue;
        std::vector<Region> supports;
        std::vector<uint32_t> payloads;
        supports.reserve(size_t(n));
        payloads.reserve(size_t(n));
        auto& headers = headers_[size_t(s)];
        headers.reserve(size_t(n));
        for (int32_t k = 0; k < n; ++k) {
            headers.push_back(readBlockHeader(*in, recordPosition(s, k), s));
            for (int32_t b = 0; b < bands_; ++b)
                held += 4 * int64_t(headers.back()->numCodeBlocks(b));
            if (held > budget)
                throw Exception("Error: the block records of " + path() +
                                " name more code blocks than the file holds.");
            supports.push_back(headers.back()->support());
            payloads.push_back(uint32_t(k));
        }
        grids_[size_t(s)] = buildGrid(s, supports, payloads);
    }
}

std::unique_ptr<DBInfo::blk_hdr_iterator> DBInfoLM::create_iterator(int32_t subband,
                                                                    const Region& region,
                                                                    BlockHeaderCache*) const {
    subband_header(subband);
    return std::make_unique<LMIterator>(subband, region, grids_[size_t(subband)],
                                        headers_[size_t(subband)]);
}

DBInfoMM::DBInfoMM(const FileSpecification& file) : DBInfo(file) {
    std::unique_ptr<std::istream> in = file_.openForRead(std::ios::binary);
    std::vector<unsigned char> chunk;
    const std::string& p = path();
    grids_.resize(subbands_.size());
    const size_t recordBytes = (size_t(bands_) + 4) * 4;
    // Every record is read below, subband after subband: asked for at once,
    // the tables come from a disk together.
    if (ReadAhead* hints = readAheadOf(in->rdbuf()); hints && hints->wanted())
        for (int32_t s = 0; s < numSubbands(); ++s) {
            const int64_t start = recordPosition(s, 0);
            const int64_t bytes = int64_t(subbands_[size_t(s)].numBlocks) * int64_t(recordBytes);
            if (start < fileSize_)
                hints->willNeed(uint64_t(start), uint64_t(std::min(bytes, fileSize_ - start)));
        }
    for (int32_t s = 0; s < numSubbands(); ++s) {
        const int32_t n = subbands_[size_t(s)].numBlocks;
        if (n == 0) continue;
        std::vector<Region> supports(static_cast<size_t>(n));
        std::vector<uint32_t> payloads(static_cast<size_t>(n));
        // The records lie one after the other: one seek, then reads of many
        // records at a time (a few thousand records are read field by field
        // through the stream far more slowly), in chunks so that memory does
        // not follow the declared count.
        seekTo(*in, recordPosition(s, 0), readErrorMessage(p));
        const int32_t subbandW = subbandWidth(s), subbandH = subbandHeight(s);
        const int32_t perChunk = int32_t(std::max<size_t>(1, kRecordChunkBytes / recordBytes));
        for (int32_t k0 = 0; k0 < n; k0 += perChunk) {
            const int32_t m = std::min(perChunk, n - k0);
            chunk.resize(size_t(m) * recordBytes);
            in->read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size()));
            if (!*in) throw Exception(readErrorMessage(p));
            for (int32_t j = 0; j < m; ++j) {
                const int32_t k = k0 + j;
                const int64_t pos = recordPosition(s, k);
                if (pos > std::numeric_limits<uint32_t>::max())
                    throw Exception("Error: block record of subband " + std::to_string(s) + " in " +
                                    p + " lies beyond 4 GiB.");
                const unsigned char* f = chunk.data() + size_t(j) * recordBytes + size_t(bands_) * 4;
                // Stored as x0, y0, x1, y1.
                Region& r = supports[size_t(k)];
                r.x0 = int32_t(loadBE32(f));
                r.y0 = int32_t(loadBE32(f + 4));
                r.x1 = int32_t(loadBE32(f + 8));
                r.y1 = int32_t(loadBE32(f + 12));
                checkSupport(s, r, subbandW, subbandH);
                payloads[size_t(k)] = uint32_t(pos);
            }
        }
        grids_[size_t(s)] = buildGrid(s, supports, payloads);
    }
}

std::unique_ptr<DBInfo::blk_hdr_iterator> DBInfoMM::create_iterator(int32_t subband,
                                                                    const Region& region,
                                                                    BlockHeaderCache* cache) const {
    subband_header(subband);
    return std::make_unique<MMIterator>(*this, subband, region, grids_[size_t(subband)], cache);
}

void DBInfoMM::adviseHeaders(int32_t subband, const Region& region, const BlockHeaderCache* cache,
                             ReadAhead& hints) const {
    subband_header(subband);
    const BlockGrid& grid = grids_[size_t(subband)];
    const size_t recordBytes = (size_t(bands_) + 4) * 4;
    std::vector<unsigned char> record(recordBytes);
    std::unique_ptr<WindowedStream> in = takeStream();
    std::istream& s = in->stream();
    GridWalk walk(grid, region);
    while (const BlockGrid::Cell* c = walk.next()) {
        if (cache && cache->find(subband, grid.blockIndex(*c))) continue;
        s.clear();
        s.seekg(std::streamoff(c->payload), std::ios::beg);
        s.read(reinterpret_cast<char*>(record.data()), std::streamsize(recordBytes));
        if (!s) break;  // the iterator reading it reports the failure
        for (int32_t b = 0; b < bands_; ++b)
            if (const uint32_t at = loadBE32(record.data() + 4 * size_t(b)); at != 0)
                hints.willNeed(at, kBandHeaderGuessBytes);
    }
    giveBackStream(std::move(in));
}

DBInfoSM::DBInfoSM(const FileSpecification& file) : DBInfo(file) {}

std::unique_ptr<DBInfo::blk_hdr_iterator> DBInfoSM::create_iterator(int32_t subband,
                                                                    const Region& region,
                                                                    BlockHeaderCache* cache) const {
    subband_header(subband);
    return std::make_unique<SMIterator>(*this, subband, region, cache);
}

const DBInfo::BlockHeader* BlockHeaderCache::find(int32_t subband, int32_t blockIndex) const {
    auto it = headers_.find(key(subband, blockIndex));
    return it == headers_.end() ? nullptr : it->second.get();
}

size_t BlockHeaderCache::bytesOf(const DBInfo::BlockHeader& h) {
    size_t n = sizeof(DBInfo::BlockHeader);
    for (int32_t b = 0; b < h.numBands(); ++b)
        n += sizeof(DBInfo::BlockHeader::Band) + h.band(b).codeBlockOffsets.size() * sizeof(uint32_t) +
             h.band(b).huffmanValues.size();
    return n;
}

const DBInfo::BlockHeader* BlockHeaderCache::store(int32_t subband, int32_t blockIndex,
                                                   std::unique_ptr<DBInfo::BlockHeader>& header) {
    const size_t bytes = bytesOf(*header);
    if (headers_.size() >= kMostHeaders || bytes_ + bytes > kMostBytes) return nullptr;
    auto& slot = headers_[key(subband, blockIndex)];
    if (slot) bytes_ -= bytesOf(*slot);
    slot = std::move(header);
    bytes_ += bytes;
    return slot.get();
}

void BlockHeaderCache::drop(int32_t subband, int32_t blockIndex) {
    auto it = headers_.find(key(subband, blockIndex));
    if (it == headers_.end()) return;
    bytes_ -= bytesOf(*it->second);
    headers_.erase(it);
}

std::unique_ptr<DBInfo> make_block_database(const FileSpecification& file, int model) {
    switch (model) {
        case kDBMediumModel:
        case kDBMediumModel2: return std::make_unique<DBInfoMM>(file);
        case kDBSmallModel: return std::make_unique<DBInfoSM>(file);
        case kDBLargeModel: return std::make_unique<DBInfoLM>(file);
        default: throw Exception("Unknown DBMemoryModel: " + std::to_string(model));
    }
}

}  // namespace Vantor
