// The interface that converts one raster into another, and the process-wide hook
// through which buffers and pixels find a transformer for two descriptions.
#pragma once

#include <cstdint>
#include <memory>

namespace Vantor {

class Clut;
class ImageBufferInfo;

// Unset window values hold the largest finite float; unset levels hold 0.
constexpr float kRangeNotSet = 3.4028235e38f;

class ImageTransformer {
public:
    virtual ~ImageTransformer();
    virtual void setDestination(void* data, int32_t width, int32_t height, int32_t rowBytes,
                                const ImageBufferInfo& info) = 0;
    // The table is copied.
    virtual void setDestinationClut(const Clut& clut) = 0;
    virtual void setSource(const void* data, int32_t width, int32_t height, int32_t rowBytes,
                           const ImageBufferInfo& info) = 0;
    virtual void setSourceClut(const Clut& clut) = 0;
    virtual void setSourceWindow(float window) = 0;
    virtual void setSourceLevel(float level) = 0;
    virtual void setDestinationWindow(float window) = 0;
    virtual void setDestinationLevel(float level) = 0;
    // Converts every pixel of the overlap of the two rasters.
    virtual void transform() = 0;
};

using TransformerLookup = std::unique_ptr<ImageTransformer> (*)(const ImageBufferInfo& destination,
                                                                const ImageBufferInfo& source);

// Installs the function that findTransformer asks (the colour-space registry installs
// its lookupTransformer). Passing null restores the standard lookup.
void setTransformerLookup(TransformerLookup lookup);

// A new transformer from `source` into `destination`, or null when none exists. When
// no lookup is installed the standard colour-space registry is set up first, so that
// callers need not register anything.
std::unique_ptr<ImageTransformer> findTransformer(const ImageBufferInfo& destination,
                                                  const ImageBufferInfo& source);

// Defined by the colour-space layer: registers the standard transformers once per
// process and installs their lookup. Declared here so that the buffer layer needs no
// header of that layer.
void ensureStandardTransformers();

}  // namespace Vantor
