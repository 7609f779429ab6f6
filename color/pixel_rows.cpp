// AVX2 forms of the display converters, chosen at run time; without AVX2 the
// callers keep their scalar loops.
#include "color/pixel_rows.h"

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

[[gnu::target("avx2")]] ptrdiff_t yiqToRgbAvx2(uint8_t* dst, ptrdiff_t dstStep, const int32_t d[3],
                                               const float* y, const float* i, const float* q,
                                               ptrdiff_t n, const Mapping& mapping,
                                               const float r[2], const float g[2],
                                               const float b[2]) {
    const VectorMapping m = vectorMapping(mapping);
    const __m256 r0 = _mm256_set1_ps(r[0]), r1 = _mm256_set1_ps(r[1]);
    const __m256 g0 = _mm256_set1_ps(g[0]), g1 = _mm256_set1_ps(g[1]);
    const __m256 b0 = _mm256_set1_ps(b[0]), b1 = _mm256_set1_ps(b[1]);
    const ptrdiff_t d0 = d[0], d1 = d[1], d2 = d[2];
    alignas(32) int32_t out[3][8];
    ptrdiff_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 vy = _mm256_loadu_ps(y + k), vi = _mm256_loadu_ps(i + k),
                     vq = _mm256_loadu_ps(q + k);
        // y + c0 * i + c1 * q, evaluated left to right as in the scalar code.
        const __m256 vr = _mm256_add_ps(_mm256_add_ps(vy, _mm256_mul_ps(r0, vi)), _mm256_mul_ps(r1, vq));
        const __m256 vg = _mm256_add_ps(_mm256_add_ps(vy, _mm256_mul_ps(g0, vi)), _mm256_mul_ps(g1, vq));
        const __m256 vb = _mm256_add_ps(_mm256_add_ps(vy, _mm256_mul_ps(b0, vi)), _mm256_mul_ps(b1, vq));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out[0]), map8(vr, m));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out[1]), map8(vg, m));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out[2]), map8(vb, m));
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
    const VectorMapping m = vectorMapping(mapping);
    alignas(32) int32_t out[8];
    ptrdiff_t k = 0;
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
