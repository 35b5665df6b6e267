// The version the library was built as, from the header it was compiled with.
#include "tolvern/version.h"

namespace tolvern {

std::string Version() {
  return std::to_string(TOLVERN_VERSION_MAJOR) + "." + std::to_string(TOLVERN_VERSION_MINOR) + "." +
         std::to_string(TOLVERN_VERSION_PATCH);
}

}  // namespace tolvern
