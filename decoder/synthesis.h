// Inverse 9/7 wavelet synthesis of a subband tree, limited to the supports the
// request needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/callbacks.h"
#include "decoder/subband.h"

namespace Vantor {

// Merges the whole tree into the root, from the coarsest level up. On return
// the root has no children and one owned plane per band covering its support.
// Only the root's own merge consults `interrupt` (may be empty).
void synthesize(Subband* root, const InterruptFunction& interrupt);

// How the root's planes are stored after the synthesis: each band in a block
// of its own (the root owns every band), or all bands one after the other in
// one block owned through band 0 (band b starts W x H samples after band b - 1),
// which the decoder hands to its buffer as it is.
enum class PlaneLayout { ownPlanes, oneBlock };
void synthesize(Subband* root, const InterruptFunction& interrupt, PlaneLayout layout);

// One level: the node's four children into the node (columns first, then rows).
void merge2(Subband* node, const InterruptFunction& interrupt);

// Samples lo ... hi of the sequence of length nL + nH synthesised from nL
// low-pass and nH high-pass coefficients (nL = nH or nH + 1). `low` and `high`
// point at the first stored coefficient, max(0, ceil((lo - 3) / 2)) and
// max(0, ceil((lo - 5) / 2)); consecutive coefficients are `stride` floats
// apart. Writes hi - lo + 1 floats to out.
void merge_1d(float* out, int32_t lo, int32_t hi, const float* low, const float* high,
              ptrdiff_t stride, int32_t nL, int32_t nH);

// The instruction sets the merge's kernels are written for. All give the same
// bits; `best` (the fastest the processor has) is chosen at start-up.
enum class SynthesisKernels { scalar, sse2, avx, best };
// Makes later merges use `set`, process-wide; false (and no change) when the
// processor or the build lacks it. For tests and benchmarks that compare the
// sets: not to be called while a synthesis runs.
bool selectSynthesisKernels(SynthesisKernels set);

}  // namespace Vantor
