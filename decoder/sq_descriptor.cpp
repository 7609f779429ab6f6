// Dequantisation through a small table of the common indices, and the dither.
#include "decoder/sq_descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "buffer/exception.h"
#include "decoder/dither_table.h"
#include "decoder/format_constants.h"

namespace Vantor {

float reconstruct(int32_t q, float w) {
    if (q == 0) return 0.0f;
    const float h = w * 0.5f;
    const double offset = double(format::kReconstructionOffset);
    if (q > 0) return float((double(q) - offset) * double(w) + double(h));
    return float((double(q) + offset) * double(w) - double(h));
}

Array2DFloat SQDescriptor::dequantise(Array2D<int32_t>& in, int32_t x0, int32_t y0) const {
    if (!in.hasBandTable()) return Array2DFloat(nullptr, in.width, in.height, in.num_bands,
                                                in.row_step, 0, in.col_step);
    if (in.num_bands != 1) throw InvalidArgumentException("dequantise expects a one-band array");

    // The index block is rewritten in place as floats of the same size, so the
    // float array takes the block over with the same ownership.
    int32_t* block = in.band(0);
    const bool owned = in.ownsBand(0);
    const int32_t w = in.width, h = in.height, rs = in.row_step, cs = in.col_step;
    // `in` lets go of the block only once the table that hands it on exists;
    // from there the float array owns it, also when building it fails.
    auto table = std::make_unique<float*[]>(1);
    table[0] = reinterpret_cast<float*>(block);
    in.band_data[0] = nullptr;
    if (in.owns) in.owns[0] = 0;
    Array2DFloat out(std::move(table), w, h, 1, rs, owned ? 0 : 1, cs);
    if (!block) return out;

    constexpr int kHalf = format::kReconstructionTableHalf;
    float values[2 * kHalf + 1];
    for (int q = -kHalf; q <= kHalf; ++q) values[q + kHalf] = binWidth == 0.0f ? 0.0f : reconstruct(q, binWidth);

    for (int32_t j = 0; j < h; ++j) {
        char* row = reinterpret_cast<char*>(block + ptrdiff_t(j) * rs);
        for (int32_t i = 0; i < w; ++i) {
            char* p = row + ptrdiff_t(i) * cs * ptrdiff_t(sizeof(int32_t));
            int32_t q;
            std::memcpy(&q, p, sizeof q);
            float v;
            if (binWidth == 0.0f)
                v = 0.0f;
            else if (q >= -kHalf && q <= kHalf)
                v = values[q + kHalf];
            else
                v = reconstruct(q, binWidth);
            std::memcpy(p, &v, sizeof v);
        }
    }
    if (dither == 1 && binWidth != 0.0f) dth(out, binWidth, offsets, -1, x0, y0);
    return out;
}

namespace {

// One row of dequantiseInto: `n` indices to values, minus f times the dither
// row from column c on when `trow` is given. Each value is the reconstruction
// formula in double precision rounded to float, exactly as reconstruct (and
// the table built from it) gives it, and the dither step the same double
// expression as dth's.
// `values` holds the values of the indices -kHalf ... kHalf, or is null.
constexpr int kHalf = format::kReconstructionTableHalf;
using DequantiseRow = void (*)(const int32_t* in, float* out, int32_t n, float w, const float* values,
                               const float* trow, int32_t c, double f);

void dequantiseRowScalar(const int32_t* in, float* out, int32_t n, float w, const float* values,
                         const float* trow, int32_t c, double f) {
    auto value = [&](int32_t q) {
        return values && uint32_t(q + kHalf) <= uint32_t(2 * kHalf) ? values[q + kHalf]
                                                                     : reconstruct(q, w);
    };
    if (!trow) {
        for (int32_t i = 0; i < n; ++i) out[i] = value(in[i]);
        return;
    }
    constexpr int32_t size = format::kDitherSize;
    for (int32_t i = 0; i < n; ++i) {
        out[i] = float(double(value(in[i])) + f * double(trow[c]));
        if (++c == size) c = 0;
    }
}

#if defined(__x86_64__)
// Four at a time in double precision; multiplications and additions stay
// separate instructions (no fused multiply-add), so every rounding is the
// scalar one. With a finite bin width the value of -q is the value of q with
// its sign flipped (each step of the formula rounds symmetrically, and no
// value of a nonzero index is zero), so the magnitude is computed once from
// |q| and q's sign put on it; a bin width that is not a number keeps the
// two-sided formula, whose not-a-number results carry the signs the scalar
// code gives them.
template <bool Symmetric>
[[gnu::target("avx2")]] void dequantiseRowAvx2Of(const int32_t* in, float* out, int32_t n, float w,
                                                 const float* values, const float* trow, int32_t c,
                                                 double f) {
    const double offset = double(format::kReconstructionOffset);
    const double h = double(w * 0.5f);
    const __m256d vw = _mm256_set1_pd(double(w));
    const __m256d vf = _mm256_set1_pd(f);
    const __m256d posOffset = _mm256_set1_pd(offset), negOffset = _mm256_set1_pd(-offset);
    const __m256d posHalf = _mm256_set1_pd(h), negHalf = _mm256_set1_pd(-h);
    const __m256d magnitudeMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    const __m128i signBit = _mm_set1_epi32(int32_t(0x80000000u));
    const __m128i zero = _mm_setzero_si128();
    constexpr int32_t size = format::kDitherSize;
    int32_t i = 0;
    while (i < n) {
        // Within one stretch the dither columns run on without wrapping.
        const int32_t stretch = trow ? std::min(n - i, size - c) : n - i;
        int32_t k = 0;
        for (; k + 4 <= stretch; k += 4) {
            const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + k));
            const __m256d qd = _mm256_cvtepi32_pd(q);
            __m128 vs;
            if constexpr (Symmetric) {
                // (|q| - 0.44) w + h, with the sign of q; 0 for 0.
                const __m256d magnitude = _mm256_and_pd(qd, magnitudeMask);
                const __m128 m =
                    _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(magnitude, posOffset), vw), posHalf));
                const __m128i bits = _mm_or_si128(_mm_castps_si128(m), _mm_and_si128(q, signBit));
                vs = _mm_castsi128_ps(_mm_andnot_si128(_mm_cmpeq_epi32(q, zero), bits));
            } else {
                // (q - 0.44) w + h for q > 0, (q + 0.44) w - h for q < 0, 0 for 0.
                const __m256d positive = _mm256_cvtepi32_pd(_mm_cmpgt_epi32(q, zero));  // -1 or 0
                const __m256d isPositive = _mm256_cmp_pd(positive, _mm256_setzero_pd(), _CMP_NEQ_OQ);
                const __m256d off = _mm256_blendv_pd(negOffset, posOffset, isPositive);
                const __m256d half = _mm256_blendv_pd(negHalf, posHalf, isPositive);
                __m256d v = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(qd, off), vw), half);
                const __m256d isZero = _mm256_cmp_pd(qd, _mm256_setzero_pd(), _CMP_EQ_OQ);
                v = _mm256_andnot_pd(isZero, v);
                vs = _mm256_cvtpd_ps(v);
            }
            if (trow) {
                const __m256d t = _mm256_cvtps_pd(_mm_loadu_ps(trow + c + k));
                vs = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(vs), _mm256_mul_pd(vf, t)));
            }
            _mm_storeu_ps(out + i + k, vs);
        }
        if (k < stretch)
            dequantiseRowScalar(in + i + k, out + i + k, stretch - k, w, values, trow, c + k, f);
        i += stretch;
        c = 0;
    }
}

void dequantiseRowAvx2(const int32_t* in, float* out, int32_t n, float w, const float* values,
                       const float* trow, int32_t c, double f) {
    if (std::isfinite(w))
        dequantiseRowAvx2Of<true>(in, out, n, w, values, trow, c, f);
    else
        dequantiseRowAvx2Of<false>(in, out, n, w, values, trow, c, f);
}
#endif

DequantiseRow pickDequantiseRow() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return dequantiseRowAvx2;
#endif
    return dequantiseRowScalar;
}

// Chosen once per process; read-only afterwards, so threads may share it.
const DequantiseRow dequantiseRow = pickDequantiseRow();

}  // namespace

void SQDescriptor::dequantiseInto(const int32_t* indices, int32_t width, int32_t height,
                                  float* dst, ptrdiff_t dstRowStep, int32_t x0, int32_t y0) const {
    if (binWidth == 0.0f) {
        for (int32_t j = 0; j < height; ++j) std::fill_n(dst + ptrdiff_t(j) * dstRowStep, width, 0.0f);
        return;
    }
    // The table of small indices' values serves the scalar rows; the vector
    // ones compute every value (their tails, a few per row, too).
    float table[2 * kHalf + 1];
    const float* values = nullptr;
    if (dequantiseRow == dequantiseRowScalar) {
        for (int q = -kHalf; q <= kHalf; ++q) table[q + kHalf] = reconstruct(q, binWidth);
        values = table;
    }
    if (dither != 1) {
        for (int32_t j = 0; j < height; ++j)
            dequantiseRow(indices + ptrdiff_t(j) * width, dst + ptrdiff_t(j) * dstRowStep, width,
                          binWidth, values, nullptr, 0, 0.0);
        return;
    }
    // The dither exactly as dth applies it with sign -1.
    constexpr int64_t n = format::kDitherSize;
    const double f = -double(binWidth);
    auto wrap = [](int64_t v) { return int32_t(((v % n) + n) % n); };
    const int32_t ox = wrap(int64_t(offsets[0]) + x0);
    const int32_t oy = wrap(int64_t(offsets[1]) + y0);
    for (int32_t j = 0; j < height; ++j)
        dequantiseRow(indices + ptrdiff_t(j) * width, dst + ptrdiff_t(j) * dstRowStep, width,
                      binWidth, values, kDitherTable + ((oy + j) % n) * n, ox, f);
}

void dth(Array2DFloat& view, float w, const uint8_t* offsets, int sign, int32_t x0, int32_t y0) {
    if (view.num_bands != 1) throw Exception("Error 1 in dth.");
    if (!offsets || sign == 0 || !view.band(0)) return;
    constexpr int64_t n = format::kDitherSize;
    const double f = sign == -1 ? -double(w) : double(w);
    // Positions are never negative in practice; the modulo is kept non-negative
    // regardless so that no position can index outside the table.
    auto wrap = [](int64_t v) { return int32_t(((v % n) + n) % n); };
    const int32_t ox = wrap(int64_t(offsets[0]) + x0);
    const int32_t oy = wrap(int64_t(offsets[1]) + y0);
    float* base = view.band(0);
    for (int32_t j = 0; j < view.height; ++j) {
        const float* trow = kDitherTable + ((oy + j) % n) * n;
        float* row = base + ptrdiff_t(j) * view.row_step;
        int32_t c = ox;
        for (int32_t i = 0; i < view.width; ++i) {
            float& v = row[ptrdiff_t(i) * view.col_step];
            v = float(double(v) + f * double(trow[c]));
            if (++c == n) c = 0;
        }
    }
}

}  // namespace Vantor
