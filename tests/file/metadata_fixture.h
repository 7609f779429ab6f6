// Builds small real files for the file tests: header, zeroed subband-header
// table, metadata pointer and a metadata block from the project's writers.
#pragma once

#include <sstream>
#include <vector>

#include "decoder/format_constants.h"
#include "encoder/header_writer.h"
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

// Header, table, metadata pointer and the block right behind the pointer.
inline ByteBuilder fileWithBlock(const Vantor::HeaderFacts& facts,
                                 const std::vector<uint8_t>& block) {
    ByteBuilder b = headerBytes(facts);
    const uint32_t offset = uint32_t(b.size() + 6);
    b.u8(0xFF).u8(0xD0).be32(offset).bytes(block);
    return b;
}

inline ByteBuilder fileWithMetadata(const Vantor::HeaderFacts& facts,
                                    const Vantor::MetadataWriter& writer) {
    return fileWithBlock(facts, writer.bytes());
}

}  // namespace orvex_test
