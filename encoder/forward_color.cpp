// RGB to YIQ and CMYK to YIQK, the inverses of the decoder's colour converters.
#include "encoder/forward_color.h"

#include <algorithm>
#include <array>

#include "buffer/exception.h"
#include "buffer/limits.h"
#include "color/pixel_converters.h"

namespace Vantor {

namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

// The YIQK forms take CMYK as 255 minus the RGB of ((C + K) / 2, (M + K) / 2,
// (Ye + K) / 2), with this fixed 255 whatever the bits per sample.
constexpr double kYiqkWhite = 255.0;

// Inverse of the decoder's single-precision YIQ to RGB matrix, in double, so that
// a forward and a backward conversion give the input back to float precision.
constexpr Matrix invertYiqToRgb() {
    using namespace pixel_detail;
    const Matrix m{{{1.0, kYiqToR[0], kYiqToR[1]},
                    {1.0, kYiqToG[0], kYiqToG[1]},
                    {1.0, kYiqToB[0], kYiqToB[1]}}};
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Matrix inv{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Cofactor of element (c, r), transposed.
            const int r0 = (c + 1) % 3, r1 = (c + 2) % 3, c0 = (r + 1) % 3, c1 = (r + 2) % 3;
            inv[r][c] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
        }
    }
    return inv;
}

constexpr Matrix kRgbToYiq = invertYiqToRgb();

}  // namespace

void rgbToYiq(float r, float g, float b, float yiq[3]) {
    for (int i = 0; i < 3; ++i)
        yiq[i] = float(kRgbToYiq[i][0] * r + kRgbToYiq[i][1] * g + kRgbToYiq[i][2] * b);
}

void cmykToYiqk(float c, float m, float ye, float k, float yiqk[4]) {
    const double full = kYiqkWhite;
    rgbToYiq(float(full - (double(c) + k) / 2), float(full - (double(m) + k) / 2),
             float(full - (double(ye) + k) / 2), yiqk);
    yiqk[3] = std::min({c, m, ye});
}

const YiqErrorCoupling& yiqErrorCoupling() {
    static const YiqErrorCoupling coupling = [] {
        using namespace pixel_detail;
        // RGB error = eY (1, 1, 1) + eI a + eQ b.
        const double a[3] = {kYiqToR[0], kYiqToG[0], kYiqToB[0]};
        const double b[3] = {kYiqToR[1], kYiqToG[1], kYiqToB[1]};
        const double ma = (a[0] + a[1] + a[2]) / 3, mb = (b[0] + b[1] + b[2]) / 3;
        double aa = 0, ab = 0, bb = 0;  // products of the parts orthogonal to (1, 1, 1)
        for (int c = 0; c < 3; ++c) {
            aa += (a[c] - ma) * (a[c] - ma);
            ab += (a[c] - ma) * (b[c] - mb);
            bb += (b[c] - mb) * (b[c] - mb);
        }
        YiqErrorCoupling k;
        k.yFromI = -ma;  // eY that cancels the grey part of eI a + eQ b
        k.yFromQ = -mb;
        k.iFromQ = -ab / aa;  // eI that cancels most of what remains of eQ b
        k.weight[0] = 1.0;
        k.weight[1] = aa / 3;
        k.weight[2] = (bb - ab * ab / aa) / 3;
        return k;
    }();
    return coupling;
}

void toFileRow(const uint8_t* pixels, int32_t width, int32_t bands, float* const* out) {
    if (bands == 1) {
        for (int32_t x = 0; x < width; ++x) out[0][x] = pixels[x];
    } else if (bands == 3) {
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = pixels + size_t(x) * 3;
            float v[3];
            rgbToYiq(p[0], p[1], p[2], v);
            for (int b = 0; b < 3; ++b) out[b][x] = v[b];
        }
    } else {
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = pixels + size_t(x) * 4;
            float v[4];
            cmykToYiqk(p[0], p[1], p[2], p[3], v);
            for (int b = 0; b < 4; ++b) out[b][x] = v[b];
        }
    }
}

FloatPlanes toFilePlanes(const uint8_t* pixels, int32_t width, int32_t height, int32_t bands,
                         size_t rowStride) {
    if (bands != 1 && bands != 3 && bands != 4)
        throw InvalidArgumentException("an image to encode must have 1 (grey), 3 (RGB) or 4 "
                                       "(CMYK) bands, not " + std::to_string(bands));
    if (width <= 0 || height <= 0)
        throw InvalidArgumentException("an image to encode must have at least one pixel");
    const size_t count = checkedSize({width, height}, 1, "image planes", "");
    FloatPlanes planes;
    planes.assign(size_t(bands), std::vector<float>(count));
    std::vector<float*> out(static_cast<size_t>(bands));
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t b = 0; b < bands; ++b) out[size_t(b)] = planes[size_t(b)].data() + size_t(y) * size_t(width);
        toFileRow(pixels + size_t(y) * rowStride, width, bands, out.data());
    }
    return planes;
}

}  // namespace Vantor
