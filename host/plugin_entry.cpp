// The plug-in's exported entry points, its module state and its application object.
#include <new>

#include "host/orvex_factory.h"
#include "host/plugin_exports.h"

namespace {

AFX_EXTENSION_MODULE orvexModule;

// The library's application object; it carries no behaviour of its own.
class OrvexApp : public CWinApp {
public:
    OrvexApp() : CWinApp("TvOrvex") {}
};
OrvexApp theApp;

#if !defined(_WIN32)
// Records the module handle at load and forgets it at unload, as the process
// attach and detach of a Windows extension library do.
struct ModuleLifetime {
    ModuleLifetime() {
        AfxInitExtensionModule(orvexModule,
                               tvcore::moduleHandleOf(reinterpret_cast<const void*>(&OrvexGetInstance)));
    }
    ~ModuleLifetime() { AfxTermExtensionModule(orvexModule); }
};
ModuleLifetime moduleLifetime;
#endif

}  // namespace

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) return AfxInitExtensionModule(orvexModule, instance);
    if (reason == DLL_PROCESS_DETACH) AfxTermExtensionModule(orvexModule);
    return TRUE;
}
#endif

extern "C" {

// Registration reports success whatever the store did, and nothing may unwind
// into the host through a C entry point.
LONG WINAPI DllRegisterServer(void) {
    try {
        CRegistry registry(HKEY_LOCAL_MACHINE);
        if (registry.MoveTo(OrvexPlugin::kRegistryKey, TRUE))
            registry.WriteValue(OrvexPlugin::kRegistryValueName, OrvexPlugin::kRegistryValueData);
    } catch (CException* e) {
        e->Delete();
    } catch (...) {
    }
    return 0;
}

LONG WINAPI DllUnregisterServer(void) {
    try {
        CRegistry registry(HKEY_LOCAL_MACHINE);
        if (registry.MoveTo(OrvexPlugin::kRegistryKey, FALSE))
            registry.DeleteValue(OrvexPlugin::kRegistryValueName);
    } catch (CException* e) {
        e->Delete();
    } catch (...) {
    }
    return 0;
}

ImageFactory* WINAPI DllLoadFactory(void) { return new (std::nothrow) OrvexFactory; }

HINSTANCE WINAPI OrvexGetInstance(void) { return orvexModule.hModule; }

}  // extern "C"
