// Key-path rules and root names shared by the file store and the Windows registry.
#include "platform/registry_paths.h"

#include "platform/registry.h"

namespace tvcore {

bool validRegistryPath(std::string_view path) {
    if (path.empty() || path.front() == '\\' || path.back() == '\\') return false;
    if (path.find("\\\\") != std::string_view::npos) return false;
    for (unsigned char c : path)
        if (c < 0x20) return false;
    return true;
}

const char* registryRootName(HKEY root) {
    if (root == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
    if (root == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
    if (root == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
    if (root == HKEY_USERS) return "HKEY_USERS";
    return nullptr;
}

}  // namespace tvcore
