// Forward lifting: the decoder's four steps undone in reverse order, with the
// same symmetric extension and the same double-then-float rounding.
#include "encoder/forward_transform.h"

#include <algorithm>
#include <string>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "decoder/format_constants.h"
#include "decoder/subband.h"
#include "encoder/parallel_for.h"

#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

namespace Vantor {

namespace {

// One lifting step over a sequence of n >= 2 samples, in place: every sample
// of the given parity gets c times the sum of its two neighbours. A step only
// reaches one sample past either end, where whole-sample symmetry gives the
// inner neighbour twice (s(-1) = s(1), s(n) = s(n - 2)).
void liftStep(float* s, int32_t n, int parity, double c) {
    auto update = [c](float x, float a, float b) {
        return float(double(x) + c * (double(a) + double(b)));
    };
    int32_t i = parity;
    if (i == 0) {
        s[0] = update(s[0], s[1], s[1]);
        i = 2;
    }
    for (; i < n - 1; i += 2) s[i] = update(s[i], s[i - 1], s[i + 1]);
    if (i == n - 1) s[i] = update(s[i], s[i - 1], s[i - 1]);
}

// The same step down the columns of `rows` rows of `width` samples, rows
// `stride` floats apart: whole rows at a time, so the updates run along
// contiguous memory.
void liftRows(float* plane, int32_t width, size_t stride, int32_t rows, int parity, double c) {
    auto row = [&](int32_t r) { return plane + size_t(r) * stride; };
    auto update = [&](int32_t r, int32_t above, int32_t below) {
        float* x = row(r);
        const float* a = row(above);
        const float* b = row(below);
        for (int32_t i = 0; i < width; ++i) x[i] = float(double(x[i]) + c * (double(a[i]) + double(b[i])));
    };
    for (int32_t r = parity; r < rows; r += 2) {
        const int32_t above = r == 0 ? 1 : r - 1;
        const int32_t below = r == rows - 1 ? rows - 2 : r + 1;
        update(r, above, below);
    }
}

// The decoder's steps in reverse order with the opposite signs.
constexpr double kForwardSteps[4][2] = {{1, -double(format::kLiftAlpha)},
                                        {0, -double(format::kLiftBeta)},
                                        {1, double(format::kLiftGamma)},
                                        {0, double(format::kLiftDelta)}};

// Floats of working memory a column stripe may take per thread: the stripe is
// as wide as this allows (at most kMaxStripeWidth columns), but never narrower
// than one column.
constexpr size_t kStripeFloats = size_t(1) << 20;
constexpr int32_t kMaxStripeWidth = 64;
// Rows lifted per work item of the row pass.
constexpr int32_t kRowChunk = 16;

void checkTransformArguments(const float* plane, int32_t width, int32_t height, size_t rowStride,
                             int32_t levels) {
    if (!plane) throw NullPointerException();
    if (width < 1 || height < 1 || rowStride < size_t(width))
        throw InvalidArgumentException("forward transform: bad plane size " + std::to_string(width) +
                                       " x " + std::to_string(height) + " (row stride " +
                                       std::to_string(rowStride) + ")");
    if (levels < 0 || levels > decodeLimits().maxLevels || levels > maxLevelsFor(width, height))
        throw InvalidArgumentException(
            "forward transform: an image of " + std::to_string(width) + " x " +
            std::to_string(height) + " pixels cannot be split into " + std::to_string(levels) +
            " levels (at most " + std::to_string(std::min(maxLevelsFor(width, height),
                                                          decodeLimits().maxLevels)) + ")");
}

// One level over the w x h low-pass at `plane`: every row lifted and split
// into its low-pass (left) and high-pass (right) halves, then every column
// lifted and split into low-pass rows (top) and high-pass rows (bottom).
void forwardLevel(float* plane, int32_t w, int32_t h, size_t stride, int32_t threads,
                  const InterruptFunction& interrupt) {
    const int32_t lw = (w + 1) / 2, lh = (h + 1) / 2;
    const size_t workers = size_t(std::max(threads, 1));

    std::vector<std::vector<float>> rowScratch(workers);
    const size_t rowChunks = (size_t(h) + kRowChunk - 1) / kRowChunk;
    parallelFor(rowChunks, threads, interrupt, [&](size_t chunk, size_t worker) {
        std::vector<float>& s = rowScratch[worker];
        s.resize(size_t(w));
        const int32_t y1 = std::min(h, int32_t(chunk + 1) * kRowChunk);
        for (int32_t y = int32_t(chunk) * kRowChunk; y < y1; ++y) {
            float* r = plane + size_t(y) * stride;
            std::copy(r, r + w, s.begin());
            if (w >= 2)
                for (const auto& st : kForwardSteps) liftStep(s.data(), w, int(st[0]), st[1]);
            for (int32_t k = 0; 2 * k < w; ++k) r[k] = s[size_t(2 * k)];
            for (int32_t k = 0; 2 * k + 1 < w; ++k) r[lw + k] = s[size_t(2 * k + 1)];
        }
    });
    if (h < 2) return;

    // Columns in stripes: each stripe is copied out, lifted there (contiguous
    // and small enough to stay in cache) and written back with its even rows
    // on top and its odd rows below.
    const int32_t stripe =
        int32_t(std::clamp<size_t>(kStripeFloats / size_t(h), 1, size_t(kMaxStripeWidth)));
    const size_t stripes = (size_t(w) + size_t(stripe) - 1) / size_t(stripe);
    std::vector<std::vector<float>> columnScratch(workers);
    parallelFor(stripes, threads, interrupt, [&](size_t k, size_t worker) {
        const int32_t x0 = int32_t(k) * stripe;
        const int32_t sw = std::min(stripe, w - x0);
        std::vector<float>& t = columnScratch[worker];
        t.resize(size_t(sw) * size_t(h));
        for (int32_t y = 0; y < h; ++y) {
            const float* r = plane + size_t(y) * stride + size_t(x0);
            std::copy(r, r + sw, t.data() + size_t(y) * size_t(sw));
        }
        for (const auto& st : kForwardSteps) liftRows(t.data(), sw, size_t(sw), h, int(st[0]), st[1]);
        for (int32_t y = 0; y < h; ++y) {
            const int32_t to = y % 2 == 0 ? y / 2 : lh + y / 2;
            const float* r = t.data() + size_t(y) * size_t(sw);
            std::copy(r, r + sw, plane + size_t(to) * stride + size_t(x0));
        }
    });
}

}  // namespace

void forwardLift1d(std::vector<float>& s) {
    if (s.size() < 2) return;  // one sample is its own low-pass coefficient
    for (const auto& st : kForwardSteps) liftStep(s.data(), int32_t(s.size()), int(st[0]), st[1]);
}

float subbandWeight(int32_t number, int32_t levels) { return leafWeight(number, levels, 0); }

int32_t maxLevelsFor(int32_t width, int32_t height) {
    int32_t levels = 0;
    while (width >= 2 && height >= 2) {
        width = (width + 1) / 2;
        height = (height + 1) / 2;
        ++levels;
    }
    return levels;
}

std::vector<SubbandView> forwardTransformInPlace(float* plane, int32_t width, int32_t height,
                                                 size_t rowStride, int32_t levels, int32_t threads,
                                                 const InterruptFunction& interrupt,
                                                 const ProgressFunction& progress) {
    checkTransformArguments(plane, width, height, rowStride, levels);
    std::vector<SubbandView> out(size_t(3 * levels + 1));
    int32_t w = width, h = height;
    for (int32_t level = 1; level <= levels; ++level) {
        forwardLevel(plane, w, h, rowStride, threads, interrupt);
        const int32_t lw = (w + 1) / 2, hw = w / 2, lh = (h + 1) / 2, hh = h / 2;
        // Detail bands of this level: numbers 3 (levels - level) + 1 ... + 3 in
        // the order (1, 0), (0, 1), (1, 1).
        const int32_t first = 3 * (levels - level) + 1;
        out[size_t(first)] = SubbandView{first, hw, lh, plane + lw, rowStride};
        out[size_t(first + 1)] = SubbandView{first + 1, lw, hh, plane + size_t(lh) * rowStride, rowStride};
        out[size_t(first + 2)] =
            SubbandView{first + 2, hw, hh, plane + size_t(lh) * rowStride + size_t(lw), rowStride};
        w = lw;
        h = lh;
        if (progress) progress(float(level) / float(levels));
    }
    out[0] = SubbandView{0, w, h, plane, rowStride};

    // Weights, a chunk of rows of one subband per work item.
    struct Rows {
        const SubbandView* band;
        int32_t y0, y1;
    };
    std::vector<Rows> items;
    for (const SubbandView& v : out)
        for (int32_t y = 0; y < v.height; y += 64) items.push_back({&v, y, std::min(v.height, y + 64)});
    parallelFor(items.size(), threads, interrupt, [&](size_t i, size_t) {
        const Rows& it = items[i];
        const double weight = subbandWeight(it.band->number, levels);
        for (int32_t y = it.y0; y < it.y1; ++y) {
            float* r = it.band->row(y);
            for (int32_t x = 0; x < it.band->width; ++x) r[x] = float(double(r[x]) * weight);
        }
    });
    if (progress && levels == 0) progress(1.0f);
    return out;
}

std::vector<SubbandPlane> forwardTransform(const float* plane, int32_t width, int32_t height,
                                           int32_t rowStride, int32_t levels,
                                           const ProgressFunction& progress) {
    checkTransformArguments(plane, width, height, rowStride < 0 ? 0 : size_t(rowStride), levels);
    std::vector<float> work(checkedSize({width, height}, sizeof(float), "image plane",
                                        "the forward transform") / sizeof(float));
    for (int32_t y = 0; y < height; ++y)
        std::copy(plane + size_t(y) * size_t(rowStride), plane + size_t(y) * size_t(rowStride) + width,
                  work.data() + size_t(y) * size_t(width));
    const std::vector<SubbandView> views =
        forwardTransformInPlace(work.data(), width, height, size_t(width), levels, 1, {}, progress);
    std::vector<SubbandPlane> out;
    out.reserve(views.size());
    for (const SubbandView& v : views) {
        SubbandPlane p;
        p.number = v.number;
        p.width = v.width;
        p.height = v.height;
        p.data.resize(size_t(v.width) * size_t(v.height));
        for (int32_t y = 0; y < v.height; ++y)
            std::copy(v.row(y), v.row(y) + v.width, p.data.data() + size_t(y) * size_t(v.width));
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace Vantor
