// Builds small real files for the file tests: header, zeroed subband-header
// table, metadata pointer and a metadata block from the project's writers.
#pragma once

#include <sstream>
#include <vector>

#include "decoder/format_constants.h"
#include "encoder/header_writer.h"
#include "file/header_reader.h"
#include "encoder/metadata_writer.h"
#include "tests/support/byte_builder.h"

namespace orvex_test {

inline Vantor::HeaderFacts headerFacts(int32_t width, int32_t height, int32_t bands,
                                       int32_t levels, std::array<uint8_t, 3> version = {1, 0, 0}) {
    Vantor::HeaderFacts f;
    f.width = width;
    f.height = height;
    f.bands = bands;
    f.levels = levels;
    f.version = version;
    return f;
}

// Header and subband-header table; the metadata pointer is the caller's.
inline ByteBuilder headerBytes(const Vantor::HeaderFacts& facts) {
    std::ostringstream out;
    Vantor::writeHeader(out, facts);
    Vantor::writeSubbandTable(
        out, std::vector<uint32_t>(size_t(Vantor::format::subbandCount(facts.levels)), 0));
    const std::string s = out.str();
    return ByteBuilder(std::vector<uint8_t>(s.begin(), s.end()));
}

// Header, subband-header table, metadata pointer, one empty subband header
// (no blocks) per subband, then the metadata block.
inline ByteBuilder fileWithBlock(const Vantor::HeaderFacts& facts,
                                 const std::vector<uint8_t>& block) {
    const int64_t subbands = Vantor::format::subbandCount(facts.levels);
    const uint32_t firstSubband = uint32_t(Vantor::metadataPointerOffset(facts.levels) + 6);
    std::vector<uint32_t> offsets;
    for (int64_t i = 0; i < subbands; ++i) offsets.push_back(firstSubband + uint32_t(8 * i));
    std::ostringstream out;
    Vantor::writeHeader(out, facts);
    Vantor::writeSubbandTable(out, offsets);
    const std::string s = out.str();
    ByteBuilder b(std::vector<uint8_t>(s.begin(), s.end()));
    b.u8(0xFF).u8(0xD0).be32(firstSubband + uint32_t(8 * subbands));
    for (int64_t i = 0; i < subbands; ++i)
        b.u8(Vantor::format::kMarker).u8(Vantor::format::kSubbandHeaderMarker).u8(0).u8(0).be32(0);
    b.bytes(block);
    return b;
}

// The same file without metadata: the pointer's marker is absent.
inline ByteBuilder fileWithoutMetadata(const Vantor::HeaderFacts& facts) {
    ByteBuilder b = fileWithBlock(facts, {});
    b.patch8(size_t(Vantor::metadataPointerOffset(facts.levels)) + 1, 0x00);
    return b;
}

inline ByteBuilder fileWithMetadata(const Vantor::HeaderFacts& facts,
                                    const Vantor::MetadataWriter& writer) {
    return fileWithBlock(facts, writer.bytes());
}

}  // namespace orvex_test
