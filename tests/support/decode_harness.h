// Running whole decodes in tests: the fill protocol around an OrvexDecoder,
// 8-bit output in memory, and the float planes the decoder hands over.
#pragma once

#include <cstdint>
#include <vector>

#include "buffer/geometry.h"
#include "decoder/orvex_decoder.h"
#include "decoder/reference_synthesis.h"
#include "file/orvex_file.h"

namespace orvex_test {

struct DecodeResult {
    int32_t width = 0;
    int32_t height = 0;
    int32_t samples = 0;         // per pixel of the 8-bit output (1 grey, 3 RGB)
    std::vector<uint8_t> pixels;  // 8-bit output, rows of width * samples bytes
    // Float planes of the decoded area (the region cut to the image), per band.
    std::vector<Vantor::ReferenceBand> planes;
    Vantor::Rectangle area;       // where the planes lie in the image at the scale
    Vantor::LoadStatistics statistics;
    std::vector<float> progress;  // every progress call, in order
};

struct DecodeRequest {
    int32_t scale = 0;
    Vantor::Rectangle region;     // default: the whole image at the scale
    bool wholeImage = true;
    int32_t stripHeight = 128;    // 0: one strip for the whole region
    bool useNoData = true;        // fill pixel from the file's no-data value
    uint8_t background = 0;       // memory content before the decode
};

// Decodes with `decoder` (reused across calls, as a navigator does).
DecodeResult runDecode(Vantor::OrvexDecoder& decoder, const DecodeRequest& request);
// The same with a decoder of its own for the file.
DecodeResult runDecode(const Vantor::OrvexFile& file, const DecodeRequest& request);

}  // namespace orvex_test
