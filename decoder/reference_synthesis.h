// A plain whole-band inverse 9/7 synthesis: the oracle against which the
// region-limited, strip-wise synthesis is tested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vantor {

// One whole band (or image) at some level, row by row.
struct ReferenceBand {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> data;

    ReferenceBand() = default;
    ReferenceBand(int32_t w, int32_t h) : width(w), height(h), data(size_t(w) * size_t(h), 0.0f) {}
    float& at(int32_t x, int32_t y) { return data[size_t(y) * size_t(width) + size_t(x)]; }
    float at(int32_t x, int32_t y) const { return data[size_t(y) * size_t(width) + size_t(x)]; }
};

// The whole sequence synthesised from its low-pass (ceil(N/2)) and high-pass
// (floor(N/2)) coefficients: the four inverse lifting steps, each over every
// sample of its parity, neighbours taken by repeated symmetric reflection.
std::vector<float> referenceSynthesis1d(const std::vector<float>& low,
                                        const std::vector<float>& high);

// One level: columns first (ll with lh, hl with hh), then rows.
// hl is horizontally high-pass (offsets (1, 0)), lh vertically (0, 1).
ReferenceBand referenceMerge(const ReferenceBand& ll, const ReferenceBand& hl,
                             const ReferenceBand& lh, const ReferenceBand& hh);

// The image at `scale` from whole bands indexed by subband number
// (0 ... 3 x nlev, each at its full size): levels nlev - 1 down to scale are
// merged; below 0 each further level is merged with zero detail bands.
ReferenceBand referenceSynthesis(const std::vector<ReferenceBand>& bands, int32_t nlev,
                                 int32_t scale);

}  // namespace Vantor
