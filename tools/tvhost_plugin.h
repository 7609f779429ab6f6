// A format plug-in loaded by path the way the host library loads one, with its four
// exported entry points resolved by name.
#pragma once

#include <filesystem>
#include <string>

#include "host/plugin_exports.h"

namespace tvhost {

class PluginModule {
public:
    // Loads the module and resolves DllRegisterServer, DllUnregisterServer,
    // DllLoadFactory and OrvexGetInstance. Throws std::runtime_error naming the
    // path and the loader's reason when the module cannot be loaded or lacks one of
    // them.
    explicit PluginModule(const std::filesystem::path& path);
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    const std::filesystem::path& path() const { return path_; }
    DllRegisterServerFunction registerServer = nullptr;
    DllUnregisterServerFunction unregisterServer = nullptr;
    DllLoadFactoryFunction loadFactory = nullptr;
    OrvexGetInstanceFunction getInstance = nullptr;

private:
    void unload();

    std::filesystem::path path_;
    void* handle_ = nullptr;
};

// The plug-in beside a program: <program dir>/../lib/TvOrvex.so, as the build lays
// them out (build/bin and build/lib); on Windows <program dir>/TvOrvex.dll.
std::filesystem::path defaultPluginPath(const char* argv0);

}  // namespace tvhost
