// Loading a plug-in module by path and resolving its exports.
#include "tools/tvhost_plugin.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <system_error>

namespace tvhost {

namespace {

#if defined(_WIN32)
// Must be called right after the failing call. The code is fetched before anything else here can
// overwrite it.
std::string lastErrorText() {
    const DWORD code = GetLastError();
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so it has to be released with LocalFree. IGNORE_INSERTS is needed because no
    // arguments are passed for placeholders in the message.
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string message = text ? text : "";
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

template <typename F>
F resolve(void* handle, const char* name, const std::filesystem::path& path) {
    FARPROC symbol = GetProcAddress(static_cast<HMODULE>(handle), name);
    if (!symbol) throw std::runtime_error(path.string() + " does not export " + name + ": " + lastErrorText());
    return reinterpret_cast<F>(reinterpret_cast<void*>(symbol));
}
#else
template <typename F>
F resolve(void* handle, const char* name, const std::filesystem::path& path) {
    // Clears any older error, so that the text read after a failed dlsym belongs to this lookup.
    dlerror();
    void* symbol = dlsym(handle, name);
    if (!symbol) {
        // Reading the error also clears it, so it is fetched once and kept; it may be null.
        const char* why = dlerror();
        throw std::runtime_error(path.string() + " does not export " + name + (why ? std::string(": ") + why : ""));
    }
    return reinterpret_cast<F>(symbol);
}
#endif

}  // namespace

PluginModule::PluginModule(const std::filesystem::path& path) : path_(path) {
#if defined(_WIN32)
    handle_ = LoadLibraryW(path.c_str());
    if (!handle_) throw std::runtime_error("cannot load the plug-in " + path.string() + ": " + lastErrorText());
#else
    // RTLD_NOW makes unresolved symbols fail here rather than at the first call into the plug-in,
    // and RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        throw std::runtime_error("cannot load the plug-in " + path.string() + ": " + (why ? why : "unknown reason"));
    }
#endif
    try {
        registerServer = resolve<DllRegisterServerFunction>(handle_, "DllRegisterServer", path);
        unregisterServer = resolve<DllUnregisterServerFunction>(handle_, "DllUnregisterServer", path);
        loadFactory = resolve<DllLoadFactoryFunction>(handle_, "DllLoadFactory", path);
        getInstance = resolve<OrvexGetInstanceFunction>(handle_, "OrvexGetInstance", path);
    } catch (...) {
        // The destructor does not run for a constructor that throws, so a module lacking an export
        // is released here.
        unload();
        throw;
    }
}

// The four resolved pointers lead into the module's code and must not be called, nor copies of
// them, once it is unloaded.
PluginModule::~PluginModule() { unload(); }

void PluginModule::unload() {
    if (!handle_) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
}

std::filesystem::path defaultPluginPath(const char* argv0) {
#if defined(_WIN32)
    // Beside the program, as the build lays them out (build-windows/bin).
    (void)argv0;
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        // A return value equal to the buffer size means the path was cut off. A path of 300
        // characters fills the first buffer of 260, which doubles to 520 and then fits.
        const DWORD n = GetModuleFileNameW(nullptr, self.data(), DWORD(self.size()));
        if (n < self.size()) {
            self.resize(n);
            break;
        }
        self.resize(self.size() * 2);
    }
    return std::filesystem::path(self).parent_path() / "TvOrvex.dll";
#else
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc link the program's path is derived from argv0, taken relative to
    // the current directory.
    if (ec || self.empty()) self = std::filesystem::absolute(argv0 ? argv0 : "tvhost", ec);
    // The first parent_path drops the program name, the second its directory: /opt/tv/bin/tvhost
    // leads to /opt/tv/lib/TvOrvex.so.
    return self.parent_path().parent_path() / "lib" / "TvOrvex.so";
#endif
}

}  // namespace tvhost
