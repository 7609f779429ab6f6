// Loading a plug-in module by path and resolving its exports.
#include "tools/tvhost_plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace tvhost {

namespace {

template <typename F>
F resolve(void* handle, const char* name, const std::filesystem::path& path) {
    dlerror();
    void* symbol = dlsym(handle, name);
    if (!symbol) {
        const char* why = dlerror();
        throw std::runtime_error(path.string() + " does not export " + name + (why ? std::string(": ") + why : ""));
    }
    return reinterpret_cast<F>(symbol);
}

}  // namespace

PluginModule::PluginModule(const std::filesystem::path& path) : path_(path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        throw std::runtime_error("cannot load the plug-in " + path.string() + ": " + (why ? why : "unknown reason"));
    }
    try {
        registerServer = resolve<DllRegisterServerFunction>(handle_, "DllRegisterServer", path);
        unregisterServer = resolve<DllUnregisterServerFunction>(handle_, "DllUnregisterServer", path);
        loadFactory = resolve<DllLoadFactoryFunction>(handle_, "DllLoadFactory", path);
        getInstance = resolve<OrvexGetInstanceFunction>(handle_, "OrvexGetInstance", path);
    } catch (...) {
        dlclose(handle_);
        throw;
    }
}

PluginModule::~PluginModule() {
    if (handle_) dlclose(handle_);
}

std::filesystem::path defaultPluginPath(const char* argv0) {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) self = std::filesystem::absolute(argv0 ? argv0 : "tvhost", ec);
    return self.parent_path().parent_path() / "lib" / "TvOrvex.so";
}

}  // namespace tvhost
