// Quantisation, rate-distortion choice and entropy coding of one band of a block.
#include "encoder/block_coder.h"

#include <algorithm>
#include <cmath>

#include "buffer/exception.h"
#include "decoder/dither_table.h"
#include "decoder/format_constants.h"
#include "decoder/sq_descriptor.h"
#include "encoder/block_layout.h"
#include "encoder/code_block_writer.h"

namespace Vantor {

namespace {

// Largest index magnitude the quantiser produces; the streams' 16-bit escapes
// carry it.
constexpr int32_t kMaxIndex = 32767;

// Bits of each symbol under a table, with symbols the table lacks priced as a
// long code (the final table is rebuilt from the final statistics anyway).
// Values and runs are priced through the code-block writer's own symbol rules.
struct SymbolCosts {
    std::array<float, 256> bits{};

    explicit SymbolCosts(const HuffmanTable& t) {
        for (int s = 0; s < 256; ++s)
            bits[size_t(s)] = (t.lengths[size_t(s)] ? float(t.lengths[size_t(s)])
                                                     : float(format::kMaxHuffmanCodeLength + 2)) +
                              float(rawBitCount(s));
    }
    float value(int32_t v) const { return bits[valueSymbol(v).symbol]; }
    float run(int64_t n) const {
        float total = 0;
        forEachRunSymbol(n, [&](const CodedSymbol& s) { total += bits[s.symbol]; });
        return total;
    }
};

inline int32_t quantise(float c, float inverseW, const QuantiserSettings& s) {
    const float a = std::fabs(c) * inverseW;
    if (a < s.deadzone) return 0;
    const int32_t q = std::min(int32_t(a + s.roundingOffset), kMaxIndex);
    return c < 0 ? -q : q;
}

// The decoder's reconstruction of an index at one bin width, from a table for
// the small indices that make up nearly all nonzero ones (the same values
// reconstruct() gives).
class Reconstruction {
public:
    explicit Reconstruction(float w) : w_(w) {
        for (int32_t q = -kTableReach; q <= kTableReach; ++q) table_[size_t(q + kTableReach)] = reconstruct(q, w);
    }
    float operator()(int32_t q) const {
        return q >= -kTableReach && q <= kTableReach ? table_[size_t(q + kTableReach)] : reconstruct(q, w_);
    }

private:
    static constexpr int32_t kTableReach = 64;
    float w_;
    std::array<float, 2 * kTableReach + 1> table_{};
};

// Frequencies of the symbols of every code block of the block.
SymbolFrequencies countSymbols(const std::vector<Region>& cbs, const Region& block,
                               const int32_t* index) {
    SymbolFrequencies freq{};
    const int32_t bw = block.width();
    for (const Region& cb : cbs)
        codeBlockSymbols(index + ptrdiff_t(cb.y0 - block.y0) * bw + (cb.x0 - block.x0), bw,
                         cb.width(), cb.height(), freq);
    return freq;
}

// Rate-distortion pass over one code block, in the stream's coefficient order.
void optimiseCodeBlock(const Region& cb, const Region& block, const float* input, int32_t* index,
                       std::vector<int32_t>& gap, float w, const Reconstruction& rec,
                       const SymbolCosts& cost, const QuantiserSettings& s) {
    const int32_t bw = block.width(), cw = cb.width(), ch = cb.height();
    const size_t n = size_t(cw) * size_t(ch);
    auto at = [&](size_t k) {
        return ptrdiff_t(cb.y0 - block.y0 + int32_t(k / size_t(cw))) * bw +
               (cb.x0 - block.x0 + int32_t(k % size_t(cw)));
    };
    // gap[k]: zeros that follow position k before the next nonzero index (or the end).
    gap.resize(n);
    int32_t zeros = 0;
    for (size_t k = n; k-- > 0;) {
        gap[k] = zeros;
        zeros = index[at(k)] == 0 ? zeros + 1 : 0;
    }
    const double lambda = double(s.lambda) * double(w) * double(w);
    int64_t run = 0;  // zeros since the last kept nonzero index
    for (size_t k = 0; k < n; ++k) {
        const ptrdiff_t p = at(k);
        const int32_t q = index[p];
        if (q == 0) {
            ++run;
            continue;
        }
        const double c = input[p];
        const int32_t lower = q > 0 ? q - 1 : q + 1;
        const double dq = c - rec(q), dl = c - rec(lower);
        double keep = dq * dq + lambda * cost.value(q);
        double alt;
        if (lower != 0) {
            alt = dl * dl + lambda * cost.value(lower);
        } else {
            // Dropping a +-1 merges the runs on both sides into one.
            keep += lambda * (cost.run(run) + cost.run(gap[k]));
            alt = dl * dl + lambda * cost.run(run + 1 + gap[k]);
        }
        if (alt < keep) {
            index[p] = lower;
            run = lower == 0 ? run + 1 : 0;
        } else {
            run = 0;
        }
    }
}

}  // namespace

size_t BandCoding::streamBytes() const {
    size_t total = 0;
    for (const auto& s : content.codeBlocks) total += s.size();
    return total;
}

float ditherAt(const DitherOffsets& d, int32_t x, int32_t y) {
    const int n = format::kDitherSize;
    return kDitherTable[size_t((int(d.b) + y) % n) * size_t(n) + size_t((int(d.a) + x) % n)];
}

BandCoding codeBand(const float* plane, int32_t planeWidth, const Region& block, float w,
                    const std::optional<DitherOffsets>& dither, int32_t codeBlockWidth,
                    int32_t codeBlockHeight, const QuantiserSettings& settings,
                    BlockScratch& scratch, const JointTerms& joint) {
    if (!(w > 0.0f) || !std::isfinite(w))
        throw InvalidArgumentException("codeBand: the bin width must be positive and finite");
    const int32_t bw = block.width(), bh = block.height();
    const size_t n = size_t(bw) * size_t(bh);
    scratch.input.resize(n);
    scratch.index.resize(n);
    float* input = scratch.input.data();
    int32_t* index = scratch.index.data();
    const float inverseW = 1.0f / w;
    const Reconstruction rec(w);

    // Quantisation, and on the way the error of storing nothing (record offset
    // 0 decodes to exactly 0, without dither).
    bool any = false;
    double emptyError = 0;
    double emptySum = 0;  // a local the loop can keep in a register
    for (int32_t y = 0; y < bh; ++y) {
        const float* src = plane + size_t(block.y0 + y) * size_t(planeWidth) + size_t(block.x0);
        const size_t row = size_t(y) * size_t(bw);
        float* in = input + row;
        int32_t* q = index + row;
        const float* shift = joint.shift ? joint.shift + row : nullptr;
        const float* ditherRow = nullptr;
        int32_t ditherColumn = 0;
        if (dither) {
            ditherRow = kDitherTable +
                        size_t((int32_t(dither->b) + block.y0 + y) % format::kDitherSize) * format::kDitherSize;
            ditherColumn = (int32_t(dither->a) + block.x0) % format::kDitherSize;
        }
        for (int32_t x = 0; x < bw; ++x) {
            float c = src[x];
            if (shift) c += shift[x];
            const double t = double(src[x]) + (shift ? shift[x] : 0.0f);
            emptySum += t * t;
            if (ditherRow) {
                c += w * ditherRow[ditherColumn];
                if (++ditherColumn == format::kDitherSize) ditherColumn = 0;
            }
            in[x] = c;
            q[x] = quantise(c, inverseW, settings);
            any |= q[x] != 0;
        }
    }
    emptyError = emptySum;

    BandCoding out;
    auto storeNothing = [&] {
        BandCoding empty;
        empty.squaredError = emptyError;
        if (joint.error) {
            joint.error->resize(n);
            for (int32_t y = 0; y < bh; ++y) {
                const float* src = plane + size_t(block.y0 + y) * size_t(planeWidth) + size_t(block.x0);
                float* e = joint.error->data() + size_t(y) * size_t(bw);
                for (int32_t x = 0; x < bw; ++x) e[x] = -src[x];
            }
        }
        return empty;
    };
    if (!any) return storeNothing();

    const std::vector<Region> cbs = codeBlocksOf(block, codeBlockWidth, codeBlockHeight);
    if (settings.rateDistortion) {
        const SymbolCosts cost(buildHuffmanTable(countSymbols(cbs, block, index)));
        for (const Region& cb : cbs)
            optimiseCodeBlock(cb, block, input, index, scratch.gap, w, rec, cost, settings);
        any = std::any_of(index, index + n, [](int32_t v) { return v != 0; });
        if (!any) return storeNothing();
    }

    SymbolFrequencies freq{};
    std::vector<CodeBlockSymbols> symbols;
    symbols.reserve(cbs.size());
    for (const Region& cb : cbs)
        symbols.push_back(codeBlockSymbols(
            index + ptrdiff_t(cb.y0 - block.y0) * bw + (cb.x0 - block.x0), bw, cb.width(),
            cb.height(), freq));
    const HuffmanTable table = buildHuffmanTable(freq);
    BandContent& c = out.content;
    c.present = true;
    c.binWidth = w;
    c.codeBlockWidth = codeBlockWidth;
    c.codeBlockHeight = codeBlockHeight;
    c.table = table.descriptor();
    c.codeBlocks.resize(cbs.size());
    for (size_t k = 0; k < cbs.size(); ++k) {
        if (symbols[k].allZero())
            c.codeBlocks[k] = {format::kMarker, format::kCodeBlockMarker};
        else
            emitCodeBlock(symbols[k], table, c.codeBlocks[k]);
    }

    // The squared error, and for a joint coding the decoder's value minus the
    // coefficient (the dither it subtracts and the shift cancel against the input).
    double e = 0;
    if (joint.error) joint.error->resize(n);
    float* jointError = joint.error ? joint.error->data() : nullptr;
    for (size_t i = 0; i < n; ++i) {
        const double d = (index[i] ? double(rec(index[i])) : 0.0) - double(input[i]);
        e += d * d;
        if (jointError) jointError[i] = float(d + (joint.shift ? joint.shift[i] : 0.0f));
    }
    if (settings.rateDistortion) {
        // The same trade-off for the band as a whole: storing nothing (record
        // offset 0, which also spares the decoder's dither) may cost less than
        // the streams and the band header buy.
        const double bits =
            8.0 * double(out.streamBytes() + size_t(bandHeaderSize(int64_t(c.table.values.size()),
                                                                   int64_t(c.codeBlocks.size()))));
        const double lambda = double(settings.lambda) * double(w) * double(w);
        if (emptyError <= e + lambda * bits) return storeNothing();
    }
    out.squaredError = e;
    return out;
}

}  // namespace Vantor
