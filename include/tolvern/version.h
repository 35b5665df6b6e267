/// @file
/// The library's version. The numbers here are those of the headers a program was compiled
/// with; Version() gives those of the library it runs with.
#pragma once

#include <string>

#include "tolvern/export.h"

// The build checks these against the project's version (CMakeLists.txt).
/// The major version of these headers.
#define TOLVERN_VERSION_MAJOR 0
/// The minor version of these headers.
#define TOLVERN_VERSION_MINOR 1
/// The patch level of these headers.
#define TOLVERN_VERSION_PATCH 0

namespace tolvern {

/// The version of the library itself, as "MAJOR.MINOR.PATCH" ("0.1.0"). Any thread; never
/// raises but for want of memory.
TOLVERN_API std::string Version();

}  // namespace tolvern
