// AVX2 forms of the display converters, chosen at run time; without AVX2 the
// callers keep their scalar loops.
#include "color/pixel_rows.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Each float operation stands alone, as in the scalar converters: no fusing.
#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

namespace Vantor::pixel_rows {

namespace {

#if defined(__x86_64__)
// Run during static initialisation, possibly before the run-time's own CPU
// detection: hence the explicit initialisation.
bool haveAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
const bool kHaveAvx2 = haveAvx2();

struct VectorMapping {
    __m256 sourceMin, scale, destinationMin, destinationMax, half;
    __m256i low, high, zero, top;
};

[[gnu::target("avx2")]] inline VectorMapping vectorMapping(const Mapping& m) {
    return {_mm256_set1_ps(m.sourceMin),      _mm256_set1_ps(m.scale),
            _mm256_set1_ps(m.destinationMin), _mm256_set1_ps(m.destinationMax),
            _mm256_set1_ps(0.5f),             _mm256_set1_epi32(m.low),
            _mm256_set1_epi32(m.high),        _mm256_setzero_si256(),
            _mm256_set1_epi32(255)};
}

// map() of eight float samples: the scalar comparisons in the same order (the
// high bound wins), truncation as the scalar conversion does it.
[[gnu::target("avx2")]] inline __m256i map8(__m256 v, const VectorMapping& m) {
    const __m256 t = _mm256_add_ps(
        _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(v, m.sourceMin), m.scale), m.destinationMin),
        m.half);
    const __m256 above = _mm256_cmp_ps(t, m.destinationMax, _CMP_GT_OQ);
    const __m256 below = _mm256_cmp_ps(t, m.destinationMin, _CMP_NGE_UQ);
    __m256i r = _mm256_cvttps_epi32(t);
    r = _mm256_max_epi32(_mm256_min_epi32(r, m.top), m.zero);
    r = _mm256_blendv_epi8(r, m.low, _mm256_castps_si256(below));
    return _mm256_blendv_epi8(r, m.high, _mm256_castps_si256(above));
}

// The mapping without its general clamps, for the usual destination range
// (whole numbers 0 <= low <= high <= 255, as every 8-bit range without a
// window beyond 0 ... 255 is): min(max(t, low), high) truncated is the same
// number, and a NaN t goes to low as in the scalar code (max takes its second
// operand when the first is NaN).
// `plain`: the ranges map onto each other unchanged (source minimum 0, scale
// 1, destination minimum 0, as for 8-bit samples without a window), where
// (v - 0) * 1 + 0 + 0.5 is v + 0.5 for every v, signed zeros and NaN included.
struct NarrowMapping {
    bool usable, plain;
    __m256 sourceMin, scale, destinationMin, destinationMax, half;
};

[[gnu::target("avx2")]] inline NarrowMapping narrowMapping(const Mapping& m) {
    const bool usable = m.low >= 0 && m.high <= 255 && m.low <= m.high &&
                        float(m.low) == m.destinationMin && float(m.high) == m.destinationMax;
    const bool plain = m.sourceMin == 0.0f && m.scale == 1.0f && m.destinationMin == 0.0f;
    return {usable, plain, _mm256_set1_ps(m.sourceMin), _mm256_set1_ps(m.scale),
            _mm256_set1_ps(m.destinationMin), _mm256_set1_ps(m.destinationMax),
            _mm256_set1_ps(0.5f)};
}

template <bool Plain>
[[gnu::target("avx2")]] inline __m256i narrow8(__m256 v, const NarrowMapping& m) {
    __m256 t;
    if constexpr (Plain)
        t = _mm256_add_ps(v, m.half);
    else
        t = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(v, m.sourceMin), m.scale), m.destinationMin),
            m.half);
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(t, m.destinationMin), m.destinationMax));
}

// Eight pixels of three 8-bit bands (values 0 ... 255 in 32-bit lanes) stored
// as 24 consecutive bytes, band c of each pixel at byte shift[c] / 8.
[[gnu::target("avx2")]] inline void storeInterleaved3(uint8_t* p, __m256i a, __m256i b, __m256i c,
                                                      __m128i shiftA, __m128i shiftB,
                                                      __m128i shiftC, __m256i compact) {
    const __m256i words = _mm256_or_si256(
        _mm256_or_si256(_mm256_sll_epi32(a, shiftA), _mm256_sll_epi32(b, shiftB)),
        _mm256_sll_epi32(c, shiftC));
    // Each 128-bit lane: four 3-byte pixels in its first 12 bytes.
    const __m256i packed = _mm256_shuffle_epi8(words, compact);
    const __m128i lo = _mm256_castsi256_si128(packed), hi = _mm256_extracti128_si256(packed, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), lo);
    const int32_t loTail = _mm_extract_epi32(lo, 2);
    std::memcpy(p + 8, &loTail, 4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 12), hi);
    const int32_t hiTail = _mm_extract_epi32(hi, 2);
    std::memcpy(p + 20, &hiTail, 4);
}

[[gnu::target("avx2")]] inline __m256i compactMask() {
    return _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                            0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
}

// y + c0 * i + c1 * q, evaluated left to right as in the scalar code.
[[gnu::target("avx2")]] inline __m256 combine(__m256 vy, __m256 vi, __m256 vq, __m256 c0,
                                              __m256 c1) {
    return _mm256_add_ps(_mm256_add_ps(vy, _mm256_mul_ps(c0, vi)), _mm256_mul_ps(c1, vq));
}

// Packed three-band pixels from YIQ planes; c holds the red, green and blue
// coefficient pairs. Returns the pixels converted (a multiple of 8).
template <bool Plain>
[[gnu::target("avx2")]] ptrdiff_t yiqPacked(uint8_t* dst, const float* y, const float* i,
                                            const float* q, ptrdiff_t n, const NarrowMapping& m,
                                            const __m256 c[6], const __m128i shifts[3],
                                            __m256i compact) {
    ptrdiff_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 vy = _mm256_loadu_ps(y + k), vi = _mm256_loadu_ps(i + k),
                     vq = _mm256_loadu_ps(q + k);
        storeInterleaved3(dst + 3 * k, narrow8<Plain>(combine(vy, vi, vq, c[0], c[1]), m),
                          narrow8<Plain>(combine(vy, vi, vq, c[2], c[3]), m),
                          narrow8<Plain>(combine(vy, vi, vq, c[4], c[5]), m), shifts[0], shifts[1],
                          shifts[2], compact);
    }
    return k;
}

// One plane into consecutive bytes, sixteen at a time.
template <bool Plain>
[[gnu::target("avx2")]] ptrdiff_t greyBytes(uint8_t* dst, const float* v, ptrdiff_t n,
                                            const NarrowMapping& m) {
    ptrdiff_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m256i a = narrow8<Plain>(_mm256_loadu_ps(v + k), m);
        const __m256i b = narrow8<Plain>(_mm256_loadu_ps(v + k + 8), m);
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
        const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words),
                                               _mm256_extracti128_si256(words, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), bytes);
    }
    return k;
}

// True when the three bands of a pixel fill bytes 0, 1 and 2 of a 3-byte pixel.
inline bool packedThreeBands(ptrdiff_t dstStep, const int32_t d[3]) {
    return dstStep == 3 && d[0] >= 0 && d[0] < 3 && d[1] >= 0 && d[1] < 3 && d[2] >= 0 &&
           d[2] < 3 && d[0] != d[1] && d[1] != d[2] && d[0] != d[2];
}

[[gnu::target("avx2")]] ptrdiff_t yiqToRgbAvx2(uint8_t* dst, ptrdiff_t dstStep, const int32_t d[3],
                                               const float* y, const float* i, const float* q,
                                               ptrdiff_t n, const Mapping& mapping,
                                               const float r[2], const float g[2],
                                               const float b[2]) {
    const __m256 r0 = _mm256_set1_ps(r[0]), r1 = _mm256_set1_ps(r[1]);
    const __m256 g0 = _mm256_set1_ps(g[0]), g1 = _mm256_set1_ps(g[1]);
    const __m256 b0 = _mm256_set1_ps(b[0]), b1 = _mm256_set1_ps(b[1]);
    ptrdiff_t k = 0;
    const NarrowMapping narrow = narrowMapping(mapping);
    if (narrow.usable && packedThreeBands(dstStep, d)) {
        const __m128i s0 = _mm_cvtsi32_si128(8 * d[0]), s1 = _mm_cvtsi32_si128(8 * d[1]),
                      s2 = _mm_cvtsi32_si128(8 * d[2]);
        const __m256i compact = compactMask();
        const __m256 c[6] = {r0, r1, g0, g1, b0, b1};
        const __m128i shifts[3] = {s0, s1, s2};
        return narrow.plain ? yiqPacked<true>(dst, y, i, q, n, narrow, c, shifts, compact)
                            : yiqPacked<false>(dst, y, i, q, n, narrow, c, shifts, compact);
    }
    const VectorMapping m = vectorMapping(mapping);
    const ptrdiff_t d0 = d[0], d1 = d[1], d2 = d[2];
    alignas(32) int32_t out[3][8];
    for (; k + 8 <= n; k += 8) {
        const __m256 vy = _mm256_loadu_ps(y + k), vi = _mm256_loadu_ps(i + k),
                     vq = _mm256_loadu_ps(q + k);
        _mm256_store_si256(reinterpret_cast<__m256i*>(out[0]), map8(combine(vy, vi, vq, r0, r1), m));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out[1]), map8(combine(vy, vi, vq, g0, g1), m));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out[2]), map8(combine(vy, vi, vq, b0, b1), m));
        uint8_t* p = dst + k * dstStep;
        for (int l = 0; l < 8; ++l, p += dstStep) {
            p[d0] = uint8_t(out[0][l]);
            p[d1] = uint8_t(out[1][l]);
            p[d2] = uint8_t(out[2][l]);
        }
    }
    return k;
}

[[gnu::target("avx2")]] ptrdiff_t mapPlaneAvx2(uint8_t* dst, ptrdiff_t dstStep, const int32_t* d,
                                               int bands, const float* v, ptrdiff_t n,
                                               const Mapping& mapping) {
    ptrdiff_t k = 0;
    const NarrowMapping narrow = narrowMapping(mapping);
    if (narrow.usable && bands == 1 && dstStep == 1 && d[0] == 0) {
        // Sixteen samples become sixteen consecutive bytes.
        return narrow.plain ? greyBytes<true>(dst, v, n, narrow) : greyBytes<false>(dst, v, n, narrow);
    }
    if (narrow.usable && bands == 3 && packedThreeBands(dstStep, d)) {
        const __m128i s0 = _mm_cvtsi32_si128(0), s1 = _mm_cvtsi32_si128(8),
                      s2 = _mm_cvtsi32_si128(16);
        const __m256i compact = compactMask();
        for (; k + 8 <= n; k += 8) {
            const __m256i g = narrow8<false>(_mm256_loadu_ps(v + k), narrow);
            storeInterleaved3(dst + 3 * k, g, g, g, s0, s1, s2, compact);
        }
        return k;
    }
    const VectorMapping m = vectorMapping(mapping);
    alignas(32) int32_t out[8];
    for (; k + 8 <= n; k += 8) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), map8(_mm256_loadu_ps(v + k), m));
        uint8_t* p = dst + k * dstStep;
        for (int l = 0; l < 8; ++l, p += dstStep)
            for (int c = 0; c < bands; ++c) p[d[c]] = uint8_t(out[l]);
    }
    return k;
}
#endif

}  // namespace

ptrdiff_t yiqToRgb(uint8_t* dst, ptrdiff_t dstStep, const int32_t d[3], const float* y,
                   const float* i, const float* q, ptrdiff_t n, const Mapping& m,
                   const float r[2], const float g[2], const float b[2]) {
#if defined(__x86_64__)
    if (kHaveAvx2) return yiqToRgbAvx2(dst, dstStep, d, y, i, q, n, m, r, g, b);
#endif
    (void)dst, (void)dstStep, (void)d, (void)y, (void)i, (void)q, (void)n, (void)m, (void)r,
        (void)g, (void)b;
    return 0;
}

ptrdiff_t mapPlane(uint8_t* dst, ptrdiff_t dstStep, const int32_t* d, int bands, const float* v,
                   ptrdiff_t n, const Mapping& m) {
#if defined(__x86_64__)
    if (kHaveAvx2) return mapPlaneAvx2(dst, dstStep, d, bands, v, n, m);
#endif
    (void)dst, (void)dstStep, (void)d, (void)bands, (void)v, (void)n, (void)m;
    return 0;
}

}  // namespace Vantor::pixel_rows
