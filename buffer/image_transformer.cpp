// The transformer lookup hook shared by image buffers and pixel conversion.
#include "buffer/image_transformer.h"

#include <atomic>

namespace Vantor {

namespace {
// Null until a lookup is installed. The atomic lets one thread install a lookup while others are
// finding transformers.
std::atomic<TransformerLookup> installedLookup{nullptr};
}

ImageTransformer::~ImageTransformer() = default;

void setTransformerLookup(TransformerLookup lookup) { installedLookup.store(lookup); }

std::unique_ptr<ImageTransformer> findTransformer(const ImageBufferInfo& destination,
                                                  const ImageBufferInfo& source) {
    // Copied into a local so that the pointer tested is the pointer called, even if the hook
    // changes in between.
    TransformerLookup lookup = installedLookup.load();
    if (!lookup) {
        ensureStandardTransformers();
        lookup = installedLookup.load();
        if (!lookup) return nullptr;
    }
    return lookup(destination, source);
}

}  // namespace Vantor
