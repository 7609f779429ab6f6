// The fill protocol of a navigator's decode, with the planes captured.
#include "tests/support/decode_harness.h"

#include "buffer/image_buffer.h"
#include "buffer/image_buffer_info.h"

namespace orvex_test {

// Runs one decode into memory and records the pixels, float planes, progress calls and statistics
// it yields. The buffer and both callbacks are set up first, then scale and region, and the decode
// itself runs as beginFill, prepare, decode, end and endFill. The decoder may be reused for
// further requests, so the callbacks, which refer to locals of this call, are removed before it
// returns.
DecodeResult runDecode(Vantor::OrvexDecoder& decoder, const DecodeRequest& request) {
    using namespace Vantor;
    const OrvexFile& file = decoder.file();
    Rectangle region = request.region;
    if (request.wholeImage) {
        const Dimension size = imageSizeAtScale(file.width(), file.height(), request.scale,
                                                file.fileSpec().pathString());
        // Rectangle bounds are inclusive: a 67 by 45 image becomes (0, 0) to (66, 44).
        region = Rectangle(0, 0, size.width() - 1, size.height() - 1);
    }
    DecodeResult result;
    result.width = region.width();
    result.height = region.height();
    const bool grey = decoder.outputDescription().numBands() == 1;
    result.samples = grey ? 1 : 3;
    ImageBufferInfo info(Layout::BIP, grey ? decoder.outputDescription().colorSpace() : ColorSpace::RGB,
                         result.samples, SampleType::Uint8);
    result.pixels.assign(size_t(result.width) * size_t(result.height) * size_t(result.samples),
                         request.background);
    // The buffer is given the address of result.pixels, so that vector must not be resized while
    // the decode runs.
    ImageBuffer buffer(info, result.pixels.data());
    buffer.setStripHeight(request.stripHeight);
    if (request.useNoData) buffer.setFillPixel(file.noDataPixel());

    // Planes of the whole cut region, assembled from the strips.
    Rectangle clip = region;
    {
        const Dimension size = imageSizeAtScale(file.width(), file.height(), request.scale,
                                                file.fileSpec().pathString());
        clip.intersect(Rectangle(0, 0, size.width() - 1, size.height() - 1));
    }
    result.area = clip;
    const int32_t bands = decoder.outputDescription().numBands();
    // A region wholly outside the image leaves planes empty.
    if (!clip.isEmpty())
        result.planes.assign(size_t(bands), ReferenceBand(clip.width(), clip.height()));
    decoder.setStripObserver([&](const float* rows, int32_t w, int32_t h, int32_t rowFloats,
                                 const ImageBufferInfo& d, const Rectangle& area) {
        // area is in image coordinates while the planes start at the corner of clip: with clip.y0
        // = 10, a strip at area.y0 = 138 lands from plane row 128 on. bandMap(b) is the offset of
        // band b's first float within a row.
        for (int32_t b = 0; b < d.numBands(); ++b)
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    result.planes[size_t(b)].at(area.x0 - clip.x0 + x, area.y0 - clip.y0 + y) =
                        rows[size_t(y) * size_t(rowFloats) + size_t(d.bandMap(b)) + size_t(x)];
    });
    decoder.setProgress([&](float f) { result.progress.push_back(f); });
    decoder.setScale(request.scale);
    decoder.setRegion(region);
    // The output rectangle starts at (0, 0) whatever the region's position: region (100, 50) to
    // (149, 89) fills (0, 0) to (49, 39).
    buffer.setImageRect(Rectangle(0, 0, region.width() - 1, region.height() - 1));
    buffer.beginFill();
    decoder.prepare();
    decoder.decode(buffer);
    decoder.end();
    buffer.endFill();
    decoder.setStripObserver(nullptr);
    decoder.setProgress(nullptr);
    result.statistics = decoder.statistics();
    return result;
}

DecodeResult runDecode(const Vantor::OrvexFile& file, const DecodeRequest& request) {
    Vantor::OrvexDecoder decoder(file);
    return runDecode(decoder, request);
}

}  // namespace orvex_test
