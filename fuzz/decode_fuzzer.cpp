// Fuzz target: opens the input as an Orvex file and decodes, through the
// navigator, the scale, view, strip height and memory model that the last
// bytes of the input choose (DecodeRequest) into an 8-bit image buffer over
// caller memory, as the host does.
//
// Beyond "no crash, no hang, no leak" it checks that the buffer never writes
// outside its memory (guard bytes), that the strip layout does not change a
// single pixel (the request's strip height against one strip), and that the
// same request decoded twice by one navigator gives the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "buffer/image_buffer.h"
#include "buffer/image_buffer_info.h"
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
            const OrvexFile file(FileSpecification(kPath, source), request.model);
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
                if (first.ok && !one.ok)
                    orvex_fuzz::fault("one strip fails where strips of " + std::to_string(strips) +
                                      " rows decode");
                if (one.ok && !first.ok)
                    orvex_fuzz::fault("strips of " + std::to_string(strips) +
                                      " rows fail where one strip decodes");
                if (one.ok && first.pixels != one.pixels)
                    orvex_fuzz::fault("strips of " + std::to_string(strips) +
                                      " rows give other pixels than one strip");
            }
            if (source->openStreams() > 3) orvex_fuzz::fault("streams pile up across decodes");
        },
        "open");
    if (source->openStreams() != 0) orvex_fuzz::fault("a stream stayed open after the file was closed");
    return 0;
}
