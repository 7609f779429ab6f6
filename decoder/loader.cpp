// Subband coefficient loading through the block database, the entropy
// decoder and the dequantiser, with the code-block resume cache.
#include "decoder/loader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "decoder/array2d.h"
#include "decoder/block_database.h"
#include "decoder/format_constants.h"
#include "decoder/huffman_decoder.h"
#include "decoder/sq_descriptor.h"
#include "decoder/subband.h"
#include "file/orvex_file.h"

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
    statistics_ = LoadStatistics();
}

namespace {

// The earliest stream position a resume point of a code block can hold: past
// its two marker bytes and its first data byte.
constexpr int64_t kFirstResumePosition = 3;

void checkInterrupt(const InterruptFunction& interrupt) {
    if (interrupt && interrupt() != 0) throw Interrupt();
}

// Zeroes every band of the subband, allocating the bands first when needed.
void zeroBands(Subband& sb, const std::string& path) {
    const bool fresh = !sb.hasBandTable();
    sb.allocate(path);
    if (fresh) return;  // new bands come zeroed
    const size_t n = size_t(sb.width) * size_t(sb.height);
    for (int32_t b = 0; b < sb.num_bands; ++b) {
        float* p = sb.band(b);
        if (p) std::fill(p, p + n, 0.0f);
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

    zeroBands(sb, path);
    if (sb.number < 0 || sb.number >= subbands) return;

    const DBInfo& db = file.database();
    const DBInfo::SubbandHeader& header = db.subband_header(sb.number);
    const bool ditherOn = file.dither();
    LoadStatistics& stats = cache.statistics();

    auto it = db.create_iterator(sb.number, roi);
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
            const int64_t cbW = block.codeBlockWidth(band);
            const int64_t cbH = block.codeBlockHeight(band);
            if (cbW <= 0 || cbH <= 0)
                throw Exception("Error: a band header of " + path + " gives a code-block size of " +
                                std::to_string(cbW) + " x " + std::to_string(cbH) + ".");
            const int64_t cols = (supportW + cbW - 1) / cbW;
            const HuffmanDecoder huffman(block.huffmanCounts(band), block.huffmanValues(band), path);
            const float w = effectiveBinWidth(binWidth, sb.weight, scale);

            // Only the code blocks whose rectangles meet the support are visited;
            // in row order, as their numbers run.
            const Region overlap = support.intersection(roi);
            if (overlap.isEmpty()) continue;
            const int64_t col0 = (int64_t(overlap.x0) - support.x0) / cbW;
            const int64_t col1 = (int64_t(overlap.x1) - support.x0) / cbW;
            const int64_t row0 = (int64_t(overlap.y0) - support.y0) / cbH;
            const int64_t row1 = (int64_t(overlap.y1) - support.y0) / cbH;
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

                    Array2D<int32_t> indices(wanted.width(), wanted.height(), 1);
                    checkInterrupt(interrupt);

                    const CodeBlockKey key{band, blockIndex, sb.number, int32_t(k)};
                    const CodeBlockState* resume = cache.find(key);
                    const int64_t start = block.codeBlockOffset(band, int32_t(k));
                    if (!resume) {
                        stream.clear();
                        stream.seekg(std::streamoff(start), std::ios::beg);
                        if (!stream) throw Exception(readErrorMessage(path));
                    } else if (int64_t(resume->position) < start + kFirstResumePosition) {
                        // A resume point always lies behind the code block's
                        // marker and first data byte; one that does not
                        // belongs elsewhere.
                        throw Exception("Error: a saved decoding position of a code block of " + path +
                                        " lies outside the code block (offset " + std::to_string(start) +
                                        ", position " + std::to_string(resume->position) + ").");
                    }
                    const int32_t startCount = resume ? resume->count : 0;
                    stream.clear();  // a resumed decode seeks for itself
                    std::unique_ptr<CodeBlockState> next =
                        huffman.decompress(stream, path, indices.band(0), codeBlock, wanted, resume);
                    if (resume)
                        ++stats.codeBlocksResumed;
                    else
                        ++stats.codeBlocksStarted;
                    if (next) {
                        stats.coefficientsDecoded += int64_t(next->count) - startCount;
                        cache.store(key, std::move(next));
                    } else if (resume) {
                        cache.erase(key);
                    }
                    checkInterrupt(interrupt);

                    SQDescriptor quantiser;
                    quantiser.dither = (band == 0 && ditherOn) ? 1 : 0;
                    quantiser.binWidth = w;
                    if (quantiser.dither) {
                        quantiser.offsets[0] = header.ditherX;
                        quantiser.offsets[1] = header.ditherY;
                    }
                    checkInterrupt(interrupt);

                    quantiser.dequantiseInto(
                        indices.band(0), wanted.width(), wanted.height(),
                        sb.band(band) + ptrdiff_t(wanted.y0 - roi.y0) * sb.row_step +
                            (wanted.x0 - roi.x0),
                        sb.row_step, wanted.x0, wanted.y0);
                }
            }
        }
    }
}

void load_tree(Subband& root, const OrvexFile& file, int32_t scale, std::istream& stream,
               CodeBlockCache& cache, const InterruptFunction& interrupt) {
    for (Subband* leaf = root.first_leaf(); leaf; leaf = leaf->next_leaf())
        load(*leaf, file, scale, stream, cache, interrupt);
}

}  // namespace Vantor
