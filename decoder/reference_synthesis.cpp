// Whole-band synthesis written for clarity: four in-place passes per sequence.
#include "decoder/reference_synthesis.h"

#include <stdexcept>

#include "decoder/format_constants.h"

#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

namespace Vantor {

namespace {

// Reflects about the end samples without repeating them, so the pattern has period 2 * (N - 1).
// With N = 5 the period is 8: -1 becomes 7 and then 1, and 5 becomes 3. N must be at least 2, or
// the modulo divides by zero.
int32_t mirror(int32_t n, int32_t N) {
    const int32_t period = 2 * (N - 1);
    int32_t m = n % period;
    if (m < 0) m += period;
    return m >= N ? period - m : m;
}

// s(n) += c * (s(n - 1) + s(n + 1)) for every n of the given parity, in double,
// rounded to float.
void liftAll(std::vector<float>& s, int parity, double c) {
    const int32_t N = int32_t(s.size());
    // Updating in place is sound because the period is even: reflection keeps parity, so both
    // neighbours belong to the parity this pass leaves alone.
    for (int32_t n = parity; n < N; n += 2)
        s[n] = float(double(s[n]) + c * (double(s[mirror(n - 1, N)]) + double(s[mirror(n + 1, N)])));
}

}  // namespace

std::vector<float> referenceSynthesis1d(const std::vector<float>& low,
                                        const std::vector<float>& high) {
    const size_t n = low.size() + high.size();
    // Equal counts, or one extra low coefficient, are what lets the interleaving below fill every
    // index from 0 to n - 1 exactly once.
    if (low.size() < high.size() || low.size() > high.size() + 1)
        throw std::invalid_argument("referenceSynthesis1d: coefficient counts do not match");
    // A single sample is the length-2 sequence (L0, 0) cut to its first sample.
    std::vector<float> s(n < 2 ? 2 : n, 0.0f);
    for (size_t k = 0; k < low.size(); ++k) s[2 * k] = low[k];
    for (size_t k = 0; k < high.size(); ++k) s[2 * k + 1] = high[k];
    // The order matters: each pass reads the neighbours that the pass before it has just
    // rewritten.
    liftAll(s, 0, -double(format::kLiftDelta));
    liftAll(s, 1, -double(format::kLiftGamma));
    liftAll(s, 0, double(format::kLiftBeta));
    liftAll(s, 1, double(format::kLiftAlpha));
    // Cuts the padded sequence back to one sample, or to none when both inputs are empty.
    s.resize(n);
    return s;
}

ReferenceBand referenceMerge(const ReferenceBand& ll, const ReferenceBand& hl,
                             const ReferenceBand& lh, const ReferenceBand& hh) {
    const int32_t H = ll.height + lh.height;
    // Takes the output width from `lo`, so `hi` must be at least as wide; the heights are checked
    // by referenceSynthesis1d for each column.
    auto columns = [H](const ReferenceBand& lo, const ReferenceBand& hi) {
        ReferenceBand out(lo.width, H);
        std::vector<float> l(size_t(lo.height)), h(size_t(hi.height));
        for (int32_t x = 0; x < lo.width; ++x) {
            for (int32_t y = 0; y < lo.height; ++y) l[size_t(y)] = lo.at(x, y);
            for (int32_t y = 0; y < hi.height; ++y) h[size_t(y)] = hi.at(x, y);
            std::vector<float> s = referenceSynthesis1d(l, h);
            for (int32_t y = 0; y < H; ++y) out.at(x, y) = s[size_t(y)];
        }
        return out;
    };
    const ReferenceBand left = columns(ll, lh);
    const ReferenceBand right = columns(hl, hh);
    ReferenceBand out(left.width + right.width, H);
    std::vector<float> l(size_t(left.width)), h(size_t(right.width));
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < left.width; ++x) l[size_t(x)] = left.at(x, y);
        for (int32_t x = 0; x < right.width; ++x) h[size_t(x)] = right.at(x, y);
        std::vector<float> s = referenceSynthesis1d(l, h);
        for (int32_t x = 0; x < out.width; ++x) out.at(x, y) = s[size_t(x)];
    }
    return out;
}

ReferenceBand referenceSynthesis(const std::vector<ReferenceBand>& bands, int32_t nlev,
                                 int32_t scale) {
    if (scale > nlev || bands.empty()) throw std::invalid_argument("referenceSynthesis: bad scale");
    ReferenceBand image = bands[0];
    // Runs from the coarsest level to the finest; a scale equal to nlev skips the loop and returns
    // bands[0] unchanged.
    for (int32_t level = nlev - 1; level >= scale; --level) {
        if (level >= 0) {
            // Band 0 is the starting low-pass and each level adds three: with nlev = 3, level 2
            // starts at 1, level 1 at 4 and level 0 at 7.
            const size_t n = size_t(3 * (nlev - level - 1) + 1);
            if (n + 2 >= bands.size())
                throw std::invalid_argument("referenceSynthesis: missing subbands");
            image = referenceMerge(image, bands[n], bands[n + 1], bands[n + 2]);
        } else {
            // Zero details of the same size double both dimensions, once per level below 0.
            const ReferenceBand zeros(image.width, image.height);
            image = referenceMerge(image, zeros, zeros, zeros);
        }
    }
    return image;
}

}  // namespace Vantor
