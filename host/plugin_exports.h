// The four functions the plug-in exports, and the registry entry through which it
// announces its format to the host.
#pragma once

#include "platform/host_library.h"

#if defined(_WIN32)
#define ORVEX_EXPORT __declspec(dllexport)
#else
#define ORVEX_EXPORT __attribute__((visibility("default")))
#endif

namespace OrvexPlugin {
// Under HKEY_LOCAL_MACHINE: the key the host enumerates for format plug-ins, and
// this plug-in's value in it.
constexpr const char* kRegistryKey = "Software\\Harlow\\Terravue 2\\Image Formats";
constexpr const char* kRegistryValueName = "Orvex";
constexpr const char* kRegistryValueData = "TvOrvex.dll";
}  // namespace OrvexPlugin

// Signatures as a host resolves them by name.
typedef LONG(WINAPI* DllRegisterServerFunction)(void);
typedef LONG(WINAPI* DllUnregisterServerFunction)(void);
typedef ImageFactory*(WINAPI* DllLoadFactoryFunction)(void);
typedef HINSTANCE(WINAPI* OrvexGetInstanceFunction)(void);

extern "C" {
// Writes the registry entry; returns 0 whatever happened.
ORVEX_EXPORT LONG WINAPI DllRegisterServer(void);
// Removes the registry value when the key exists; returns 0.
ORVEX_EXPORT LONG WINAPI DllUnregisterServer(void);
// A new format factory owned by the caller (deleted through its virtual
// destructor), or null when memory is exhausted.
ORVEX_EXPORT ImageFactory* WINAPI DllLoadFactory(void);
// The plug-in's module instance handle.
ORVEX_EXPORT HINSTANCE WINAPI OrvexGetInstance(void);
}
