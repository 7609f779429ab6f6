// Fuzz target: opens the input as an Orvex file and decodes, through the
// navigator, the scale, view, strip height and memory model that the last
// bytes of the input choose (DecodeRequest) into an 8-bit image buffer over
// caller memory, as the host does.
//
// Beyond "no crash, no hang, no leak" it checks that the buffer never writes
// outside its memory (guard bytes), that the strip layout does not change a
// single pixel (the request's strip height against one strip, wherever the
// block layout promises it), and that the
// same request decoded twice by one navigator gives the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "buffer/image_buffer.h"
#include "buffer/image_buffer_info.h"
#include "decoder/block_database.h"
#include "file/orvex_file.h"
#include "file/orvex_navigator.h"
#include "fuzz/decode_request.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace Vantor;

constexpr const char* kPath = "fuzz.orx";
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// The display's description: 8-bit grey for grey images, blue-green-red
// otherwise, rows aligned to 4 bytes.
ImageBufferInfo displayInfo(const OrvexFile& file) {
    const bool grey = file.colorScheme().colorSpace == ColorSpace::Grayscale;
    ImageBufferInfo info(Layout::BIP, grey ? ColorSpace::Grayscale : ColorSpace::RGB, grey ? 1 : 3,
                         SampleType::Uint8);
    if (!grey) {
        const int32_t bgr[3] = {2, 1, 0};
        info.setBandMap(bgr);
    }
    info.setRowAlignment(4);
    return info;
}

struct Output {
    bool ok = false;
    std::vector<uint8_t> pixels;  // guard, rows, guard
};

// One decode of the request into fresh memory surrounded by guard bytes.
Output decodeOnce(OrvexNavigator& navigator, const ImageBufferInfo& info, const Pixel& fill,
                  int32_t stripHeight, int32_t width, int32_t height) {
    Output out;
    const size_t rowBytes = (size_t(width) * size_t(info.samplesPerPixel()) + 3) / 4 * 4;
    out.pixels.assign(kGuard + rowBytes * size_t(height) + kGuard, kGuardByte);
    out.ok = orvex_fuzz::runGuarded(
        [&] {
            ImageBuffer buffer(info, out.pixels.data() + kGuard);
            buffer.setFillPixel(fill);
            buffer.setStripHeight(stripHeight);
            navigator.decode(buffer);
            if (buffer.bufferSize() != int64_t(rowBytes) * height)
                orvex_fuzz::fault("the buffer sized itself differently from the view");
        },
        "decode");
    for (size_t i = 0; i < kGuard; ++i)
        if (out.pixels[i] != kGuardByte || out.pixels[out.pixels.size() - 1 - i] != kGuardByte)
            orvex_fuzz::fault("a decode wrote outside the caller's buffer");
    return out;
}

// Whether the blocks of every subband form a tensor grid: no block reaches
// across another block's first or one-past-last column or row. The medium and
// large memory models find a block only through the grid cell of its first
// column and row, so only then do all regions (and strip layouts) see the
// same blocks; the small model reads every block whatever the region.
bool blocksFormTensorGrids(const FileSpecification& spec) {
    bool tensor = true;
    // A file whose blocks cannot all be read leaves the layout unknown.
    const bool read = orvex_fuzz::runGuarded(
        [&] {
            const OrvexFile small(spec, kDBSmallModel);
            const DBInfo& db = small.database();
            for (int32_t s = 0; s < db.numSubbands() && tensor; ++s) {
                const Region all{0, db.subbandWidth(s) - 1, 0, db.subbandHeight(s) - 1};
                if (all.isEmpty()) continue;
                std::vector<Region> blocks;
                for (auto it = db.create_iterator(s, all); it->current(); it->next())
                    blocks.push_back(it->current()->support());
                std::set<int32_t> xs, ys;
                for (const Region& b : blocks) {
                    xs.insert({b.x0, b.x1 + 1});
                    ys.insert({b.y0, b.y1 + 1});
                }
                for (const Region& b : blocks)
                    if (xs.upper_bound(b.x0) != xs.lower_bound(b.x1 + 1) ||
                        ys.upper_bound(b.y0) != ys.lower_bound(b.y1 + 1))
                        tensor = false;
            }
        },
        "grid check");
    return read && tensor;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvex_fuzz::applyFuzzLimits();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvex_fuzz::Trailer trailer(data, size, orvex_fuzz::DecodeRequest::kSize);
    const orvex_fuzz::DecodeRequest request = orvex_fuzz::DecodeRequest::read(trailer);
    auto source = std::make_shared<orvex_fuzz::MemorySource>();
    source->put(kPath, trailer.body(), trailer.bodySize());

    orvex_fuzz::runGuarded(
        [&] {
            const FileSpecification spec(kPath, source);
            const OrvexFile file(spec, request.model);
            const ImageBufferInfo info = displayInfo(file);
            const Pixel fill = (request.flags & 1) ? file.noDataPixel() : Pixel();
            const int32_t w = request.viewWidth(), h = request.viewHeight();
            const Rectangle view(request.x0, request.y0, request.x0 + w - 1, request.y0 + h - 1);

            OrvexNavigator navigator(file);
            navigator.setRegion(request.scaleValue(), view);
            const int32_t strips = request.stripHeight == 0 ? 0 : request.stripHeight;
            Output first = decodeOnce(navigator, info, fill, strips, w, h);
            if (request.flags & 2) {
                // Without a fill pixel, pixels outside the image keep what the
                // memory held, which both decodes set to the guard byte.
                Output again = decodeOnce(navigator, info, fill, strips, w, h);
                if (first.ok != again.ok || (first.ok && first.pixels != again.pixels))
                    orvex_fuzz::fault("the same request decoded twice gives different results");
            }
            if (strips != 0 && strips < h) {
                OrvexNavigator whole(file);
                whole.setRegion(request.scaleValue(), view);
                Output one = decodeOnce(whole, info, fill, 0, w, h);
                // Off a tensor grid the medium and large models see other
                // blocks for other regions (the format's grid rule).
                const bool sameBlocks = request.model == kDBSmallModel || blocksFormTensorGrids(spec);
                if (first.ok && !one.ok && sameBlocks)
                    orvex_fuzz::fault("one strip fails where strips of " + std::to_string(strips) +
                                      " rows decode");
                // The other way round is allowed: a strip's supports span at
                // least five coefficients, so small strips may read a few
                // coefficients more than one strip, and fail on damaged ones.
                if (first.ok && one.ok && first.pixels != one.pixels && sameBlocks)
                    orvex_fuzz::fault("strips of " + std::to_string(strips) +
                                      " rows give other pixels than one strip");
            }
            if (source->openStreams() > 3) orvex_fuzz::fault("streams pile up across decodes");
        },
        "open");
    if (source->openStreams() != 0) orvex_fuzz::fault("a stream stayed open after the file was closed");
    return 0;
}
