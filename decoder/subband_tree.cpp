// The decoder's entry to the subband tree: the tree for an area of the opened file.
#include "decoder/subband_tree.h"

#include "file/orvex_file.h"

namespace Vantor {

std::unique_ptr<Subband> build_tree(const OrvexFile& file, const Rectangle& area, int32_t scale) {
    return Subband::build_tree(file.width(), file.height(), file.numBands(), file.numLevels(), area, scale);
}

}  // namespace Vantor
