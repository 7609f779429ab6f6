// Whole-image oracle decode: block database, Huffman decoder, dequantiser and the
// reference synthesis, without the strip-wise decoder.
#include "tests/support/encoder_oracle.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "buffer/exception.h"
#include "color/pixel_converters.h"
#include "decoder/array2d.h"
#include "decoder/block_database.h"
#include "decoder/huffman_decoder.h"
#include "decoder/reference_synthesis.h"
#include "decoder/sq_descriptor.h"
#include "encoder/forward_transform.h"
#include "file/file_specification.h"
#include "file/header_reader.h"
#include "file/orvex_metadata.h"

namespace orvex_test {

namespace {

// Decodes a whole Orvex file in the plainest way, to give the encoder's tests something to compare
// with their input. oracleDecode reads the header and metadata, dequantises every code block into
// one plane per band and subband, synthesises each band at full resolution and converts the
// colours back to bytes. toByte rounds halves up and clamps to 0 to 255, and psnr measures how far
// two sample arrays differ.
uint8_t toByte(double v) {
    const double t = v + 0.5;
    if (t > 255) return 255;
    if (t < 0) return 0;
    return uint8_t(t);
}

}  // namespace

OracleImage oracleDecode(const std::string& path) {
    using namespace Vantor;
    const FileSpecification spec(path);
    const HeaderFacts facts = readHeader(spec);
    OracleImage img;
    img.width = facts.width;
    img.height = facts.height;
    img.bands = facts.bands;
    img.levels = facts.levels;
    img.dither = !OrvexMetadata(spec, facts.levels).contains("IMAGE::NO_DITHER");

    std::unique_ptr<DBInfo> db = make_block_database(spec, kDBSmallModel);
    auto in = spec.openForRead();
    const int32_t subbands = db->numSubbands();
    std::vector<std::vector<ReferenceBand>> bands(size_t(facts.bands));
    for (int32_t s = 0; s < subbands; ++s) {
        const int32_t w = db->subbandWidth(s), h = db->subbandHeight(s);
        // Each band gets its plane for subband s before any block is read, so bands[b][s] exists
        // even if no block fills it.
        for (auto& b : bands) b.emplace_back(w, h);
        const float weight = subbandWeight(s, facts.levels);
        const DBInfo::SubbandHeader& sh = db->subband_header(s);
        // Region takes both x bounds before the y bounds, all inclusive, so this covers the entire
        // subband.
        for (auto it = db->create_iterator(s, Region(0, w - 1, 0, h - 1)); it->current(); it->next()) {
            const DBInfo::BlockHeader& blk = *it->current();
            for (int32_t b = 0; b < facts.bands; ++b) {
                // A bin width of zero marks a band without data in this block: there is nothing to
                // decode, and its samples stay as constructed.
                if (blk.binWidth(b) == 0.0f) continue;
                HuffmanDecoder dec(blk.huffmanCounts(b), blk.huffmanValues(b), path);
                SQDescriptor sq;
                // The stored width is divided by the subband's weight: 1.5 with a weight of 0.5
                // gives 3.0.
                sq.binWidth = float((1.0 / weight) * double(blk.binWidth(b)));
                sq.dither = (b == 0 && img.dither) ? 1 : 0;
                if (sq.dither) {
                    sq.offsets[0] = sh.ditherX;
                    sq.offsets[1] = sh.ditherY;
                }
                for (int32_t k = 0; k < blk.numCodeBlocks(b); ++k) {
                    const Region cb = blk.codeBlockRegion(b, k);
                    // Reading the previous code block may have left the stream in a failed state,
                    // in which seekg would do nothing, so the state is cleared first.
                    in->clear();
                    in->seekg(std::streamoff(blk.codeBlockOffset(b, k)));
                    Array2D<int32_t> q(cb.width(), cb.height(), 1);
                    dec.decompress(*in, path, q.band(0), cb, cb, nullptr);
                    // q and v start at (0, 0), so the code block's origin is passed here and added
                    // again when the values are copied into the subband plane.
                    Array2DFloat v = sq.dequantise(q, cb.x0, cb.y0);
                    for (int32_t y = 0; y < cb.height(); ++y)
                        for (int32_t x = 0; x < cb.width(); ++x)
                            bands[size_t(b)][size_t(s)].at(cb.x0 + x, cb.y0 + y) =
                                v.band(0)[size_t(y) * size_t(cb.width()) + size_t(x)];
                }
            }
        }
    }
    for (auto& b : bands) img.planes.push_back(referenceSynthesis(b, facts.levels, 0).data);

    const size_t n = size_t(img.width) * size_t(img.height);
    img.pixels.resize(n * size_t(img.bands));
    using namespace pixel_detail;
    for (size_t i = 0; i < n; ++i) {
        // The band count must be 1, 3 or 4: anything other than 1 or 3 takes the four-band path,
        // which reads planes[3].
        if (img.bands == 1) {
            img.pixels[i] = toByte(img.planes[0][i]);
            continue;
        }
        const double y = img.planes[0][i], iq = img.planes[1][i], qq = img.planes[2][i];
        const double rgb[3] = {y + kYiqToR[0] * iq + kYiqToR[1] * qq,
                               y + kYiqToG[0] * iq + kYiqToG[1] * qq,
                               y + kYiqToB[0] * iq + kYiqToB[1] * qq};
        if (img.bands == 3) {
            for (int c = 0; c < 3; ++c) img.pixels[i * 3 + size_t(c)] = toByte(rgb[c]);
            continue;
        }
        // YIQK to CMYK as the colour converters undo it.
        double cp[3];
        for (int c = 0; c < 3; ++c) cp[c] = std::clamp(255.0 - rgb[c], 0.0, 255.0);
        const double nmin = std::min({cp[0], cp[1], cp[2]});
        // Limiting k to 0 to 2 * nmin keeps t in that range too, so 2 * cp[c] - t cannot be
        // negative. With rgb 200, 150, 100, cp is 55, 105, 155 and nmin 55; a fourth plane value
        // of 70 gives t = 40 and the samples 70, 170, 255 (clamped from 270) and 40.
        const double k = std::min(std::max(double(img.planes[3][i]), 0.0), 2 * nmin);
        const double t = 2 * nmin - k;
        for (int c = 0; c < 3; ++c) img.pixels[i * 4 + size_t(c)] = toByte(2 * cp[c] - t);
        img.pixels[i * 4 + 3] = toByte(t);
    }
    return img;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Arrays that are empty or differ in length give -1 instead of a PSNR.
    if (a.size() != b.size() || a.empty()) return -1.0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0) return std::numeric_limits<double>::infinity();
    // A mean squared error of 1 gives about 48.13 dB.
    return 10.0 * std::log10(255.0 * 255.0 / (se / double(a.size())));
}

}  // namespace orvex_test
