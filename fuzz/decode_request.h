// The decode request that the decode fuzz target reads from the last bytes of
// its input, shared with the corpus generator that appends it to real files.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace orvex_fuzz {

struct DecodeRequest {
    static constexpr size_t kSize = 12;

    uint8_t model = 0;        // memory model: 0 medium, 1 small, 2 medium, 3 large
    int8_t scale = 0;         // taken modulo 8: -7 .. 7
    int16_t x0 = 0, y0 = 0;   // view corner at the scale; may lie off the image
    uint16_t width = 0;       // view size - 1, modulo kMaxView
    uint16_t height = 0;
    uint8_t stripHeight = 0;  // rows per strip; 0 is one strip for the view
    // bit 0: fill pixel from the file's no-data value; bit 1: decode twice
    uint8_t flags = 0;

    // Views stay small so that each input runs in milliseconds.
    static constexpr int32_t kMaxView = 160;

    int32_t scaleValue() const { return scale % 8; }
    int32_t viewWidth() const { return 1 + width % kMaxView; }
    int32_t viewHeight() const { return 1 + height % kMaxView; }

    static DecodeRequest read(Trailer& t) {
        DecodeRequest r;
        r.model = uint8_t(t.u8() % 4);
        r.scale = int8_t(t.u8());
        r.x0 = int16_t(t.u16());
        r.y0 = int16_t(t.u16());
        r.width = t.u16();
        r.height = t.u16();
        r.stripHeight = t.u8();
        r.flags = t.u8();
        return r;
    }

    void appendTo(std::vector<uint8_t>& out) const {
        auto be16 = [&out](uint16_t v) {
            out.push_back(uint8_t(v >> 8));
            out.push_back(uint8_t(v));
        };
        out.push_back(model);
        out.push_back(uint8_t(scale));
        be16(uint16_t(x0));
        be16(uint16_t(y0));
        be16(width);
        be16(height);
        out.push_back(stripHeight);
        out.push_back(flags);
    }
};

}  // namespace orvex_fuzz
