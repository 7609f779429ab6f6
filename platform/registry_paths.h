// Rules shared by both registry stores: which key paths are well formed.
#pragma once

#include <string_view>

namespace tvcore {

// Key paths are backslash-separated, without empty components or control
// characters, so that the plug-in meets one contract on every platform.
bool validRegistryPath(std::string_view path);

}  // namespace tvcore
