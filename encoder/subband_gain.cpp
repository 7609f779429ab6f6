// Synthesis gains measured by running unit impulses through the reference synthesis.
#include "encoder/subband_gain.h"

#include <vector>

#include "decoder/reference_synthesis.h"
#include "encoder/forward_transform.h"

namespace Vantor {

namespace {

// Energy of the 1-D synthesis of a unit coefficient in the middle of a band at
// `level` (1 = finest) with offset `high`, merged up to full resolution with
// zero detail. The length is ample for the filters' reach at every level.
double gain1d(int32_t level, bool high) {
    const int32_t length = 64 << level;
    std::vector<int32_t> sizes{length};
    for (int32_t l = 0; l < level; ++l) sizes.push_back((sizes.back() + 1) / 2);
    // The band at `level`: low-pass of level - 1 has ceil(n/2), high-pass floor(n/2).
    const int32_t parent = sizes[size_t(level - 1)];
    std::vector<float> low(size_t((parent + 1) / 2), 0.0f), hi(size_t(parent / 2), 0.0f);
    (high ? hi : low)[(high ? hi : low).size() / 2] = 1.0f;
    std::vector<float> s = referenceSynthesis1d(low, hi);
    for (int32_t l = level - 1; l >= 1; --l) {
        std::vector<float> zero(size_t(sizes[size_t(l - 1)] / 2), 0.0f);
        s = referenceSynthesis1d(s, zero);
    }
    double e = 0;
    for (float v : s) e += double(v) * double(v);
    return e;
}

}  // namespace

double weightedSynthesisGain(int32_t number, int32_t levels) {
    double g;
    if (number == 0) {
        g = levels == 0 ? 1.0 : gain1d(levels, false) * gain1d(levels, false);
    } else {
        const int32_t level = levels - (number - 1) / 3;
        const int32_t orientation = (number - 1) % 3;  // (1, 0), (0, 1), (1, 1)
        g = gain1d(level, orientation != 1) * gain1d(level, orientation != 0);
    }
    const double w = subbandWeight(number, levels);
    return g / (w * w);
}

}  // namespace Vantor
