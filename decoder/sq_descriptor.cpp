// Dequantisation through a small table of the common indices, and the dither.
#include "decoder/sq_descriptor.h"

#include <algorithm>
#include <cstring>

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

void SQDescriptor::dequantiseInto(const int32_t* indices, int32_t width, int32_t height,
                                  float* dst, ptrdiff_t dstRowStep, int32_t x0, int32_t y0) const {
    if (binWidth == 0.0f) {
        for (int32_t j = 0; j < height; ++j) std::fill_n(dst + ptrdiff_t(j) * dstRowStep, width, 0.0f);
        return;
    }
    constexpr int kHalf = format::kReconstructionTableHalf;
    float values[2 * kHalf + 1];
    for (int q = -kHalf; q <= kHalf; ++q) values[q + kHalf] = reconstruct(q, binWidth);
    auto value = [&](int32_t q) {
        return uint32_t(q + kHalf) <= uint32_t(2 * kHalf) ? values[q + kHalf] : reconstruct(q, binWidth);
    };
    if (dither != 1) {
        for (int32_t j = 0; j < height; ++j) {
            const int32_t* in = indices + ptrdiff_t(j) * width;
            float* out = dst + ptrdiff_t(j) * dstRowStep;
            for (int32_t i = 0; i < width; ++i) out[i] = value(in[i]);
        }
        return;
    }
    // The dither exactly as dth applies it with sign -1.
    constexpr int64_t n = format::kDitherSize;
    const double f = -double(binWidth);
    auto wrap = [](int64_t v) { return int32_t(((v % n) + n) % n); };
    const int32_t ox = wrap(int64_t(offsets[0]) + x0);
    const int32_t oy = wrap(int64_t(offsets[1]) + y0);
    for (int32_t j = 0; j < height; ++j) {
        const int32_t* in = indices + ptrdiff_t(j) * width;
        float* out = dst + ptrdiff_t(j) * dstRowStep;
        const float* trow = kDitherTable + ((oy + j) % n) * n;
        int32_t c = ox;
        for (int32_t i = 0; i < width; ++i) {
            out[i] = float(double(value(in[i])) + f * double(trow[c]));
            if (++c == n) c = 0;
        }
    }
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
