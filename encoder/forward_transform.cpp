// Forward lifting: the decoder's four steps undone in reverse order, with the
// same symmetric extension and the same double-then-float rounding.
#include "encoder/forward_transform.h"

#include <algorithm>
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

// The same step down the columns of a plane of `rows` rows of `width`
// samples: whole rows at a time, so the updates run along contiguous memory.
void liftRows(float* plane, int32_t width, int32_t rows, int parity, double c) {
    auto row = [&](int32_t r) { return plane + ptrdiff_t(r) * width; };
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
            const float* src = &current.at(0, y);
            std::copy(src, src + w, s.begin());
            forwardLift1d(s);
            float* l = &left.at(0, y);
            for (int32_t k = 0; k < lw; ++k) l[k] = s[size_t(2 * k)];
            if (hw > 0) {
                float* r = &right.at(0, y);
                for (int32_t k = 0; k < hw; ++k) r[k] = s[size_t(2 * k + 1)];
            }
        }
        Plane quad[2][2] = {{Plane(lw, lh, "subband"), Plane(lw, hh, "subband")},
                            {Plane(hw, lh, "subband"), Plane(hw, hh, "subband")}};
        for (int xo = 0; xo < 2; ++xo) {
            Plane& half = xo == 0 ? left : right;
            if (half.width == 0) continue;
            if (h >= 2)
                for (const auto& st : kForwardSteps) liftRows(half.data.data(), half.width, h, int(st[0]), st[1]);
            for (int32_t y = 0; y < h; ++y) {
                const float* src = &half.at(0, y);
                float* dst = &quad[xo][y % 2].at(0, y / 2);
                std::copy(src, src + half.width, dst);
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
