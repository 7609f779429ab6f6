// The fixed 23-byte file header: magic, version, bands, levels, width, height;
// and the rule deciding which format versions are accepted.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "file/file_specification.h"

namespace Vantor {

// Magic at offset 0 of every file.
constexpr char kOrvexMagic[4] = {'o', 'r', 'v', 'x'};
// Size of the fixed header; the subband header table follows it.
constexpr int32_t kHeaderSize = 23;
// Web address named in the refusal of a newer file.
extern const char* const kVendorWebAddress;

struct HeaderFacts {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bands = 0;
    int32_t levels = 0;
    std::array<uint8_t, 3> version{};  // major, minor, revision
};

// Reads bytes 0..22 through a stream of its own.
HeaderFacts readHeader(const FileSpecification& file);

// Major 0 (any minor and revision), or major 1 with minor 0.
bool acceptsVersion(const std::array<uint8_t, 3>& version);

// "Error: file <path> is a newer Orvex file than this decompression SDK supports. ..."
std::string versionRefusalMessage(const std::string& path);

// Offset of the metadata pointer (0xFF 0xD0 + BE32) behind the subband table.
constexpr int64_t metadataPointerOffset(int64_t levels) { return 27 + 12 * levels; }

}  // namespace Vantor
