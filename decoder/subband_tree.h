// Building the subband tree of a decode request from the opened file.
#pragma once

#include <cstdint>
#include <memory>

#include "buffer/geometry.h"
#include "decoder/subband.h"

namespace Vantor {

class OrvexFile;

// The tree for `area` (pixels of the image at `scale`) with the file's size,
// band count and number of levels; magnifying when scale < 0.
std::unique_ptr<Subband> build_tree(const OrvexFile& file, const Rectangle& area, int32_t scale);

}  // namespace Vantor
