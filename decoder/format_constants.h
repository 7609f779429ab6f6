// Fixed numbers of the file format shared by the decoder and the encoder:
// markers, the symbol alphabet of the code-block streams, the lifting
// constants of the 9/7 synthesis, subband weights and the dequantiser's
// constants. The encoder takes every such number from here.
#pragma once

#include <cstdint>

namespace Vantor::format {

// Marker pairs (0xFF followed by the second byte).
constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kSubbandHeaderMarker = 0xAC;  // subband header
constexpr uint8_t kBandHeaderMarker = 0xAA;     // band header of one block
constexpr uint8_t kCodeBlockMarker = 0xA3;      // start of a code-block stream
constexpr uint8_t kHuffmanDescriptorMarker = 0xA6;  // stand-alone Huffman descriptor
constexpr uint8_t kMetadataPointerMarker = 0xD0;
constexpr uint8_t kMetadataBlockMarker = 0xD1;
constexpr uint8_t kMetadataEndMarker = 0xD2;

// Number of subbands of a file with `levels` resolution levels.
constexpr int64_t subbandCount(int64_t levels) { return 3 * levels + 1; }

// Code-block symbol alphabet.
constexpr int kMaxDirectRun = 100;     // symbols 0..100: a run of that many zeros
constexpr int kSymPositive8 = 101;     // + 8 raw bits: +v
constexpr int kSymNegative8 = 102;     // + 8 raw bits: -v
constexpr int kSymSigned16 = 103;      // + 16 raw bits: signed 16-bit value
constexpr int kSymNegSigned16 = 104;   // + 16 raw bits: negated signed 16-bit value
constexpr int kSymRun8 = 105;          // + 8 raw bits: run of v zeros
constexpr int kSymRun16 = 106;         // + 16 raw bits: run of v zeros
constexpr int kFirstDirectValueSymbol = 107;  // 107..255: value symbol - 180
constexpr int kDirectValueBias = 180;
constexpr int kMinDirectValue = kFirstDirectValueSymbol - kDirectValueBias;  // -73
constexpr int kMaxDirectValue = 255 - kDirectValueBias;                      // +75
constexpr int kMaxHuffmanCodeLength = 16;
constexpr int kMaxHuffmanSymbols = 255;

// Lifting constants of the inverse 9/7 steps (single-precision magnitudes).
constexpr float kLiftDelta = 0.4435068368911743f;  // step 1, even samples
constexpr float kLiftGamma = 0.8829110860824585f;  // step 2, odd samples
constexpr float kLiftBeta = 0.05298011749982834f;  // step 3, even samples
constexpr float kLiftAlpha = 1.586134433746338f;   // step 4, odd samples

// Subband weights. The root weight at scale s >= 0 is kScaleWeight multiplied s
// times in single precision; at s < 0 it is kScaleWeightExact to the power s.
// A child's weight is its parent's times f(xoff) * f(yoff) in double precision.
constexpr float kScaleWeight = 1.3215904f;
constexpr double kScaleWeightExact = 1.321590367859372;
constexpr double kLowPassWeight = 1.1496044397354126;   // f(0)
constexpr double kHighPassWeight = 0.8698644206960049;  // f(1)

// Effective bin width at a scale: ((1 / kScaleBinBase^scale) / weight) * bin width.
constexpr double kScaleBinBase = 1.5133282207855925;

// Reconstruction: q > 0 -> (q - 0.44) w + w/2, q < 0 -> (q + 0.44) w - w/2.
constexpr float kReconstructionOffset = 0.44f;
constexpr int kReconstructionTableHalf = 45;  // table covers -45..45

// Dither table: 128 x 128 values, entry r * 128 + c is T[r][c].
constexpr int kDitherSize = 128;

}  // namespace Vantor::format
