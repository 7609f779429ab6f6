// The host's registry access (CRegistry) and, for observers such as tests and
// tvhost, a reader of the same store.
//
// On Windows the store is the system registry (platform/windows/registry.cpp).
// Elsewhere it is one text file, "registry", in the directory named by the environment
// variable TVCORE_REGISTRY_DIR, else $XDG_CONFIG_HOME/tvcore, else
// ~/.config/tvcore. Every change rewrites it atomically (temporary file + rename)
// under a lock, so concurrent processes do not lose each other's changes. Key paths
// and value names compare without regard to case, as the host expects.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/cobject.h"
#include "platform/win32.h"

class TVCORE_API CRegistry {
public:
    explicit CRegistry(HKEY root);
    ~CRegistry();  // closes
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // Opens the key at path (components separated by backslashes), creating it and
    // its parents when create is TRUE. Nonzero when the key is open.
    BOOL MoveTo(LPCSTR path, BOOL create);
    // Sets a string value of the open key. Nonzero on success.
    BOOL WriteValue(LPCSTR name, LPCSTR data);
    // Reads a string value of the open key. Nonzero when it exists.
    BOOL ReadValue(LPCSTR name, CString& data) const;
    // Removes a value of the open key. Nonzero when it existed and is gone.
    BOOL DeleteValue(LPCSTR name);
    void Close();
    BOOL IsOpen() const { return open_; }

private:
    HKEY root_;
    std::string path_;
    bool open_ = false;
#if defined(_WIN32)
    HKEY key_ = nullptr;  // the open key
#endif
};

namespace tvcore {

#if !defined(_WIN32)
TVCORE_API std::filesystem::path registryDirectory();
TVCORE_API std::filesystem::path registryFile();
#endif
// "HKEY_LOCAL_MACHINE" and the other predefined roots; null for other handles.
TVCORE_API const char* registryRootName(HKEY root);

TVCORE_API bool registryKeyExists(HKEY root, const std::string& path);
TVCORE_API std::optional<std::string> registryValue(HKEY root, const std::string& path,
                                                    const std::string& name);
// All values of a key, by name (as first written).
TVCORE_API std::map<std::string, std::string> registryValues(HKEY root, const std::string& path);

}  // namespace tvcore
