// Process-wide registry of colour-space transformer factories.
#include "buffer/image_transformer.h"

namespace Vantor {

void ensureStandardTransformers() {}

}  // namespace Vantor
