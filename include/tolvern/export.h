// TOLVERN_API marks the library's public classes and functions: in a shared library they are
// the only names it exports (everything else is built hidden). The build defines TOLVERN_SHARED
// for a shared library and for the programs that use it (the package does too), and
// TOLVERN_BUILDING while it compiles the library itself. A static library needs neither.
// TOLVERN_INTERNAL marks a public class's hidden parts (its Impl), which would otherwise be
// exported with it.
#pragma once

#if defined(TOLVERN_SHARED) && !defined(_WIN32)
#define TOLVERN_INTERNAL __attribute__((visibility("hidden")))
#else
#define TOLVERN_INTERNAL
#endif

#if defined(TOLVERN_SHARED)
#if defined(_WIN32)
#if defined(TOLVERN_BUILDING)
#define TOLVERN_API __declspec(dllexport)
#else
#define TOLVERN_API __declspec(dllimport)
#endif
#else
#define TOLVERN_API __attribute__((visibility("default")))
#endif
#else
#define TOLVERN_API
#endif
