// Writing the fixed header, the subband header offset table and the metadata
// pointer of a file.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "file/header_reader.h"

namespace Vantor {

// Big-endian 32-bit and 16-bit values as the format stores them.
void writeBE32(std::ostream& out, uint32_t value);
void writeBE16(std::ostream& out, uint16_t value);
void writeBEFloat(std::ostream& out, float value);
void writeBEDouble(std::ostream& out, double value);

// The 23 header bytes: magic, version, bands, levels, width, height.
void writeHeader(std::ostream& out, const HeaderFacts& facts);
// The 3 * levels + 1 file offsets of the subband headers.
void writeSubbandTable(std::ostream& out, const std::vector<uint32_t>& offsets);
// 0xFF 0xD0 and the absolute file offset of the metadata block.
void writeMetadataPointer(std::ostream& out, uint32_t metadataOffset);

}  // namespace Vantor
