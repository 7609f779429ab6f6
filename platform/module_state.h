// Module state of the host library and its extension libraries: instance handles,
// the application object.
//
// A plug-in keeps an AFX_EXTENSION_MODULE and initialises it with its own module
// handle when it is loaded (on Windows from DllMain; elsewhere from a load-time
// constructor, with tvcore::moduleHandleOf(some function of the plug-in)).
#pragma once

#include <vector>

#include "platform/cobject.h"
#include "platform/win32.h"

class CWinApp;

struct AFX_MODULE_STATE {
    HINSTANCE m_hCurrentInstanceHandle = nullptr;
    HINSTANCE m_hCurrentResourceHandle = nullptr;
    LPCSTR m_lpszCurrentAppName = nullptr;
    CWinApp* m_pCurrentWinApp = nullptr;
};

struct AFX_EXTENSION_MODULE {
    BOOL bInitialized = FALSE;
    HMODULE hModule = nullptr;
    HMODULE hResource = nullptr;
};

// The process's module state (that of the host program).
TVCORE_API AFX_MODULE_STATE* AFXAPI AfxGetModuleState();
TVCORE_API HINSTANCE AFXAPI AfxGetInstanceHandle();
TVCORE_API CWinApp* AFXAPI AfxGetApp();

// Records an extension library's module handle in its state and in the list of
// loaded extension modules. FALSE for a null handle.
TVCORE_API BOOL AFXAPI AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HMODULE hModule);
// Forgets the module again (when it is unloaded).
TVCORE_API void AFXAPI AfxTermExtensionModule(AFX_EXTENSION_MODULE& state, BOOL bAll = FALSE);

// An application object. The first one made becomes the process's (AfxGetApp);
// libraries make their own as globals.
class TVCORE_API CWinApp : public CObject {
    DECLARE_DYNAMIC(CWinApp)
public:
    explicit CWinApp(LPCSTR appName = nullptr);
    ~CWinApp() override;
    virtual BOOL InitInstance();
    virtual int ExitInstance();

    LPCSTR m_pszAppName;
    HINSTANCE m_hInstance = nullptr;
};

namespace tvcore {

// The handle of the loaded module containing address (its load base address), or
// null when the address belongs to no module.
TVCORE_API HMODULE moduleHandleOf(const void* address);
// The module handles of the initialised extension modules, in order of initialisation.
TVCORE_API std::vector<HMODULE> extensionModules();
// The application objects alive, in order of construction.
TVCORE_API std::vector<CWinApp*> applications();

}  // namespace tvcore
