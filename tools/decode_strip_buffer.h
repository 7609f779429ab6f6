// StripSinkBuffer: an image buffer whose memory holds one strip, handing each
// finished strip to a sink (a streaming image writer) before the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "buffer/image_buffer.h"
#include "decoder/array2d.h"

namespace orvex::tool {

class StripSinkBuffer : public Vantor::ImageBuffer {
public:
    // Receives `rows` rows of the strip just finished, `stride` bytes apart.
    using Sink = std::function<void(const uint8_t* rows, int32_t count, size_t stride)>;

    // `clearStrips`: zero every strip before it is filled, so that pixels
    // which neither the fill pixel nor the decode reach are black. Without
    // it a strip keeps what the previous one left where nothing is written.
    StripSinkBuffer(const Vantor::ImageBufferInfo& info, Sink sink, bool clearStrips = true);

    uint8_t* pixelAddress(const Vantor::Point& p) override;
    uint8_t* stripPixelAddress(const Vantor::Point& p) override;

protected:
    void computeBufferSize() override;
    void onPrepared() override;
    void onStripDone() override;

private:
    size_t pixelBytes() const;
    Sink sink_;
    bool clearStrips_;
    // The strip's memory, from the decoder's pooled memory rather than
    // malloc: a fresh strip there is faulted in by huge pages, where new
    // heap pages cost a fault each (16384^2 RGB mosaic, 1024^2 region: 512
    // -> 410 faults on one thread, 2095 -> 1444 on 8; medians of 31-41
    // interleaved 19.2 -> 18.9 ms and 11.6 -> 11.0 ms; flower on one thread
    // 34.5 -> 33.4 ms).
    Vantor::PooledArray<uint8_t> storage_;
    size_t storageBytes_ = 0;
};

}  // namespace orvex::tool
