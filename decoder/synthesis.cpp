// Single-pass inverse lifting with whole-sample symmetric extension, and the
// level-by-level merge of a subband tree.
#include "decoder/synthesis.h"

#include <algorithm>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "buffer/exception.h"
#include "decoder/format_constants.h"

// Every lifting update is one double expression rounded to float; fusing it
// would change results against the stored-file reference.
#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

namespace Vantor {

namespace {

constexpr double kDelta = format::kLiftDelta;
constexpr double kGamma = format::kLiftGamma;
constexpr double kBeta = format::kLiftBeta;
constexpr double kAlpha = format::kLiftAlpha;

inline float lift(float x, double c, float a, float b) {
    return float(double(x) + c * (double(a) + double(b)));
}

// A double holding exactly the float nearest v.
inline double round32(double v) { return double(float(v)); }

int32_t ceilHalf(int32_t v) { return v >= 0 ? (v + 1) / 2 : -((-v) / 2); }

// Whole-sample symmetric reflection of position n into 0 ... N - 1 (N >= 2),
// as often as needed.
int32_t reflect(int32_t n, int32_t N) {
    const int32_t period = 2 * (N - 1);
    int32_t m = n % period;
    if (m < 0) m += period;
    return m >= N ? period - m : m;
}

// Sequences of fewer than five samples: the four steps over the whole
// sequence, each neighbour found by repeated reflection. A single sample has
// no high-pass neighbour; it is taken as the length-2 sequence (L0, 0), whose
// extension is the constant low-pass with zero detail.
void mergeShort(float* out, int32_t lo, int32_t hi, const float* low, const float* high,
                ptrdiff_t stride, int32_t nL, int32_t nH) {
    float s[4] = {0, 0, 0, 0};
    for (int32_t k = 0; k < nL; ++k) s[2 * k] = low[k * stride];
    for (int32_t k = 0; k < nH; ++k) s[2 * k + 1] = high[k * stride];
    const int32_t N = std::max(nL + nH, 2);
    auto step = [&](int parity, double c) {
        for (int32_t n = parity; n < N; n += 2) s[n] = lift(s[n], c, s[reflect(n - 1, N)], s[reflect(n + 1, N)]);
    };
    step(0, -kDelta);
    step(1, -kGamma);
    step(0, kBeta);
    step(1, kAlpha);
    for (int32_t n = lo; n <= hi; ++n) *out++ = s[n];
}


// The lifting update over n adjacent samples, out[i] = x[i] + c * (a[i] + b[i])
// in double precision rounded to float: the one operation both passes are
// made of, written once per instruction set. Every lane does exactly the
// scalar arithmetic (no fused multiply-add), so results do not depend on
// which version runs.
using LiftRow = void (*)(float* out, const float* x, const float* a, const float* b, double c,
                         ptrdiff_t n);

[[maybe_unused]] void liftRowScalar(float* out, const float* x, const float* a, const float* b, double c,
                   ptrdiff_t n) {
    for (ptrdiff_t i = 0; i < n; ++i) out[i] = lift(x[i], c, a[i], b[i]);
}

#if defined(__x86_64__)
void liftRowSse2(float* out, const float* x, const float* a, const float* b, double c,
                 ptrdiff_t n) {
    const __m128d vc = _mm_set1_pd(c);
    ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 fx = _mm_loadu_ps(x + i), fa = _mm_loadu_ps(a + i), fb = _mm_loadu_ps(b + i);
        const __m128d lo = _mm_add_pd(
            _mm_cvtps_pd(fx), _mm_mul_pd(vc, _mm_add_pd(_mm_cvtps_pd(fa), _mm_cvtps_pd(fb))));
        const __m128d hi = _mm_add_pd(
            _mm_cvtps_pd(_mm_movehl_ps(fx, fx)),
            _mm_mul_pd(vc, _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(fa, fa)),
                                      _mm_cvtps_pd(_mm_movehl_ps(fb, fb)))));
        _mm_storeu_ps(out + i, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
    }
    for (; i < n; ++i) out[i] = lift(x[i], c, a[i], b[i]);
}

[[gnu::target("avx")]] void liftRowAvx(float* out, const float* x, const float* a,
                                       const float* b, double c, ptrdiff_t n) {
    const __m256d vc = _mm256_set1_pd(c);
    ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256d r0 = _mm256_add_pd(
            _mm256_cvtps_pd(_mm_loadu_ps(x + i)),
            _mm256_mul_pd(vc, _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)),
                                            _mm256_cvtps_pd(_mm_loadu_ps(b + i)))));
        const __m256d r1 = _mm256_add_pd(
            _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4)),
            _mm256_mul_pd(vc, _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 4)),
                                            _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4)))));
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(r0));
        _mm_storeu_ps(out + i + 4, _mm256_cvtpd_ps(r1));
    }
    for (; i < n; ++i) out[i] = lift(x[i], c, a[i], b[i]);
}
#endif

LiftRow pickLiftRow() {
#if defined(__x86_64__)
    // Run during static initialisation, possibly before the run-time's own
    // CPU detection: hence the explicit initialisation.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) return liftRowAvx;
    return liftRowSse2;
#else
    return liftRowScalar;
#endif
}

// Chosen once per process; read-only afterwards, so threads may share it.
const LiftRow liftRow = pickLiftRow();

// out[2i] = even[i], out[2i + 1] = odd[i] for i < n.
void interleave(float* out, const float* even, const float* odd, ptrdiff_t n) {
    ptrdiff_t i = 0;
#if defined(__x86_64__)
    for (; i + 4 <= n; i += 4) {
        const __m128 e = _mm_loadu_ps(even + i), o = _mm_loadu_ps(odd + i);
        _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(e, o));
        _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(e, o));
    }
#endif
    for (; i < n; ++i) {
        out[2 * i] = even[i];
        out[2 * i + 1] = odd[i];
    }
}

[[noreturn]] void badSequence() {
    throw InvalidArgumentException("merge_1d: output range or coefficient counts out of bounds");
}

}  // namespace

void merge_1d(float* out, int32_t lo, int32_t hi, const float* low, const float* high,
              ptrdiff_t stride, int32_t nL, int32_t nH) {
    if (nH < 0 || nL < nH || nL > nH + 1 || lo < 0 || lo > hi || int64_t(hi) >= int64_t(nL) + nH)
        badSequence();
    const int32_t N = nL + nH;
    if (N < 5) return mergeShort(out, lo, hi, low, high, stride, nL, nH);

    const int32_t kl0 = std::max(0, ceilHalf(lo - 3));
    const int32_t kh0 = std::max(0, ceilHalf(lo - 5));
    const bool even = (N % 2) == 0;
    // For N >= 5 the filters reach at most four samples past an end, so one
    // reflection brings every index back into the band.
    auto L = [&](int32_t k) -> float {
        if (k < 0) k = -k;
        else if (k >= nL) k = even ? 2 * nL - 1 - k : 2 * nL - 2 - k;
        return low[ptrdiff_t(k - kl0) * stride];
    };
    auto H = [&](int32_t k) -> float {
        if (k < 0) k = -k - 1;
        else if (k >= nH) k = even ? 2 * nH - 2 - k : 2 * nH - 1 - k;
        return high[ptrdiff_t(k - kh0) * stride];
    };

    // Pipeline over low-pass index j: e1 = step 1 at 2j, o2 = step 2 at 2j - 1,
    // e3 = step 3 at 2j - 2, o4 = step 4 at 2j - 3. Each iteration completes one
    // odd and one even output, in increasing position.
    const int32_t jlo = lo / 2, jhi = (hi + 1) / 2;
    float hPrev = H(jlo - 2);
    float e1Prev = 0, o2Prev = 0, e3Prev = 0;
    auto step = [&](int32_t j, float lCur, float hCur) {
        const float e1 = lift(lCur, -kDelta, hPrev, hCur);
        if (j >= jlo) {
            const float o2 = lift(hPrev, -kGamma, e1Prev, e1);
            if (j >= jlo + 1) {
                const float e3 = lift(e1Prev, kBeta, o2Prev, o2);
                if (j >= jlo + 2) {
                    const int32_t odd = 2 * j - 3;
                    if (odd >= lo && odd <= hi) *out++ = lift(o2Prev, kAlpha, e3Prev, e3);
                }
                const int32_t evenPos = 2 * j - 2;
                if (evenPos >= lo && evenPos <= hi) *out++ = e3;
                e3Prev = e3;
            }
            o2Prev = o2;
        }
        e1Prev = e1;
        hPrev = hCur;
    };
    // In the steady range both outputs of an iteration are wanted and both
    // inputs lie inside the bands, so it runs without checks or reflection.
    const int32_t steadyFirst = jlo + 2;
    const int32_t steadyLast = std::min((hi + 2) / 2, nH - 1);
    int32_t j = jlo - 1;
    for (; j <= jhi + 1 && j < steadyFirst; ++j) step(j, L(j), H(j));
    if (j <= steadyLast) {
        const float* lp = low + ptrdiff_t(j - kl0) * stride;
        const float* hp = high + ptrdiff_t(j - kh0) * stride;
        // Carried values are kept widened: each is a float, rounded once.
        double hP = hPrev, e1P = e1Prev, o2P = o2Prev, e3P = e3Prev;
        for (; j <= steadyLast; ++j, lp += stride, hp += stride) {
            const double hC = *hp;
            const double e1 = round32(double(*lp) - kDelta * (hP + hC));
            const double o2 = round32(hP - kGamma * (e1P + e1));
            const double e3 = round32(e1P + kBeta * (o2P + o2));
            out[0] = float(o2P + kAlpha * (e3P + e3));
            out[1] = float(e3);
            out += 2;
            e3P = e3;
            o2P = o2;
            e1P = e1;
            hP = hC;
        }
        hPrev = float(hP);
        e1Prev = float(e1P);
        o2Prev = float(o2P);
        e3Prev = float(e3P);
    }
    for (; j <= jhi + 1; ++j) step(j, L(j), H(j));
}

namespace {

// Highest coefficient index merge_1d reads for outputs up to hi.
int32_t lastNeeded(int32_t hi, int32_t n, int32_t N) {
    if (N < 5) return n - 1;
    return std::min(n - 1, (hi + 3) / 2);
}

// The children's supports must hold every coefficient the filters reach;
// trees built by Subband do by construction.
void checkCover(const Region& child, bool vertical, int32_t lo, int32_t hi, int off,
                int32_t n, int32_t N) {
    const int32_t first = std::max(0, ceilHalf(lo - (off == 0 ? 3 : 5)));
    const int32_t start = vertical ? child.y0 : child.x0;
    const int32_t end = vertical ? child.y1 : child.x1;
    if (start != first || end < lastNeeded(hi, n, N))
        throw Exception("Error: subband supports do not cover the synthesis filters in "
                        "subroutine merge2.");
}

}  // namespace

namespace {

// Columns handled together by the vertical pass: their samples are adjacent
// in every row, so the pass reads and writes whole cache lines and the four
// lifting updates vectorise across columns.
constexpr int32_t kColumnBlock = 512;

// The vertical synthesis of `count` adjacent columns (count <= kColumnBlock):
// for each column the same pipeline and the same arithmetic as merge_1d, run
// row by row across the block. low and high point at the block's first column
// in the first stored row; output row y - lo goes to out + (y - lo) * outStride.
void mergeColumns(float* out, ptrdiff_t outStride, int32_t lo, int32_t hi, const float* low,
                  const float* high, ptrdiff_t stride, int32_t nL, int32_t nH, int32_t count) {
    const int32_t N = nL + nH;
    if (N < 5) {
        float column[4];
        for (int32_t i = 0; i < count; ++i) {
            merge_1d(column, lo, hi, low + i, high + i, stride, nL, nH);
            for (int32_t y = lo; y <= hi; ++y) out[ptrdiff_t(y - lo) * outStride + i] = column[y - lo];
        }
        return;
    }
    const int32_t kl0 = std::max(0, ceilHalf(lo - 3));
    const int32_t kh0 = std::max(0, ceilHalf(lo - 5));
    const bool even = (N % 2) == 0;
    auto rowL = [&](int32_t k) {
        if (k < 0) k = -k;
        else if (k >= nL) k = even ? 2 * nL - 1 - k : 2 * nL - 2 - k;
        return low + ptrdiff_t(k - kl0) * stride;
    };
    auto rowH = [&](int32_t k) {
        if (k < 0) k = -k - 1;
        else if (k >= nH) k = even ? 2 * nH - 2 - k : 2 * nH - 1 - k;
        return high + ptrdiff_t(k - kh0) * stride;
    };

    alignas(32) float buffers[6][kColumnBlock];
    float *e1Prev = buffers[0], *e1 = buffers[1], *o2Prev = buffers[2], *o2 = buffers[3];
    float *e3Prev = buffers[4], *e3 = buffers[5];
    const int32_t jlo = lo / 2, jhi = (hi + 1) / 2;
    const float* hPrev = rowH(jlo - 2);
    for (int32_t j = jlo - 1; j <= jhi + 1; ++j) {
        const float* hCur = rowH(j);
        const float* lCur = rowL(j);
        liftRow(e1, lCur, hPrev, hCur, -kDelta, count);
        if (j >= jlo) {
            liftRow(o2, hPrev, e1Prev, e1, -kGamma, count);
            if (j >= jlo + 1) {
                liftRow(e3, e1Prev, o2Prev, o2, kBeta, count);
                const int32_t odd = 2 * j - 3;
                if (j >= jlo + 2 && odd >= lo && odd <= hi)
                    liftRow(out + ptrdiff_t(odd - lo) * outStride, o2Prev, e3Prev, e3, kAlpha, count);
                const int32_t evenPos = 2 * j - 2;
                if (evenPos >= lo && evenPos <= hi)
                    std::copy(e3, e3 + count, out + ptrdiff_t(evenPos - lo) * outStride);
                std::swap(e3Prev, e3);
            }
            std::swap(o2Prev, o2);
        }
        std::swap(e1Prev, e1);
        hPrev = hCur;
    }
}

}  // namespace


namespace {

// Scratch rows of the horizontal pass, sized once per merge: the two halves
// gathered with their mirrored ends, and the four lifting steps.
struct RowScratch {
    std::vector<float> lx, hx, e1, o2, e3, o4;
    void size(size_t n) {
        for (std::vector<float>* v : {&lx, &hx, &e1, &o2, &e3, &o4}) v->assign(n, 0.0f);
    }
};

// Copies coefficients k = kFrom ... kTo of one half into dst, each index
// first mirrored into the half by `mirror`; the stored part (from index
// `first` on) is copied in one piece.
template <typename Mirror>
void gather(float* dst, const float* src, int32_t first, int32_t n, int32_t kFrom, int32_t kTo,
            Mirror mirror) {
    int32_t k = kFrom;
    for (; k <= kTo && k < 0; ++k) *dst++ = src[mirror(k) - first];
    const int32_t direct = std::min(kTo, n - 1);
    if (k <= direct) {
        std::copy(src + (k - first), src + (direct - first) + 1, dst);
        dst += direct - k + 1;
        k = direct + 1;
    }
    for (; k <= kTo; ++k) *dst++ = src[mirror(k) - first];
}

// Samples lo ... hi of one row, as merge_1d gives them for stride 1 and
// N >= 5, but computed step by step over whole halves so that each step is a
// vector operation: the same updates of the same operands, in another order.
void mergeRow(float* out, int32_t lo, int32_t hi, const float* low, const float* high, int32_t nL,
              int32_t nH, RowScratch& s) {
    const int32_t kl0 = std::max(0, ceilHalf(lo - 3));
    const int32_t kh0 = std::max(0, ceilHalf(lo - 5));
    const bool even = ((nL + nH) % 2) == 0;
    auto mirrorL = [&](int32_t k) {
        if (k < 0) return -k;
        return k >= nL ? (even ? 2 * nL - 1 - k : 2 * nL - 2 - k) : k;
    };
    auto mirrorH = [&](int32_t k) {
        if (k < 0) return -k - 1;
        return k >= nH ? (even ? 2 * nH - 2 - k : 2 * nH - 1 - k) : k;
    };
    // Index m of every scratch row stands for coefficient k = b0 + m.
    const int32_t jlo = lo / 2, jhi = (hi + 1) / 2;
    const int32_t b0 = jlo - 2, M = jhi - jlo + 3;
    float *lx = s.lx.data(), *hx = s.hx.data(), *e1 = s.e1.data(), *o2 = s.o2.data();
    float *e3 = s.e3.data(), *o4 = s.o4.data();
    gather(lx + 1, low, kl0, nL, b0 + 1, b0 + M, mirrorL);
    gather(hx, high, kh0, nH, b0, b0 + M, mirrorH);
    liftRow(e1 + 1, lx + 1, hx, hx + 1, -kDelta, M);         // even 2k, k = jlo - 1 ... jhi + 1
    liftRow(o2 + 1, hx + 1, e1 + 1, e1 + 2, -kGamma, M - 1);  // odd 2k + 1, k = jlo - 1 ... jhi
    liftRow(e3 + 2, e1 + 2, o2 + 1, o2 + 2, kBeta, M - 2);    // even, k = jlo ... jhi
    liftRow(o4 + 2, o2 + 2, e3 + 2, e3 + 3, kAlpha, M - 3);   // odd, k = jlo ... jhi - 1
    int32_t p = lo;
    if (p & 1) {
        *out++ = o4[(p - 1) / 2 - b0];
        ++p;
    }
    const int32_t pairs = (hi - p + 1) / 2;
    interleave(out, e3 + (p / 2 - b0), o4 + (p / 2 - b0), pairs);
    out += 2 * ptrdiff_t(pairs);
    p += 2 * pairs;
    if (p == hi) *out = e3[p / 2 - b0];
}

// A one-band owned plane without the zero fill: the passes write every sample.
Array2DFloat unfilledPlane(int32_t width, int32_t height) {
    // The array owns its (still empty) band before the block exists, so that
    // no failure in between can lose the block.
    Array2DFloat plane(std::make_unique<float*[]>(1), width, height, 1);
    plane.band_data[0] = Array2DFloat::newUninitialisedBlock(width, height);
    return plane;
}

void mergeLevel(Subband* p, const InterruptFunction& interrupt, PlaneLayout layout);

}  // namespace

void merge2(Subband* p, const InterruptFunction& interrupt) {
    mergeLevel(p, interrupt, PlaneLayout::ownPlanes);
}

namespace {

void mergeLevel(Subband* p, const InterruptFunction& interrupt, PlaneLayout layout) {
    Subband* c00 = p->child(0, 0);
    Subband* c10 = p->child(1, 0);
    Subband* c01 = p->child(0, 1);
    Subband* c11 = p->child(1, 1);
    if (!c00 || !c10 || !c01 || !c11) throw NullPointerException();

    const int32_t bands = p->num_bands;
    p->releaseStorage();
    p->band_data = std::make_unique<float*[]>(size_t(std::max(bands, 0)));
    p->owns = std::make_unique<int32_t[]>(size_t(std::max(bands, 0)));
    if (!p->support) return;
    if (!c00->support || !c10->support || !c01->support || !c11->support)
        throw NullPointerException();
    const Region ps = *p->support;
    const int32_t W = ps.width(), H = ps.height();
    const int32_t Nx = c00->fullWidth + c10->fullWidth;
    const int32_t Ny = c00->fullHeight + c01->fullHeight;

    // The vertical pass of one column pair: a temporary of H rows holding the
    // horizontally low- or high-pass half at P's rows, row by row, so that the
    // horizontal pass then reads contiguous rows too.
    auto vertical = [&](Subband* lowChild, Subband* highChild, int32_t b, const char* columnsError,
                        const char* stepError) {
        if (lowChild->support->x0 != highChild->support->x0 ||
            lowChild->support->x1 != highChild->support->x1)
            throw Exception(columnsError);
        checkCover(*lowChild->support, true, ps.y0, ps.y1, 0, lowChild->fullHeight, Ny);
        checkCover(*highChild->support, true, ps.y0, ps.y1, 1, highChild->fullHeight, Ny);
        const int32_t columns = lowChild->width;
        Array2DFloat t = unfilledPlane(columns, H);
        Array2DFloat lo(*lowChild, b);
        Array2DFloat hi(*highChild, b);
        if (t.col_step != 1 || lo.row_step != hi.row_step || lo.col_step != 1 || hi.col_step != 1)
            throw Exception(stepError);
        if (!lo.band(0) || !hi.band(0)) throw NullPointerException();
        for (int32_t c0 = 0; c0 < columns; c0 += kColumnBlock) {
            const int32_t count = std::min(kColumnBlock, columns - c0);
            mergeColumns(t.band(0) + c0, t.row_step, ps.y0, ps.y1, lo.band(0) + c0, hi.band(0) + c0,
                         lo.row_step, lowChild->fullHeight, highChild->fullHeight, count);
            // The interrupt function is consulted once per column, as the
            // columns of the block are complete.
            if (interrupt)
                for (int32_t i = 0; i < count; ++i)
                    if (interrupt()) throw Interrupt();
        }
        return t;
    };

    // One block for every band's plane, owned through band 0 from the start
    // so that a failure part way leaves nothing behind.
    float* block = nullptr;
    if (layout == PlaneLayout::oneBlock && bands > 0) {
        block = Array2DFloat::newUninitialisedBlock(W, int64_t(H) * bands);
        p->band_data[0] = block;
        p->owns[0] = 1;
    }
    RowScratch scratch;
    for (int32_t b = 0; b < bands; ++b) {
        Array2DFloat t0 = vertical(c00, c01, b, "Error 1 in subroutine merge2.",
                                   "Error 2 in subroutine merge2.");
        Array2DFloat t1 = vertical(c10, c11, b, "Error 3 in subroutine merge2.",
                                   "Error 4 in subroutine merge2.");
        Array2DFloat o;
        if (block) {
            auto view = std::make_unique<float*[]>(1);
            view[0] = block + ptrdiff_t(b) * W * H;
            o = Array2DFloat(std::move(view), W, H, 1, 0, 1);
        } else {
            o = unfilledPlane(W, H);
        }
        if (o.col_step != 1 || t0.col_step != t1.col_step)
            throw Exception("Error 5 in subroutine merge2.");
        checkCover(*c00->support, false, ps.x0, ps.x1, 0, c00->fullWidth, Nx);
        checkCover(*c10->support, false, ps.x0, ps.x1, 1, c10->fullWidth, Nx);
        if (Nx < 5) {
            for (int32_t j = 0; j < H; ++j)
                merge_1d(o.band(0) + ptrdiff_t(j) * o.row_step, ps.x0, ps.x1,
                         t0.band(0) + ptrdiff_t(j) * t0.row_step,
                         t1.band(0) + ptrdiff_t(j) * t1.row_step, 1, c00->fullWidth,
                         c10->fullWidth);
        } else {
            if (scratch.lx.size() < size_t(W) / 2 + 8) scratch.size(size_t(W) / 2 + 8);
            for (int32_t j = 0; j < H; ++j)
                mergeRow(o.band(0) + ptrdiff_t(j) * o.row_step, ps.x0, ps.x1,
                         t0.band(0) + ptrdiff_t(j) * t0.row_step,
                         t1.band(0) + ptrdiff_t(j) * t1.row_step, c00->fullWidth, c10->fullWidth,
                         scratch);
        }
        if (block)
            p->band_data[b] = o.band(0);  // band 0 already owns the block
        else
            p->set_band(o, b);
    }
}

}  // namespace

void synthesize(Subband* root, const InterruptFunction& interrupt) {
    synthesize(root, interrupt, PlaneLayout::ownPlanes);
}

void synthesize(Subband* root, const InterruptFunction& interrupt, PlaneLayout layout) {
    if (!root) return;
    // The chain of low-pass nodes, merged from the deepest upwards; detail
    // children of trees built here are leaves, others are synthesised first.
    std::vector<Subband*> chain;
    for (Subband* n = root; n->hasChildren(); n = n->child(0, 0)) {
        chain.push_back(n);
        if (!n->child(0, 0)) throw NullPointerException();
    }
    for (size_t i = chain.size(); i-- > 0;) {
        Subband* node = chain[i];
        for (int k = 1; k < 4; ++k) {
            Subband* c = node->child(k & 1, k >> 1);
            if (c && c->hasChildren()) synthesize(c, InterruptFunction());
        }
        if (node->organisation != 1)
            throw Exception("Unknown data organization encountered during subband synthesis.");
        if (i == 0)
            mergeLevel(node, interrupt, layout);
        else
            merge2(node, InterruptFunction());
        node->deleteChildren();
    }
}

}  // namespace Vantor
