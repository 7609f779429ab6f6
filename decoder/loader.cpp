// Subband coefficient loading through the block database, the entropy
// decoder and the dequantiser, with the code-block resume cache.
#include "decoder/loader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "decoder/array2d.h"
#include "decoder/block_database.h"
#include "decoder/format_constants.h"
#include "decoder/huffman_decoder.h"
#include "decoder/sq_descriptor.h"
#include "decoder/subband.h"
#include "file/orvex_file.h"
#include "file/read_ahead.h"

namespace Vantor {

CodeBlockState* CodeBlockCache::find(const CodeBlockKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.get();
}

void CodeBlockCache::store(const CodeBlockKey& key, std::unique_ptr<CodeBlockState> state) {
    entries_[key] = std::move(state);
}

void CodeBlockCache::erase(const CodeBlockKey& key) { entries_.erase(key); }

void CodeBlockCache::clear() {
    entries_.clear();
    decoders_.clear();
    headers_.clear();
    statistics_ = LoadStatistics();
    laterLoads_ = true;
}

namespace {
// Decoders kept at most (5 KiB each, 17 KiB with their pair and skipping
// tables). Blocks are dropped once a load has passed their last row, so a
// request keeps only those its strips straddle (at most 356 for a 16384^2
// image in blocks of 256); the bound holds for files whose blocks are
// unusually many.
constexpr size_t kMaxKeptDecoders = 1024;
}  // namespace

HuffmanDecoder& CodeBlockCache::huffman(const CodeBlockKey& key,
                                              const std::array<uint8_t, 16>& counts,
                                              const std::vector<uint8_t>& values,
                                              const std::string& path) {
    const CodeBlockKey k = bandKey(key);
    auto it = decoders_.find(k);
    if (it != decoders_.end()) return *it->second;
    auto decoder = std::make_unique<HuffmanDecoder>(counts, values, path);
    if (decoders_.size() >= kMaxKeptDecoders) decoders_.clear();
    return *decoders_.emplace(k, std::move(decoder)).first->second;
}

void CodeBlockCache::dropHuffman(const CodeBlockKey& key) { decoders_.erase(bandKey(key)); }

namespace {

// Coefficients a decode places from which the pair table of its Huffman
// decoder is built.
constexpr int64_t kPairsWorthIt = 4096;
// Coefficients a decode across a code block's whole width places from which
// it goes through the paired loop (which needs the pair table). From 1024
// instead of 4096, code-block decoding in-process (medians of 25): moon
// 8.75 -> 8.44 Mcycles, flower 9.66 -> 9.53, the 1/8 mosaic thumbnail alike.
constexpr int64_t kPairedWorthIt = 1024;
// Coefficients a decode counts without placing them from which the skipping
// table of its Huffman decoder is built (the table takes about as long to
// build as counting a few thousand coefficients without it).
constexpr int64_t kSkippingWorthIt = 4096;

// The earliest stream position a resume point of a code block can hold: past
// its two marker bytes and its first data byte.
constexpr int64_t kFirstResumePosition = 3;

void checkInterrupt(const InterruptFunction& interrupt) {
    if (interrupt && interrupt() != 0) throw Interrupt();
}

// The code blocks of a block's band that meet `overlap` (a part of the
// block's support): the band's code blocks of cbW x cbH start at the
// support's corner, `cols` to a row; those met are columns col0 ... col1 of
// rows row0 ... row1.
struct CodeBlockSpan {
    int64_t cols, col0, col1, row0, row1;
};
CodeBlockSpan codeBlocksMeeting(const Region& support, const Region& overlap, int64_t cbW,
                                int64_t cbH) {
    const int64_t supportW = int64_t(support.x1) - support.x0 + 1;
    return {(supportW + cbW - 1) / cbW, (int64_t(overlap.x0) - support.x0) / cbW,
            (int64_t(overlap.x1) - support.x0) / cbW, (int64_t(overlap.y0) - support.y0) / cbH,
            (int64_t(overlap.y1) - support.y0) / cbH};
}

// The parts of a subband's bands that code blocks write, so that only the
// rest is zero-filled: for the files the encoder writes, the blocks tile every
// subband and nothing is. Each band keeps the rectangles written whole (a
// block's code blocks together write the block's part of the support); past a
// few dozen the band's gaps are filled at once and no more are kept, which
// bounds the bookkeeping however many blocks a file has.
// Zeroes columns x0 ... x1 of rows y0 ... yEnd - 1 of a band whose first
// sample is the support's (roi's) first.
void zeroRows(float* p, ptrdiff_t rowStep, const Region& roi, int32_t x0, int32_t x1, int32_t y0,
              int32_t yEnd) noexcept {
    for (int32_t y = y0; y < yEnd; ++y)
        std::fill(p + ptrdiff_t(y - roi.y0) * rowStep + (x0 - roi.x0),
                  p + ptrdiff_t(y - roi.y0) * rowStep + (x1 - roi.x0) + 1, 0.0f);
}

class Coverage {
public:
    Coverage(Subband& sb, const Region& roi) : sb_(sb), roi_(roi), bands_(size_t(sb.num_bands)) {}

    // `r` has been written whole. Past kMaxRects rectangles the band's gaps
    // (with `r` counted) are zeroed at once: what later blocks write then
    // lands on zeros or gaps already filled.
    void add(int32_t band, const Region& r) noexcept {
        Band& b = bands_[size_t(band)];
        if (b.filled || r.isEmpty()) return;
        b.rects[b.count++] = r;
        if (b.count > kMaxRects) fill(band);
    }

    // Zeroes whatever no added rectangle covers, in every band.
    void finish() noexcept {
        for (int32_t band = 0; band < sb_.num_bands; ++band) fill(band);
    }

private:
    static constexpr size_t kMaxRects = 64;
    struct Band {
        std::array<Region, kMaxRects + 1> rects;  // within the support
        size_t count = 0;
        bool filled = false;
    };

    void zero(float* p, int32_t x0, int32_t x1, int32_t y0, int32_t yEnd) noexcept {
        zeroRows(p, sb_.row_step, roi_, x0, x1, y0, yEnd);
    }

    // Sweeps the support in runs of rows that the same rectangles meet and
    // zeroes the columns between them.
    void fill(int32_t band) noexcept {
        Band& b = bands_[size_t(band)];
        if (b.filled) return;
        b.filled = true;
        float* p = sb_.band(band);
        if (!p || isSharedZeros(p)) return;
        const Region* rects = b.rects.data();
        const size_t count = b.count;
        Region ys[kMaxRects + 1];
        int32_t edges[2 * (kMaxRects + 1) + 2];
        size_t n = 0;
        edges[n++] = roi_.y0;
        edges[n++] = roi_.y1 + 1;
        for (size_t k = 0; k < count; ++k) {
            edges[n++] = rects[k].y0;
            edges[n++] = rects[k].y1 + 1;
        }
        std::sort(edges, edges + n);
        n = size_t(std::unique(edges, edges + n) - edges);
        for (size_t i = 0; i + 1 < n; ++i) {
            const int32_t y0 = edges[i], yEnd = edges[i + 1];
            if (y0 < roi_.y0 || yEnd > roi_.y1 + 1) continue;
            size_t m = 0;
            for (size_t k = 0; k < count; ++k)
                if (rects[k].y0 <= y0 && rects[k].y1 >= yEnd - 1) ys[m++] = rects[k];
            std::sort(ys, ys + m, [](const Region& a, const Region& c) { return a.x0 < c.x0; });
            int64_t x = roi_.x0;
            for (size_t k = 0; k < m; ++k) {
                if (ys[k].x0 > x) zero(p, int32_t(x), ys[k].x0 - 1, y0, yEnd);
                x = std::max<int64_t>(x, int64_t(ys[k].x1) + 1);
            }
            if (x <= roi_.x1) zero(p, int32_t(x), roi_.x1, y0, yEnd);
        }
        b.count = 0;
    }

    Subband& sb_;
    Region roi_;
    std::vector<Band> bands_;
};

// Zeroes `r` (within the support `roi`) in one band.
void zeroRegion(Subband& sb, const Region& roi, int32_t band, const Region& r) {
    float* p = sb.band(band);
    if (!p || isSharedZeros(p)) return;
    zeroRows(p, sb.row_step, roi, r.x0, r.x1, r.y0, r.y1 + 1);
}

// Zeroes every band of the subband, allocating the bands first when needed.
void zeroBands(Subband& sb, const std::string& path) {
    const bool fresh = !sb.hasBandTable();
    sb.allocate(path);
    if (fresh) return;  // new bands come zeroed
    const size_t n = size_t(sb.width) * size_t(sb.height);
    for (int32_t b = 0; b < sb.num_bands; ++b) {
        float* p = sb.band(b);
        if (p && !isSharedZeros(p)) std::fill(p, p + n, 0.0f);
    }
}

// Effective bin width at a scale: the stored bin width divided by the
// subband's weight and by the gain of the levels the decode skips.
float effectiveBinWidth(float binWidth, float weight, int32_t scale) {
    const double gain = std::pow(format::kScaleBinBase, double(scale));
    return float(((1.0 / gain) / double(weight)) * double(binWidth));
}

}  // namespace

void load(Subband& sb, const OrvexFile& file, int32_t scale, std::istream& stream,
          CodeBlockCache& cache, const InterruptFunction& interrupt) {
    if (!sb.support) return;
    const Region roi = *sb.support;
    const std::string& path = file.fileSpec().pathString();
    const int64_t subbands = format::subbandCount(file.numLevels());

    if (sb.number < 0 || sb.number >= subbands) {
        zeroBands(sb, path);
        return;
    }

    const DBInfo& db = file.database();
    const DBInfo::SubbandHeader& header = db.subband_header(sb.number);
    const bool ditherOn = file.dither();
    LoadStatistics& stats = cache.statistics();

    // Every sample is either written by a code block or zeroed by `coverage`.
    sb.allocateUninitialised(path);
    Coverage coverage(sb, roi);
    // The code blocks of the block band in progress, for a failure part way:
    // the rectangle of a block's part of the support, the code-block grid
    // and the last code block written.
    struct InProgress {
        int32_t band = -1;
        Region overlap;
        int64_t x0 = 0, y0 = 0, cbW = 1, cbH = 1, row0 = 0, col0 = 0, col1 = 0;
        int64_t doneRow = 0, doneCol = -1;
    } progress;
    // Which block band `progress` follows, so that a code block decoded after
    // its band's loop has moved on does not count in the next one.
    int64_t progressId = 0;

    // One code block to decode and insert. Those decoded across their whole
    // width wait for a second one, and the two go through the Huffman
    // decoder's paired loop, which leaves the one it has not finished waiting
    // (part way) for the next; the others are decoded at once. Whatever fails
    // while one waits, the waiting one is decoded first, so that the error
    // reported is still that of the first code block that fails (a code
    // block after it may then have been inserted: whole and right).
    struct Job {
        HuffmanDecoder* huffman = nullptr;
        CodeBlockKey key;
        const CodeBlockState* resume = nullptr;
        int64_t start = 0;
        Region codeBlock, wanted;
        Array2D<int32_t> indices;
        SQDescriptor quantiser;
        int64_t progressId = 0, row = 0, col = 0;
        // The decoder of its block band is no longer needed once it is done.
        bool dropsHuffman = false;
        // Its decode has been run (or begun in a pair whose first one threw):
        // what it threw, if anything, has been thrown.
        bool attempted = false;
        bool inserted = false;
        // Its decode, left part way by the paired loop for the next pair.
        std::shared_ptr<PendingDecode> pending;
        bool paired = false;  // counted in codeBlocksPaired

        PairedDecode pairedDecode() const {
            return PairedDecode{huffman, indices.band(0), codeBlock, wanted, resume, start,
                                nullptr, nullptr, pending};
        }
    };
    std::optional<Job> waiting;

    auto checkResume = [&](const Job& job) {
        if (job.resume && int64_t(job.resume->position) < job.start + kFirstResumePosition) {
            // A resume point always lies behind the code block's marker and
            // first data byte; one that does not belongs elsewhere.
            throw Exception("Error: a saved decoding position of a code block of " + path +
                            " lies outside the code block (offset " + std::to_string(job.start) +
                            ", position " + std::to_string(job.resume->position) + ").");
        }
    };
    // Keeps the resume point and inserts the coefficients of a decoded job.
    auto insert = [&](Job& job, std::unique_ptr<CodeBlockState> next) {
        const int32_t startCount = job.resume ? job.resume->count : 0;
        if (job.resume)
            ++stats.codeBlocksResumed;
        else
            ++stats.codeBlocksStarted;
        if (next) {
            stats.coefficientsDecoded += int64_t(next->count) - startCount;
            cache.store(job.key, std::move(next));
        } else if (job.resume) {
            cache.erase(job.key);
        }
        job.resume = nullptr;  // replaced or erased
        checkInterrupt(interrupt);

        const Region& wanted = job.wanted;
        job.quantiser.dequantiseInto(job.indices.band(0), wanted.width(), wanted.height(),
                                     sb.band(job.key.band) +
                                         ptrdiff_t(wanted.y0 - roi.y0) * sb.row_step +
                                         (wanted.x0 - roi.x0),
                                     sb.row_step, wanted.x0, wanted.y0);
        job.inserted = true;
        // A waiting code block is inserted after those decoded alone behind it.
        if (job.progressId == progressId &&
            (job.row > progress.doneRow || (job.row == progress.doneRow && job.col > progress.doneCol))) {
            progress.doneRow = job.row;
            progress.doneCol = job.col;
        }
        if (job.dropsHuffman) cache.dropHuffman(job.key);
    };
    auto decodeAlone = [&](Job& job) {
        job.attempted = true;
        if (job.pending) {
            PairedDecode p = job.pairedDecode();
            job.pending.reset();
            HuffmanDecoder::finishPending(p);
            insert(job, std::move(p.state));
            return;
        }
        checkResume(job);
        if (!job.resume) {
            stream.clear();
            stream.seekg(std::streamoff(job.start), std::ios::beg);
            if (!stream) throw Exception(readErrorMessage(path));
        }
        stream.clear();  // a resumed decode seeks for itself
        insert(job, job.huffman->decompress(stream, path, job.indices.band(0), job.codeBlock,
                                            job.wanted, job.resume));
    };
    auto decodeWaiting = [&] {
        if (!waiting) return;
        decodeAlone(*waiting);
        waiting.reset();
    };
    auto decodePair = [&](Job& second) {
        Job& first = *waiting;
        first.attempted = true;
        second.attempted = true;
        checkResume(first);
        bool secondResumes = true;
        try {
            checkResume(second);
        } catch (const Exception&) {
            secondResumes = false;
        }
        if (!secondResumes) {
            decodeWaiting();
            decodeAlone(second);  // throws
            return;
        }
        PairedDecode a = first.pairedDecode();
        PairedDecode b = second.pairedDecode();
        stats.codeBlocksPaired += (first.paired ? 0 : 1) + 1;
        first.paired = second.paired = true;
        first.pending.reset();
        // The one the loop has not finished is left part way, to go on in the
        // loop with the next code block.
        HuffmanDecoder::decompressPair(stream, path, a, b, readErrorMessage(path), true);
        if (a.pending) {
            first.pending = std::move(a.pending);
            first.attempted = false;
            insert(second, std::move(b.state));
            return;
        }
        insert(first, std::move(a.state));
        waiting.reset();
        if (b.error) std::rethrow_exception(b.error);
        if (b.pending) {
            second.pending = std::move(b.pending);
            second.attempted = false;
            waiting.emplace(std::move(second));
        } else {
            insert(second, std::move(b.state));
        }
    };

    try {
        auto it = db.create_iterator(sb.number, roi, &cache.headers());
        for (; it->current(); it->next()) {
            const DBInfo::BlockHeader& block = *it->current();
            const int32_t blockIndex = it->blockIndex();
            const Region support = block.support();
            const int64_t supportW = int64_t(support.x1) - support.x0 + 1;
            const int64_t supportH = int64_t(support.y1) - support.y0 + 1;
            const int32_t bands = std::min(sb.num_bands, block.numBands());
            for (int32_t band = 0; band < bands; ++band) {
                const float binWidth = block.binWidth(band);
                if (binWidth == 0.0f) continue;
                // Bands the decoder found empty share read-only zeros.
                if (isSharedZeros(sb.band(band)))
                    throw Exception("Error: a band of " + path + " marked empty has data.");
                const int64_t cbW = block.codeBlockWidth(band);
                const int64_t cbH = block.codeBlockHeight(band);
                if (cbW <= 0 || cbH <= 0)
                    throw Exception("Error: a band header of " + path + " gives a code-block size of " +
                                    std::to_string(cbW) + " x " + std::to_string(cbH) + ".");
                const CodeBlockKey bandKey{band, blockIndex, sb.number, 0};
                // The cache forgets every decoder when it holds too many: the
                // waiting job's must not go with them.
                if (cache.huffmanCount() >= kMaxKeptDecoders) decodeWaiting();
                HuffmanDecoder& huffman =
                    cache.huffman(bandKey, block.band(band).huffmanCounts, block.band(band).huffmanValues, path);
                const float w = effectiveBinWidth(binWidth, sb.weight, scale);

                // Only the code blocks whose rectangles meet the support are visited;
                // in row order, as their numbers run.
                const Region overlap = support.intersection(roi);
                if (overlap.isEmpty()) continue;
                const auto [cols, col0, col1, row0, row1] = codeBlocksMeeting(support, overlap, cbW, cbH);
                progress = InProgress{band, overlap, support.x0, support.y0, cbW, cbH, row0, col0, col1, row0, col0 - 1};
                ++progressId;
                for (int64_t row = row0; row <= row1; ++row) {
                    for (int64_t col = col0; col <= col1; ++col) {
                        const int64_t k = row * cols + col;
                        const int32_t cx0 = int32_t(support.x0 + col * cbW);
                        const int32_t cy0 = int32_t(support.y0 + row * cbH);
                        const int32_t cx1 = int32_t(std::min<int64_t>(cx0 + cbW, support.x0 + supportW) - 1);
                        const int32_t cy1 = int32_t(std::min<int64_t>(cy0 + cbH, support.y0 + supportH) - 1);
                        const Region codeBlock(cx0, cx1, cy0, cy1);
                        if (!codeBlock.overlaps(roi)) continue;
                        const Region wanted = codeBlock.intersection(roi);

                        Job job;
                        job.huffman = &huffman;
                        job.key = CodeBlockKey{band, blockIndex, sb.number, int32_t(k)};
                        job.codeBlock = codeBlock;
                        job.wanted = wanted;
                        job.indices = Array2D<int32_t>(wanted.width(), wanted.height(), 1);
                        job.progressId = progressId;
                        job.row = row;
                        job.col = col;
                        checkInterrupt(interrupt);

                        job.resume = cache.find(job.key);
                        // Coefficients that are decoded but not placed are
                        // many when the support takes only a margin of a code
                        // block, or starts below its first row; a few hundred
                        // are counted faster one code at a time than the
                        // table takes to build.
                        const int64_t codeBlockWidth = int64_t(cx1) - cx0 + 1;
                        const int64_t skipped =
                            (job.resume ? 0 : int64_t(wanted.y0 - cy0) * codeBlockWidth) +
                            int64_t(wanted.height()) * (codeBlockWidth - wanted.width());
                        if (skipped >= kSkippingWorthIt) huffman.prepareSkipping();
                        // Placing two codes per lookup pays for its table
                        // over a few thousand coefficients, or a thousand
                        // for the paired loop.
                        const int64_t placed = int64_t(wanted.width()) * wanted.height();
                        // Whole rows from the first coefficient decoded on
                        // (nothing skipped): what the paired loop takes.
                        const bool pairs = placed >= kPairedWorthIt && skipped == 0;
                        if (placed >= kPairsWorthIt || pairs) huffman.preparePairs();
                        job.start = block.codeBlockOffset(band, int32_t(k));

                        job.quantiser.dither = (band == 0 && ditherOn) ? 1 : 0;
                        job.quantiser.binWidth = w;
                        if (job.quantiser.dither) {
                            job.quantiser.offsets[0] = header.ditherX;
                            job.quantiser.offsets[1] = header.ditherY;
                        }

                        if (!pairs) {
                            decodeAlone(job);
                        } else if (waiting) {
                            decodePair(job);
                        } else {
                            waiting.emplace(std::move(job));
                        }
                    }
                }
                progress.band = -1;
                coverage.add(band, overlap);
                // Rows only grow from load to load: a block whose last row
                // this load reached is not asked for again.
                if (roi.y1 >= support.y1 || !cache.laterLoads()) {
                    if (waiting && waiting->huffman == &huffman)
                        waiting->dropsHuffman = true;
                    else
                        cache.dropHuffman(bandKey);
                }
            }
            if (roi.y1 >= support.y1) cache.headers().drop(sb.number, blockIndex);
        }
        decodeWaiting();
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        bool interrupted = false;
        try {
            throw;
        } catch (const Interrupt&) {
            interrupted = true;
        } catch (...) {
        }
        // The waiting code block comes before whatever failed: its own error
        // is the one to report.
        if (waiting && !waiting->attempted && !interrupted) {
            try {
                decodeAlone(*waiting);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // What was inserted so far stays; everything else is zero.
        if (progress.band >= 0) {
            const InProgress& p = progress;
            const int64_t rowsDone = p.doneRow - p.row0 + (p.doneCol == p.col1 ? 1 : 0);
            if (rowsDone > 0)
                coverage.add(p.band, Region(p.overlap.x0, p.overlap.x1, p.overlap.y0,
                                            int32_t(std::min<int64_t>(p.overlap.y1, p.y0 + (p.row0 + rowsDone) * p.cbH - 1))));
            if (p.doneCol >= p.col0 && p.doneCol < p.col1)
                coverage.add(p.band, Region(p.overlap.x0,
                                            int32_t(std::min<int64_t>(p.overlap.x1, p.x0 + (p.doneCol + 1) * p.cbW - 1)),
                                            int32_t(std::max<int64_t>(p.overlap.y0, p.y0 + p.doneRow * p.cbH)),
                                            int32_t(std::min<int64_t>(p.overlap.y1, p.y0 + (p.doneRow + 1) * p.cbH - 1))));
        }
        // A waiting code block of a band already counted as written.
        if (waiting && !waiting->inserted) zeroRegion(sb, roi, waiting->key.band, waiting->wanted);
        coverage.finish();
        std::rethrow_exception(failure);
    }
    coverage.finish();
}

namespace {

// Data of a code block whose end its band header does not tell (the last
// one of a band): about the band's average, within these bounds.
constexpr uint64_t kLeastGuessBytes = uint64_t(4) << 10;
constexpr uint64_t kMostGuessBytes = uint64_t(1) << 20;
// Ranges closer than this are asked for as one: reading the bytes between
// costs less than another request.
constexpr uint64_t kJoinGapBytes = uint64_t(4) << 10;
// A row of code blocks longer than this is not told: offsets that far apart
// do not come from one band written in order.
constexpr uint64_t kMostRowBytes = uint64_t(64) << 20;

}  // namespace

void advise_tree(Subband& root, const OrvexFile& file, std::istream& stream,
                 CodeBlockCache& cache) {
    ReadAhead* hints = readAheadOf(stream.rdbuf());
    if (!hints || !hints->wanted()) return;
    try {
        const DBInfo& db = file.database();
        const int64_t subbands = format::subbandCount(file.numLevels());
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        // The band headers first, which the walk below then waits for once
        // instead of block after block.
        for (Subband* sb = root.first_leaf(); sb; sb = sb->next_leaf())
            if (sb->support && sb->number >= 0 && sb->number < subbands)
                db.adviseHeaders(sb->number, *sb->support, &cache.headers(), *hints);
        for (Subband* sb = root.first_leaf(); sb; sb = sb->next_leaf()) {
            if (!sb->support || sb->number < 0 || sb->number >= subbands) continue;
            const Region roi = *sb->support;
            auto it = db.create_iterator(sb->number, roi, &cache.headers());
            for (; it->current(); it->next()) {
                const DBInfo::BlockHeader& block = *it->current();
                const int32_t blockIndex = it->blockIndex();
                const Region support = block.support();
                const Region overlap = support.intersection(roi);
                if (overlap.isEmpty()) continue;
                const int32_t bands = std::min(sb->num_bands, block.numBands());
                for (int32_t band = 0; band < bands; ++band) {
                    const int64_t cbW = block.codeBlockWidth(band);
                    const int64_t cbH = block.codeBlockHeight(band);
                    const int64_t count = block.numCodeBlocks(band);
                    if (block.binWidth(band) == 0.0f || cbW <= 0 || cbH <= 0 || count == 0)
                        continue;
                    const uint64_t first = block.codeBlockOffset(band, 0);
                    const uint64_t lastStart = block.codeBlockOffset(band, int32_t(count - 1));
                    const uint64_t guess = std::clamp<uint64_t>(
                        count > 1 && lastStart > first ? (lastStart - first) / uint64_t(count - 1) : 0,
                        kLeastGuessBytes, kMostGuessBytes);
                    const auto [cols, col0, col1, row0, row1] =
                        codeBlocksMeeting(support, overlap, cbW, cbH);
                    for (int64_t row = row0; row <= row1; ++row) {
                        int64_t k0 = row * cols + col0;
                        const int64_t k1 = row * cols + col1;
                        if (k1 >= count) break;
                        // Code blocks begun by an earlier strip were told then.
                        while (k0 <= k1 &&
                               cache.find(CodeBlockKey{band, blockIndex, sb->number, int32_t(k0)}))
                            ++k0;
                        if (k0 > k1) continue;
                        const uint64_t start = block.codeBlockOffset(band, int32_t(k0));
                        const uint64_t lastOne = block.codeBlockOffset(band, int32_t(k1));
                        uint64_t end = lastOne + guess;
                        if (k1 + 1 < count) {
                            const uint64_t next = block.codeBlockOffset(band, int32_t(k1 + 1));
                            if (next > lastOne && next - lastOne <= kMostGuessBytes) end = next;
                        }
                        if (end > start && end - start <= kMostRowBytes)
                            ranges.emplace_back(start, end);
                    }
                }
            }
        }
        std::sort(ranges.begin(), ranges.end());
        for (size_t i = 0; i < ranges.size();) {
            uint64_t start = ranges[i].first, end = ranges[i].second;
            for (++i; i < ranges.size() && ranges[i].first <= end + kJoinGapBytes; ++i)
                end = std::max(end, ranges[i].second);
            hints->willNeed(start, end - start);
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const OutOfMemoryException&) {
        throw;
    } catch (...) {
    }
}

void load_tree(Subband& root, const OrvexFile& file, int32_t scale, std::istream& stream,
               CodeBlockCache& cache, const InterruptFunction& interrupt) {
    for (Subband* leaf = root.first_leaf(); leaf; leaf = leaf->next_leaf())
        load(*leaf, file, scale, stream, cache, interrupt);
}

}  // namespace Vantor
