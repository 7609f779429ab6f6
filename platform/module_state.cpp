// Module state, extension-module records and application objects.
#include "platform/module_state.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

#include <algorithm>
#include <mutex>

// Keeps one process-wide record of the host's instance handle, the initialised extension modules
// and the living application objects. The record is created on first use, so global CWinApp
// objects in libraries can register while static constructors are still running. Extension modules
// enter and leave through the init and term functions, applications through their constructor and
// destructor. Both lists are changed and read under one mutex.
IMPLEMENT_DYNAMIC(CWinApp, CObject)

namespace {

struct Modules {
    std::mutex mutex;
    AFX_MODULE_STATE process;
    std::vector<HMODULE> extensions;
    std::vector<CWinApp*> apps;
};

#if defined(_WIN32)
HINSTANCE programInstance() { return GetModuleHandleA(nullptr); }
#else
// The load address of the program's own image (the first object the dynamic
// linker lists), the counterpart of the instance handle of an executable.
int firstImage(dl_phdr_info* info, size_t, void* out) {
    // The first loadable segment marks the start of the image: a fixed-address program with
    // dlpi_addr 0 and p_vaddr 0x400000 yields 0x400000, a relocatable one with p_vaddr 0 yields
    // dlpi_addr.
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            *static_cast<uintptr_t*>(out) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            break;
        }
    return 1;  // stop after the program itself
}

HINSTANCE programInstance() {
    uintptr_t base = 0;
    dl_iterate_phdr(firstImage, &base);
    return reinterpret_cast<HINSTANCE>(base);
}
#endif

// The static's initialiser runs once even if several threads arrive together, and the handles are
// set before the record is handed out.
Modules& modules() {
    static Modules* m = [] {
        auto* created = new Modules;  // outlives every static destructor
        created->process.m_hCurrentInstanceHandle = programInstance();
        created->process.m_hCurrentResourceHandle = created->process.m_hCurrentInstanceHandle;
        return created;
    }();
    return *m;
}

}  // namespace

AFX_MODULE_STATE* AfxGetModuleState() { return &modules().process; }

HINSTANCE AfxGetInstanceHandle() { return modules().process.m_hCurrentInstanceHandle; }

CWinApp* AfxGetApp() {
    Modules& m = modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.apps.empty() ? nullptr : m.apps.front();
}

BOOL AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HMODULE hModule) {
    if (!hModule) return FALSE;
    Modules& m = modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Repeating the call for an initialised state does not list the module twice.
    if (!state.bInitialized) m.extensions.push_back(hModule);
    state.hModule = hModule;
    state.hResource = hModule;
    state.bInitialized = TRUE;
    return TRUE;
}

void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL) {
    Modules& m = modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto it = std::find(m.extensions.begin(), m.extensions.end(), state.hModule);
    // A state that was not initialised, or is already terminated, removes nothing from the list.
    if (state.bInitialized && it != m.extensions.end()) m.extensions.erase(it);
    state.bInitialized = FALSE;
}

// The name is kept as a pointer, here and in the process state, so its text must outlive the
// object.
CWinApp::CWinApp(LPCSTR appName) : m_pszAppName(appName) {
    Modules& m = modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.apps.push_back(this);
    if (m.apps.size() == 1) {
        m.process.m_pCurrentWinApp = this;
        m.process.m_lpszCurrentAppName = appName;
    }
}

CWinApp::~CWinApp() {
    Modules& m = modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.apps.erase(std::remove(m.apps.begin(), m.apps.end(), this), m.apps.end());
    // The oldest survivor takes over: with A, B and C alive, destroying A promotes B, while
    // destroying B leaves A in place.
    if (m.process.m_pCurrentWinApp == this) {
        m.process.m_pCurrentWinApp = m.apps.empty() ? nullptr : m.apps.front();
        m.process.m_lpszCurrentAppName = m.apps.empty() ? nullptr : m.apps.front()->m_pszAppName;
    }
}

BOOL CWinApp::InitInstance() { return TRUE; }
int CWinApp::ExitInstance() { return 0; }

namespace tvcore {

HMODULE moduleHandleOf(const void* address) {
#if defined(_WIN32)
    HMODULE module = nullptr;
    // With the unchanged-refcount flag the handle does not keep the module loaded and must not be
    // released with FreeLibrary.
    if (!address || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                            GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        static_cast<LPCSTR>(address), &module))
        return nullptr;
    return module;
#else
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fbase) return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
#endif
}

std::vector<HMODULE> extensionModules() {
    Modules& m = modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.extensions;
}

// The list is a copy, but its pointers are borrowed: each is valid only while its application
// object lives.
std::vector<CWinApp*> applications() {
    Modules& m = modules();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.apps;
}

}  // namespace tvcore
