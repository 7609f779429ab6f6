// Forward lifting: the decoder's four steps undone in reverse order, with the
// same symmetric extension and the same double-then-float rounding.
#include "encoder/forward_transform.h"

#include <string>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "decoder/format_constants.h"
#include "decoder/subband.h"

#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

namespace Vantor {

namespace {

int32_t mirror(int32_t n, int32_t N) {
    const int32_t period = 2 * (N - 1);
    int32_t m = n % period;
    if (m < 0) m += period;
    return m >= N ? period - m : m;
}

void liftAll(std::vector<float>& s, int parity, double c) {
    const int32_t N = int32_t(s.size());
    for (int32_t n = parity; n < N; n += 2)
        s[n] = float(double(s[n]) + c * (double(s[mirror(n - 1, N)]) + double(s[mirror(n + 1, N)])));
}

struct Plane {
    int32_t width = 0, height = 0;
    std::vector<float> data;
    Plane() = default;
    Plane(int32_t w, int32_t h, const char* what)
        : width(w), height(h),
          data(checkedSize({w, h}, sizeof(float), what, "the forward transform") / sizeof(float)) {}
    float& at(int32_t x, int32_t y) { return data[size_t(y) * size_t(width) + size_t(x)]; }
};

}  // namespace

void forwardLift1d(std::vector<float>& s) {
    if (s.size() < 2) return;  // one sample is its own low-pass coefficient
    liftAll(s, 1, -double(format::kLiftAlpha));
    liftAll(s, 0, -double(format::kLiftBeta));
    liftAll(s, 1, double(format::kLiftGamma));
    liftAll(s, 0, double(format::kLiftDelta));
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

std::vector<SubbandPlane> forwardTransform(const float* plane, int32_t width, int32_t height,
                                           int32_t rowStride, int32_t levels,
                                           const ProgressFunction& progress) {
    if (!plane) throw NullPointerException();
    if (width < 1 || height < 1 || rowStride < width)
        throw InvalidArgumentException("forward transform: bad plane size " + std::to_string(width) +
                                       " x " + std::to_string(height) + " (row stride " +
                                       std::to_string(rowStride) + ")");
    if (levels < 0 || levels > decodeLimits().maxLevels || levels > maxLevelsFor(width, height))
        throw InvalidArgumentException(
            "forward transform: an image of " + std::to_string(width) + " x " +
            std::to_string(height) + " pixels cannot be split into " + std::to_string(levels) +
            " levels (at most " + std::to_string(std::min(maxLevelsFor(width, height),
                                                          decodeLimits().maxLevels)) + ")");

    Plane current(width, height, "image plane");
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) current.at(x, y) = plane[size_t(y) * size_t(rowStride) + size_t(x)];

    std::vector<SubbandPlane> out(size_t(3 * levels + 1));
    for (int32_t level = 1; level <= levels; ++level) {
        const int32_t w = current.width, h = current.height;
        const int32_t lw = (w + 1) / 2, hw = w / 2, lh = (h + 1) / 2, hh = h / 2;

        // Rows first, then columns: the reverse of the decoder's columns-then-rows.
        Plane left(lw, h, "subband"), right(hw, h, "subband");
        std::vector<float> s(static_cast<size_t>(w));
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) s[size_t(x)] = current.at(x, y);
            forwardLift1d(s);
            for (int32_t k = 0; k < lw; ++k) left.at(k, y) = s[size_t(2 * k)];
            for (int32_t k = 0; k < hw; ++k) right.at(k, y) = s[size_t(2 * k + 1)];
        }
        Plane quad[2][2] = {{Plane(lw, lh, "subband"), Plane(lw, hh, "subband")},
                            {Plane(hw, lh, "subband"), Plane(hw, hh, "subband")}};
        s.assign(size_t(h), 0.0f);
        for (int xo = 0; xo < 2; ++xo) {
            Plane& src = xo == 0 ? left : right;
            for (int32_t x = 0; x < src.width; ++x) {
                for (int32_t y = 0; y < h; ++y) s[size_t(y)] = src.at(x, y);
                forwardLift1d(s);
                for (int32_t k = 0; k < lh; ++k) quad[xo][0].at(x, k) = s[size_t(2 * k)];
                for (int32_t k = 0; k < hh; ++k) quad[xo][1].at(x, k) = s[size_t(2 * k + 1)];
            }
        }
        // Detail bands of this level: numbers 3 (levels - level) + 1 ... + 3 in
        // the order (1, 0), (0, 1), (1, 1).
        const int32_t first = 3 * (levels - level) + 1;
        const int offsets[3][2] = {{1, 0}, {0, 1}, {1, 1}};
        for (int k = 0; k < 3; ++k) {
            Plane& p = quad[offsets[k][0]][offsets[k][1]];
            SubbandPlane& sp = out[size_t(first + k)];
            sp.number = first + k;
            sp.width = p.width;
            sp.height = p.height;
            sp.data = std::move(p.data);
        }
        current = std::move(quad[0][0]);
        if (progress) progress(float(level) / float(levels));
    }
    out[0].number = 0;
    out[0].width = current.width;
    out[0].height = current.height;
    out[0].data = std::move(current.data);

    for (SubbandPlane& sp : out) {
        const double w = subbandWeight(sp.number, levels);
        for (float& v : sp.data) v = float(double(v) * w);
    }
    if (progress && levels == 0) progress(1.0f);
    return out;
}

}  // namespace Vantor
