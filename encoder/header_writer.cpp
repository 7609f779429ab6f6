// Byte-level writers for the header, the subband table and the metadata pointer.
#include "encoder/header_writer.h"

#include <bit>
#include <cstring>

#include "decoder/format_constants.h"

namespace Vantor {

// Emits fixed-width fields most significant byte first, taking each byte by shifting so the host's
// byte order doesn't matter. The multi-field writers and the floating-point ones all go through
// writeBE32, and failures remain in the stream's state.
void writeBE32(std::ostream& out, uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.write(b, 4);
}

void writeBE16(std::ostream& out, uint16_t v) {
    const char b[2] = {char(v >> 8), char(v)};
    out.write(b, 2);
}

void writeBEFloat(std::ostream& out, float value) { writeBE32(out, std::bit_cast<uint32_t>(value)); }

void writeBEDouble(std::ostream& out, double value) {
    uint64_t v = std::bit_cast<uint64_t>(value);
    // High word first, so the two halves read as one big-endian 64-bit value.
    writeBE32(out, uint32_t(v >> 32));
    writeBE32(out, uint32_t(v));
}

void writeHeader(std::ostream& out, const HeaderFacts& facts) {
    out.write(kOrvexMagic, 4);
    for (uint8_t v : facts.version) out.put(char(v));
    writeBE32(out, uint32_t(facts.bands));
    writeBE32(out, uint32_t(facts.levels));
    writeBE32(out, uint32_t(facts.width));
    writeBE32(out, uint32_t(facts.height));
}

// No count is written; it follows from the header's level count: 2 levels mean 7 offsets, 28
// bytes.
void writeSubbandTable(std::ostream& out, const std::vector<uint32_t>& offsets) {
    for (uint32_t o : offsets) writeBE32(out, o);
}

void writeMetadataPointer(std::ostream& out, uint32_t metadataOffset) {
    out.put(char(format::kMarker));
    out.put(char(format::kMetadataPointerMarker));
    writeBE32(out, metadataOffset);
}

}  // namespace Vantor
