// Export marker for the tvcore shared library: its classes and functions stay
// visible even to modules built with -fvisibility=hidden (the plug-in is).
#pragma once

#if defined(_WIN32)
#if defined(TVCORE_BUILDING)
#define TVCORE_API __declspec(dllexport)
#else
#define TVCORE_API __declspec(dllimport)
#endif
#else
#define TVCORE_API __attribute__((visibility("default")))
#endif
