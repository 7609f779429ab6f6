// Locations of the source tree, the build tree and a per-test scratch directory.
#pragma once

#include <filesystem>
#include <string>

namespace orvex_test {

inline std::filesystem::path sourceDir() { return ORVEX_SOURCE_DIR; }
inline std::filesystem::path binaryDir() { return ORVEX_BINARY_DIR; }

// A fresh, empty directory for the running test (removed and re-created).
std::filesystem::path scratchDir();

}  // namespace orvex_test
