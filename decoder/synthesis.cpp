// Single-pass inverse lifting with whole-sample symmetric extension, and the
// level-by-level merge of a subband tree, streamed a row pair at a time.
#include "decoder/synthesis.h"

#include <algorithm>
#include <memory>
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
inline double round32(double v) {
    return double(float(v));
}

int32_t ceilHalf(int32_t v) {
    return v >= 0 ? (v + 1) / 2 : -((-v) / 2);
}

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
        for (int32_t n = parity; n < N; n += 2)
            s[n] = lift(s[n], c, s[reflect(n - 1, N)], s[reflect(n + 1, N)]);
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
// which version runs. Each update runs as its own pass over a row: plain
// streams of independent lanes over float rows run faster here than the four
// dependent updates done together, or rows kept as doubles.
//
// Most detail coefficients are zero, so in many vectors a and b are all +0 or
// -0. There the update is done in float, without the conversions of the
// double path, and gives the same bits: a + b is a signed zero by the same
// IEEE sign rule in either precision, c (a float constant, exact in both)
// times it is a signed zero of the same sign in either, and x plus a signed
// zero is x when x is not zero (infinity too; a NaN comes out quieted either
// way) and otherwise follows the same sign rule again. Nothing is rounded, so
// the final rounding of the double to float has nothing to change.
using LiftRow = void (*)(float* out, const float* x, const float* a, const float* b, double c,
                         ptrdiff_t n);

// The last update of a row fused with the interleave of the output:
// out[2i] = a[i], out[2i + 1] = x[i] + c * (a[i] + b[i]) (for the horizontal
// pass a is the even output row, so one pass writes both output samples).
using LiftPairs = void (*)(float* out, const float* x, const float* a, const float* b, double c,
                           ptrdiff_t n);

// Each update in two forms: `sparse` tests every vector for the zero case,
// `dense` does not, for rows made from the low-pass band, which are seldom
// zero, so that the test would only cost time there.
struct LiftKernels {
    LiftRow sparse;
    LiftRow dense;
    LiftPairs pairs;
};

void liftRowScalar(float* out, const float* x, const float* a, const float* b, double c,
                   ptrdiff_t n) {
    for (ptrdiff_t i = 0; i < n; ++i) out[i] = lift(x[i], c, a[i], b[i]);
}

void liftPairsScalar(float* out, const float* x, const float* a, const float* b, double c,
                     ptrdiff_t n) {
    for (ptrdiff_t i = 0; i < n; ++i) {
        out[2 * i] = a[i];
        out[2 * i + 1] = lift(x[i], c, a[i], b[i]);
    }
}

#if defined(__x86_64__)
inline __m128 liftSse2(__m128 fx, __m128 fa, __m128 fb, __m128d vc) {
    const __m128d lo = _mm_add_pd(_mm_cvtps_pd(fx),
                                  _mm_mul_pd(vc, _mm_add_pd(_mm_cvtps_pd(fa), _mm_cvtps_pd(fb))));
    const __m128d hi = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(fx, fx)),
                                  _mm_mul_pd(vc, _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(fa, fa)),
                                                            _mm_cvtps_pd(_mm_movehl_ps(fb, fb)))));
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

// One update over a row; with TestZeros, vectors whose neighbours a and b are
// all ±0 take the float path (no rounding happens there, so the bits are the
// double path's).
template <bool TestZeros>
void liftRowSse2(float* out, const float* x, const float* a, const float* b, double c,
                 ptrdiff_t n) {
    const __m128d vc = _mm_set1_pd(c);
    const __m128 fc = _mm_set1_ps(float(c));
    const __m128i magnitude = _mm_set1_epi32(0x7fffffff);
    ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 fx = _mm_loadu_ps(x + i), fa = _mm_loadu_ps(a + i), fb = _mm_loadu_ps(b + i);
        if constexpr (TestZeros) {
            const __m128i m = _mm_and_si128(_mm_castps_si128(_mm_or_ps(fa, fb)), magnitude);
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(m, _mm_setzero_si128())) == 0xffff) {
                _mm_storeu_ps(out + i, _mm_add_ps(fx, _mm_mul_ps(fc, _mm_add_ps(fa, fb))));
                continue;
            }
        }
        _mm_storeu_ps(out + i, liftSse2(fx, fa, fb, vc));
    }
    for (; i < n; ++i) out[i] = lift(x[i], c, a[i], b[i]);
}

void liftPairsSse2(float* out, const float* x, const float* a, const float* b, double c,
                   ptrdiff_t n) {
    const __m128d vc = _mm_set1_pd(c);
    ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 fa = _mm_loadu_ps(a + i);
        const __m128 o = liftSse2(_mm_loadu_ps(x + i), fa, _mm_loadu_ps(b + i), vc);
        _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(fa, o));
        _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(fa, o));
    }
    liftPairsScalar(out + 2 * i, x + i, a + i, b + i, c, n - i);
}

// Four lanes of the double path.
[[gnu::target("avx")]] inline __m128 liftAvx4(const float* x, const float* a, const float* b,
                                              __m256d vc) {
    return _mm256_cvtpd_ps(
        _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(x)),
                      _mm256_mul_pd(vc, _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(a)),
                                                      _mm256_cvtps_pd(_mm_loadu_ps(b))))));
}

// The same with AVX, eight lanes at a time.
template <bool TestZeros>
[[gnu::target("avx")]] void liftRowAvx(float* out, const float* x, const float* a, const float* b,
                                       double c, ptrdiff_t n) {
    const __m256d vc = _mm256_set1_pd(c);
    const __m256 fc = _mm256_set1_ps(float(c));
    const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
    ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if constexpr (TestZeros) {
            const __m256 fa = _mm256_loadu_ps(a + i), fb = _mm256_loadu_ps(b + i);
            if (_mm256_testz_si256(_mm256_castps_si256(_mm256_or_ps(fa, fb)), magnitude)) {
                _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(x + i),
                                                        _mm256_mul_ps(fc, _mm256_add_ps(fa, fb))));
                continue;
            }
        }
        _mm_storeu_ps(out + i, liftAvx4(x + i, a + i, b + i, vc));
        _mm_storeu_ps(out + i + 4, liftAvx4(x + i + 4, a + i + 4, b + i + 4, vc));
    }
    for (; i < n; ++i) out[i] = lift(x[i], c, a[i], b[i]);
}

[[gnu::target("avx")]] void liftPairsAvx(float* out, const float* x, const float* a, const float* b,
                                         double c, ptrdiff_t n) {
    const __m256d vc = _mm256_set1_pd(c);
    ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128 o0 = liftAvx4(x + i, a + i, b + i, vc);
        const __m128 o1 = liftAvx4(x + i + 4, a + i + 4, b + i + 4, vc);
        const __m128 a0 = _mm_loadu_ps(a + i), a1 = _mm_loadu_ps(a + i + 4);
        _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(a0, o0));
        _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(a0, o0));
        _mm_storeu_ps(out + 2 * i + 8, _mm_unpacklo_ps(a1, o1));
        _mm_storeu_ps(out + 2 * i + 12, _mm_unpackhi_ps(a1, o1));
    }
    liftPairsScalar(out + 2 * i, x + i, a + i, b + i, c, n - i);
}
#endif

// The rows of one vertical step j over n adjacent columns: the inputs (low-pass
// row j, high-pass rows j - 1 and j) and the carried rows of the pipeline.
struct VerticalRows {
    const float* l;
    const float* hPrev;
    const float* hCur;
    const float* e1Old;  // step 1 at 2j - 2
    float* e1New;        // receives step 1 at 2j
    const float* o2Old;  // step 2 at 2j - 3
    float* o2New;        // receives step 2 at 2j - 1
    const float* e3Old;  // step 3 at 2j - 4
    float* e3New;        // receives step 3 at 2j - 2: output row 2j - 2
    float* o4;           // receives step 4 at 2j - 3: output row 2j - 3
};

// The first `updates` updates of the step: the first three steps of a merge
// have no use yet for the later ones.
// Step 1 reads only detail rows; the later steps read rows made from the
// low-pass band too, unless `detailOnly` (the horizontally high-pass half).
void verticalStep(const LiftKernels& k, const VerticalRows& r, ptrdiff_t n, int updates,
                  bool detailOnly) {
    k.sparse(r.e1New, r.l, r.hPrev, r.hCur, -kDelta, n);
    if (updates < 2) return;
    const LiftRow later = detailOnly ? k.sparse : k.dense;
    later(r.o2New, r.hPrev, r.e1Old, r.e1New, -kGamma, n);
    if (updates < 3) return;
    later(r.e3New, r.e1Old, r.o2Old, r.o2New, kBeta, n);
    if (updates < 4) return;
    later(r.o4, r.o2Old, r.e3Old, r.e3New, kAlpha, n);
}

// Scratch rows of the horizontal pass, each horizontalReach + 8 long.
struct RowTemps {
    float *e1, *o2, *e3;
};

// Reach of the horizontal pass: it reads l and h up to this index.
int32_t horizontalReach(int32_t lo, int32_t hi) {
    return (hi + 1) / 2 - lo / 2 + 4;
}

// Output samples lo ... hi of one row into out, from the row's low-pass half
// l (l[0] is coefficient lo / 2 - 1) and high-pass half h (h[0] is
// coefficient lo / 2 - 2), both already extended past their ends: the same
// updates of the same operands as merge_1d, step by step over the row. Index
// m of the scratch rows stands for coefficient lo / 2 - 2 + m. Step 4 is
// computed only where it is output, each odd sample written next to its even
// neighbour of step 3.
void horizontalRow(const LiftKernels& k, float* out, int32_t lo, int32_t hi, const float* l,
                   const float* h, const RowTemps& t) {
    const int32_t jlo = lo / 2, jhi = (hi + 1) / 2, M = jhi - jlo + 3;
    float *e1 = t.e1, *o2 = t.o2, *e3 = t.e3;
    k.sparse(e1 + 1, l, h, h + 1, -kDelta, M);               // even 2k, k = jlo - 1 ... jhi + 1
    k.dense(o2 + 1, h + 1, e1 + 1, e1 + 2, -kGamma, M - 1);  // odd 2k + 1, k = jlo - 1 ... jhi
    k.dense(e3 + 2, e1 + 2, o2 + 1, o2 + 2, kBeta, M - 2);   // even, k = jlo ... jhi
    // Step 4 at odd 2k + 1 is index k - b0 of o2 and e3.
    const int32_t b0 = jlo - 2;
    int32_t p = lo;
    if (p & 1) {
        const int32_t m = (p - 1) / 2 - b0;
        *out++ = lift(o2[m], kAlpha, e3[m], e3[m + 1]);
        ++p;
    }
    const int32_t pairs = (hi - p + 1) / 2;
    const int32_t m = p / 2 - b0;
    k.pairs(out, o2 + m, e3 + m, e3 + m + 1, kAlpha, pairs);
    p += 2 * pairs;
    if (p == hi) out[2 * pairs] = e3[p / 2 - b0];
}

bool kernelsFor(SynthesisKernels set, LiftKernels& k) {
    switch (set) {
        case SynthesisKernels::scalar:
            k = {liftRowScalar, liftRowScalar, liftPairsScalar};
            return true;
#if defined(__x86_64__)
        case SynthesisKernels::sse2:
            k = {liftRowSse2<true>, liftRowSse2<false>, liftPairsSse2};
            return true;
        case SynthesisKernels::avx:
            // Possibly run during static initialisation, before the run-time's
            // own CPU detection: hence the explicit initialisation.
            __builtin_cpu_init();
            if (!__builtin_cpu_supports("avx")) return false;
            k = {liftRowAvx<true>, liftRowAvx<false>, liftPairsAvx};
            return true;
        case SynthesisKernels::best:
            return kernelsFor(SynthesisKernels::avx, k) || kernelsFor(SynthesisKernels::sse2, k);
#else
        case SynthesisKernels::best:
            return kernelsFor(SynthesisKernels::scalar, k);
        default:
            return false;
#endif
    }
    return false;
}

LiftKernels bestKernels() {
    LiftKernels k{liftRowScalar, liftRowScalar, liftPairsScalar};
    kernelsFor(SynthesisKernels::best, k);
    return k;
}

// Chosen once per process; only selectSynthesisKernels changes it later.
LiftKernels liftKernels = bestKernels();

[[noreturn]] void badSequence() {
    throw InvalidArgumentException("merge_1d: output range or coefficient counts out of bounds");
}

}  // namespace

bool selectSynthesisKernels(SynthesisKernels set) {
    LiftKernels k{nullptr, nullptr, nullptr};
    if (!kernelsFor(set, k)) return false;
    liftKernels = k;
    return true;
}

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
        if (k < 0)
            k = -k;
        else if (k >= nL)
            k = even ? 2 * nL - 1 - k : 2 * nL - 2 - k;
        return low[ptrdiff_t(k - kl0) * stride];
    };
    auto H = [&](int32_t k) -> float {
        if (k < 0)
            k = -k - 1;
        else if (k >= nH)
            k = even ? 2 * nH - 2 - k : 2 * nH - 1 - k;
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

[[noreturn]] void uncovered() {
    throw Exception(
        "Error: subband supports do not cover the synthesis filters in "
        "subroutine merge2.");
}

// The children's supports must hold every coefficient the filters reach, and
// their samples must be the supports' size; trees built by Subband do by
// construction.
void checkCover(const Subband& child, bool vertical, int32_t lo, int32_t hi, int off, int32_t n,
                int32_t N) {
    const Region& s = *child.support;
    const int32_t first = std::max(0, ceilHalf(lo - (off == 0 ? 3 : 5)));
    const int32_t start = vertical ? s.y0 : s.x0;
    const int32_t end = vertical ? s.y1 : s.x1;
    if (start != first || end < lastNeeded(hi, n, N) || child.width != s.width() ||
        child.height != s.height())
        uncovered();
}

// Free samples before and after the stored part of every row handed to the
// horizontal kernel, where the mirrored ends (and, past what the outputs
// need, zeros) go.
constexpr int32_t kRowPadding = 16;

// Scratch of a merge, kept per thread so that consecutive merges (strips,
// levels) reuse the same, already mapped memory.
struct Scratch {
    std::unique_ptr<float[]> data;
    size_t size = 0;
    float* get(size_t n) {
        if (n > size) {
            data.reset();
            size = 0;
            data = std::make_unique_for_overwrite<float[]>(n);
            size = n;
        }
        return data.get();
    }
};
thread_local Scratch scratch;

// One column pair's input: band b of the vertically low- and high-pass
// children, both with their first column at coefficient `first` of the
// horizontal half they make.
struct PairInput {
    const float* low;
    const float* high;
    ptrdiff_t stride;
    int32_t first;      // horizontal coefficient index of column 0
    int32_t last;       // ... and of the last column
    int32_t fullWidth;  // horizontal half length (nL or nH of the rows)
};

// Where a sample past the stored part of a row comes from: an index into the
// row, or -1 for a zero.
struct PadSource {
    int32_t to, from;
};

// Mirror sources for the positions of [want0, want1] outside [have0, have1]
// (half length n, whole row length N, low-pass half or not): the reflected
// index when it lies in what is there, a zero otherwise (such positions only
// reach outputs outside the row's range). Indices relative to want0.
void padSources(std::vector<PadSource>& pads, int32_t want0, int32_t want1, int32_t have0,
                int32_t have1, int32_t n, int32_t N, bool lowHalf) {
    pads.clear();
    const bool even = N % 2 == 0;
    for (int32_t k = want0; k <= want1; ++k) {
        if (k >= have0 && k <= have1) {
            k = have1;
            continue;
        }
        int32_t m = k;
        if (k < 0)
            m = lowHalf ? -k : -k - 1;
        else if (k >= n)
            m = lowHalf ? (even ? 2 * n - 1 - k : 2 * n - 2 - k)
                        : (even ? 2 * n - 2 - k : 2 * n - 1 - k);
        const bool there = (k < 0 || k >= n) && m >= have0 && m <= have1;
        pads.push_back({k - want0, there ? m - want0 : -1});
    }
}

void applyPads(float* row, const std::vector<PadSource>& pads) {
    for (const PadSource& p : pads) row[p.to] = p.from >= 0 ? row[p.from] : 0.0f;
}

// Calls the interrupt function `total` times spread over `steps` steps: after
// step s, as often as the columns completed by then.
class InterruptPacer {
  public:
    InterruptPacer(const InterruptFunction& f, int64_t total, int64_t steps)
        : f_(f), total_(total), steps_(std::max<int64_t>(steps, 1)) {}
    void stepDone() {
        if (!f_) return;
        ++step_;
        const int64_t due = total_ * step_ / steps_;
        for (; made_ < due; ++made_)
            if (f_()) throw Interrupt();
    }

  private:
    const InterruptFunction& f_;
    int64_t total_, steps_, step_ = 0, made_ = 0;
};

// The merge of one band of a level: output rows lo ... hi (P's y range) and
// columns x0 ... x1 (P's x range) into out (row step outStride). The vertical
// pass of both column pairs runs in lock-step over the rows; each output row
// it completes is merged horizontally at once, from a few rows that stay in
// cache, so that no column-pair plane is ever built.
void mergeBand(float* out, ptrdiff_t outStride, int32_t x0, int32_t x1, int32_t lo, int32_t hi,
               int32_t nLy, int32_t nHy, const PairInput& left, const PairInput& right,
               InterruptPacer& pacer) {
    const LiftKernels kernels = liftKernels;
    const int32_t Nx = left.fullWidth + right.fullWidth;
    const int32_t Ny = nLy + nHy;
    const int32_t H = hi - lo + 1;

    // Vertical geometry, shared by both pairs (their supports start at the
    // same rows).
    const int32_t kl0 = std::max(0, ceilHalf(lo - 3));
    const int32_t kh0 = std::max(0, ceilHalf(lo - 5));
    const bool evenY = Ny % 2 == 0;
    auto rowL = [&](int32_t j) {
        if (j < 0)
            j = -j;
        else if (j >= nLy)
            j = evenY ? 2 * nLy - 1 - j : 2 * nLy - 2 - j;
        return ptrdiff_t(j - kl0);
    };
    auto rowH = [&](int32_t j) {
        if (j < 0)
            j = -j - 1;
        else if (j >= nHy)
            j = evenY ? 2 * nHy - 2 - j : 2 * nHy - 1 - j;
        return ptrdiff_t(j - kh0);
    };
    const int32_t jlo = lo / 2, jhi = (hi + 1) / 2;

    std::vector<PadSource> padsL, padsH;
    std::vector<float> column;
    // Whole rows, however wide: they stream through the caches well, and
    // column tiles measured slower (each would read every child row in
    // pieces).
    const int32_t m0 = x0 / 2;
    const int32_t reach = horizontalReach(x0, x1);
    const int32_t lFirst = left.first, hFirst = right.first;
    const int32_t lCount = left.last - lFirst + 1, hCount = right.last - hFirst + 1;
    // Row layout: index 0 of the kernel's view is coefficient m0 - 1 (low
    // half) or m0 - 2 (high half), kRowPadding samples into the row.
    const int32_t lView = lFirst - (m0 - 1), hView = hFirst - (m0 - 2);
    const int32_t span = std::max({reach, lView + lCount, hView + hCount}) + 1;
    if (lView < 0 || hView < 0 || lView > kRowPadding || hView > kRowPadding) uncovered();
    const size_t rowLen = size_t(span) + 2 * kRowPadding;
    const size_t lState = size_t(lCount), hState = size_t(hCount);
    // Per half: two rows each of steps 1 and 2 (columns only), then the
    // padded rows the horizontal kernel reads: two of step 3 and one of
    // step 4, or, for short columns, every output row.
    const size_t paddedRows = Ny < 5 ? size_t(H) : 3;
    const size_t lSize = 4 * lState + paddedRows * rowLen;
    const size_t hSize = 4 * hState + paddedRows * rowLen;
    const size_t tempLen = size_t(reach) + 16;
    float* base = scratch.get(lSize + hSize + 3 * tempLen);
    float* temp = base + lSize + hSize;
    const RowTemps temps{temp, temp + tempLen, temp + 2 * tempLen};
    struct Half {
        float* e1[2];
        float* o2[2];
        float* padded;
    };
    auto half = [&](float* at, size_t count) {
        return Half{
            {at, at + count}, {at + 2 * count, at + 3 * count}, at + 4 * count + kRowPadding};
    };
    const Half L = half(base, lState), R = half(base + lSize, hState);
    // Padded row r of a half, at the kernel's index 0.
    auto row = [&](const Half& h, size_t r) { return h.padded + r * rowLen; };
    if (Nx >= 5) {
        padSources(padsL, m0 - 1, m0 - 1 + reach, lFirst, left.last, left.fullWidth, Nx, true);
        padSources(padsH, m0 - 2, m0 - 2 + reach, hFirst, right.last, right.fullWidth, Nx, false);
    }
    const float *lLow = left.low, *lHigh = left.high, *hLow = right.low, *hHigh = right.high;

    // Row y of both halves complete (at their views): merge it into out.
    auto emit = [&](int32_t y, float* lv, float* hv) {
        float* o = out + ptrdiff_t(y - lo) * outStride;
        if (Nx < 5) {
            merge_1d(o, x0, x1, lv + lView, hv + hView, 1, left.fullWidth, right.fullWidth);
            return;
        }
        applyPads(lv, padsL);
        applyPads(hv, padsH);
        horizontalRow(kernels, o, x0, x1, lv, hv, temps);
    };

    // Rows start as zeros: in the first steps the carried rows feed only
    // values that are never emitted.
    std::fill(base, base + lSize + hSize, 0.0f);
    // A column pair whose two children are the shared zeros (detail bands no
    // block stores anything for) is zero through every vertical step: each
    // update is +0 + c * (+0 + +0), which is +0 whatever the sign of c. Its
    // rows keep the zeros above, and its steps are skipped.
    const bool rightZero = isSharedZeros(right.low) && isSharedZeros(right.high);
    if (Ny < 5) {
        column.resize(size_t(H));
        auto columns = [&](const float* lowIn, const float* highIn, ptrdiff_t stride, int32_t count,
                           int32_t view, const Half& h) {
            for (int32_t i = 0; i < count; ++i) {
                merge_1d(column.data(), lo, hi, lowIn + i, highIn + i, stride, nLy, nHy);
                for (int32_t y = 0; y < H; ++y) row(h, size_t(y))[view + i] = column[size_t(y)];
            }
        };
        columns(lLow, lHigh, left.stride, lCount, lView, L);
        if (!rightZero) columns(hLow, hHigh, right.stride, hCount, hView, R);
        pacer.stepDone();
        for (int32_t y = 0; y < H; ++y) emit(lo + y, row(L, size_t(y)), row(R, size_t(y)));
        return;
    }

    // Padded rows 0 and 1 carry step 3 (by the parity of j), row 2
    // receives step 4.
    for (int32_t j = jlo - 1; j <= jhi + 1; ++j) {
        const int now = j & 1, before = now ^ 1;
        auto step = [&](const Half& h, const float* low, const float* high, ptrdiff_t stride,
                        int32_t view, int32_t count, bool detailOnly) {
            const VerticalRows r{low + rowL(j) * stride,
                                 high + rowH(j - 1) * stride,
                                 high + rowH(j) * stride,
                                 h.e1[before],
                                 h.e1[now],
                                 h.o2[now],
                                 h.o2[before],
                                 row(h, size_t(now)) + view,
                                 row(h, size_t(before)) + view,
                                 row(h, 2) + view};
            verticalStep(kernels, r, count, std::min(4, j - jlo + 2), detailOnly);
        };
        step(L, lLow, lHigh, left.stride, lView, lCount, false);
        if (!rightZero) step(R, hLow, hHigh, right.stride, hView, hCount, true);
        pacer.stepDone();
        const int32_t odd = 2 * j - 3, evenPos = 2 * j - 2;
        if (j >= jlo + 2 && odd >= lo && odd <= hi) emit(odd, row(L, 2), row(R, 2));
        if (j >= jlo + 1 && evenPos >= lo && evenPos <= hi)
            emit(evenPos, row(L, size_t(before)), row(R, size_t(before)));
    }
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
    // Both column pairs run through the same rows in lock-step.
    if (c10->fullHeight != c00->fullHeight || c11->fullHeight != c01->fullHeight) uncovered();

    // One column pair of band b, checked and taken out of its children (their
    // storage of band b goes when the band is merged).
    auto takePair = [&](Subband* lowChild, Subband* highChild, int32_t b, int off,
                        const char* columnsError, const char* stepError, Array2DFloat& lo,
                        Array2DFloat& hi) {
        if (lowChild->support->x0 != highChild->support->x0 ||
            lowChild->support->x1 != highChild->support->x1)
            throw Exception(columnsError);
        checkCover(*lowChild, true, ps.y0, ps.y1, 0, lowChild->fullHeight, Ny);
        checkCover(*highChild, true, ps.y0, ps.y1, 1, highChild->fullHeight, Ny);
        lo = Array2DFloat(*lowChild, b);
        hi = Array2DFloat(*highChild, b);
        if (lo.row_step != hi.row_step || lo.col_step != 1 || hi.col_step != 1)
            throw Exception(stepError);
        if (!lo.band(0) || !hi.band(0)) throw NullPointerException();
        return PairInput{lo.band(0),
                         hi.band(0),
                         lo.row_step,
                         lowChild->support->x0,
                         lowChild->support->x1,
                         off == 0 ? c00->fullWidth : c10->fullWidth};
    };

    // One block for every band's plane, owned through band 0 from the start
    // so that a failure part way leaves nothing behind.
    float* block = nullptr;
    if (layout == PlaneLayout::oneBlock && bands > 0) {
        block = Array2DFloat::newUninitialisedBlock(W, int64_t(H) * bands);
        p->band_data[0] = block;
        p->owns[0] = 1;
    }
    for (int32_t b = 0; b < bands; ++b) {
        Array2DFloat l0, h0, l1, h1;
        const PairInput left = takePair(c00, c01, b, 0, "Error 1 in subroutine merge2.",
                                        "Error 2 in subroutine merge2.", l0, h0);
        const PairInput right = takePair(c10, c11, b, 1, "Error 3 in subroutine merge2.",
                                         "Error 4 in subroutine merge2.", l1, h1);
        Array2DFloat o;
        if (block) {
            auto view = std::make_unique<float*[]>(1);
            view[0] = block + ptrdiff_t(b) * W * H;
            o = Array2DFloat(std::move(view), W, H, 1, 0, 1);
        } else {
            o = unfilledPlane(W, H);
        }
        if (o.col_step != 1) throw Exception("Error 5 in subroutine merge2.");
        checkCover(*c00, false, ps.x0, ps.x1, 0, c00->fullWidth, Nx);
        checkCover(*c10, false, ps.x0, ps.x1, 1, c10->fullWidth, Nx);

        // The interrupt function is consulted once per column of both pairs,
        // spread over the vertical steps as the columns progress.
        const int64_t steps = Ny < 5 ? 1 : (ps.y1 + 1) / 2 - ps.y0 / 2 + 3;
        InterruptPacer pacer(interrupt, int64_t(c00->width) + c10->width, steps);
        mergeBand(o.band(0), o.row_step, ps.x0, ps.x1, ps.y0, ps.y1, c00->fullHeight,
                  c01->fullHeight, left, right, pacer);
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
