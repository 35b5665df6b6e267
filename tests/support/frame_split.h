// The per-arrival frame split that the receivers replaced with FrameBuffer, kept for the tests,
// the fuzz targets and the benchmarks that compare the two, and the marker test on a buffer.
#pragma once

#include <string>
#include <string_view>

#include "tolvern/collection.h"

namespace tolvern::testsupport {

/// Splits one arrival at every "!>" into frame candidates: "!>" is put back on every piece but
/// the last, blank pieces are skipped, and a text under 10 characters comes back unchanged as
/// the only entry. Never absent. Suffix " - Tolvern.DLL->MGlobal.GetMessagesFromStream()".
Collection<std::string> GetMessagesFromStream(std::string_view szStream);

/// True when `buffer` has at least 10 characters, begins with "<!" and ends with "!>"
/// (untrimmed; what lies between is not looked at).
bool MessageBufferValid(std::string_view buffer) noexcept;

}  // namespace tolvern::testsupport
