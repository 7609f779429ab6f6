// The process-wide registry of transformer factories, keyed "<source>.to.<destination>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "color/transformer_factory.h"

namespace Vantor {

// "%d.to.%d" of the source and destination colour spaces.
std::string transformerKey(int32_t sourceColorSpace, int32_t destinationColorSpace);

// Stores the factory under its key, destroying a factory already stored there.
void registerFactory(std::unique_ptr<TransformerFactory> factory);
// Replaces the fallback factory for equal colour spaces and the grey view.
void setIdentityFactory(std::unique_ptr<TransformerFactory> factory);

// A transformer from `source` into `destination`: the factory stored under the key
// decides alone (null included); without one, equal colour spaces and grey from YIQ
// or YIQK use the identity factory; otherwise null. The caller owns the result.
std::unique_ptr<ImageTransformer> lookupTransformer(const ImageBufferInfo& destination,
                                                    const ImageBufferInfo& source);

// Registers the ten standard factories (CMYK->RGB, CMYK->RGBK, RGB->CMYK, RGB->grey,
// YIQ->RGB, RGB->YIQ, CMYK->YIQK, YIQK->CMYK, YIQK->RGB, grey->RGB) as new objects,
// then a new identity factory, and installs lookupTransformer as the buffer layer's
// lookup. The registry does this by itself once per process before its first use, so
// calling it is only needed to restore entries that were replaced.
void registerStandardTransformers();

}  // namespace Vantor
