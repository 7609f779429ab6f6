// CRegistry and the registry readers over the Windows registry API.
#include "platform/registry.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/registry_paths.h"

namespace {

// Reads string values from the Windows registry through short-lived read-only handles, and edits
// one key at a time through a handle kept open between calls. The free functions open a ReadKey
// per call, so the handle is closed by the time they return; CRegistry needs a successful MoveTo
// before its value methods do anything. Both routes accept just the roots registryRootName knows
// and the paths validRegistryPath passes, and both read through readString, so they agree on which
// value types count as text.
bool predefinedRoot(HKEY root) { return tvcore::registryRootName(root) != nullptr; }

// A key opened for reading, closed on scope exit.
class ReadKey {
public:
    // A refused root or path and a failed open all end with a null key_, which callers test
    // through get().
    ReadKey(HKEY root, const std::string& path) {
        if (!predefinedRoot(root) || !tvcore::validRegistryPath(path.c_str()) ||
            RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~ReadKey() {
        if (key_) RegCloseKey(key_);
    }
    // A copy would close the same handle a second time.
    ReadKey(const ReadKey&) = delete;
    ReadKey& operator=(const ReadKey&) = delete;
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// A string value of an open key; REG_EXPAND_SZ is returned as stored.
bool readString(HKEY key, const char* name, std::string& data) {
    for (int attempt = 0; attempt < 4; ++attempt) {  // the value may grow between the calls
        DWORD type = 0, size = 0;
        if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
        if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
        // The spare byte keeps data() usable for a value of size 0.
        std::vector<char> buffer(size_t(size) + 1, '\0');
        // Goes in as the capacity and comes back as the bytes stored: "abc" gives 3 characters
        // whether 3 or 4 bytes were stored.
        DWORD got = size;
        const LONG rc = RegQueryValueExA(key, name, nullptr, &type,
                                         reinterpret_cast<BYTE*>(buffer.data()), &got);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) return false;
        // The stored bytes need not end with a terminator.
        data.assign(buffer.data(), strnlen(buffer.data(), got));
        return true;
    }
    return false;
}

}  // namespace

namespace tvcore {

bool registryKeyExists(HKEY root, const std::string& path) { return ReadKey(root, path).get() != nullptr; }

// A missing key, a missing value and a non-string value all give nullopt; a stored empty string
// gives an empty one.
std::optional<std::string> registryValue(HKEY root, const std::string& path, const std::string& name) {
    ReadKey key(root, path);
    std::string data;
    if (!key.get() || !readString(key.get(), name.c_str(), data)) return std::nullopt;
    return data;
}

std::map<std::string, std::string> registryValues(HKEY root, const std::string& path) {
    std::map<std::string, std::string> values;
    ReadKey key(root, path);
    if (!key.get()) return values;
    DWORD count = 0, longestName = 0;
    if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                         &longestName, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return values;
    // The reported longest name leaves out the terminator, hence the extra char.
    std::vector<char> name(size_t(longestName) + 1);
    for (DWORD i = 0; i < count; ++i) {
        // Reset on each pass, because the call replaces it with the length of the name just read.
        DWORD length = DWORD(name.size());
        if (RegEnumValueA(key.get(), i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            continue;
        std::string data;
        const std::string valueName(name.data(), length);
        // Values of other types fail here and are left out of the map.
        if (readString(key.get(), valueName.c_str(), data)) values[valueName] = data;
    }
    return values;
}

}  // namespace tvcore

CRegistry::CRegistry(HKEY root) : root_(root) {}

CRegistry::~CRegistry() { Close(); }

void CRegistry::Close() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
    open_ = false;
    path_.clear();
}

// The old key is closed before the new path is checked, so a failed move leaves no key open.
BOOL CRegistry::MoveTo(LPCSTR path, BOOL create) {
    Close();
    if (!predefinedRoot(root_) || !path || !tvcore::validRegistryPath(path)) return FALSE;
    HKEY key = nullptr;
    // Creating also opens a key that already exists; both branches ask for read and write access.
    const LONG rc = create ? RegCreateKeyExA(root_, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_READ | KEY_WRITE, nullptr, &key, nullptr)
                           : RegOpenKeyExA(root_, path, 0, KEY_READ | KEY_WRITE, &key);
    if (rc != ERROR_SUCCESS) return FALSE;
    key_ = key;
    path_ = path;
    open_ = true;
    return TRUE;
}

BOOL CRegistry::WriteValue(LPCSTR name, LPCSTR data) {
    if (!open_ || !name || !data) return FALSE;
    const size_t size = std::strlen(data) + 1;  // the terminator is stored too
    if (size > MAXDWORD) return FALSE;
    return RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), DWORD(size)) ==
                   ERROR_SUCCESS
               ? TRUE
               : FALSE;
}

// On failure data keeps its earlier content.
BOOL CRegistry::ReadValue(LPCSTR name, CString& data) const {
    if (!open_ || !name) return FALSE;
    std::string text;
    if (!readString(key_, name, text)) return FALSE;
    data = CString(text);
    return TRUE;
}

BOOL CRegistry::DeleteValue(LPCSTR name) {
    if (!open_ || !name) return FALSE;
    return RegDeleteValueA(key_, name) == ERROR_SUCCESS ? TRUE : FALSE;
}
