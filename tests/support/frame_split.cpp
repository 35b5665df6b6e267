/*
 * Cuts a received text into frame candidates at the end marker, and tests whether a buffer carries
 * both markers. Neither function looks at what lies between the markers.
 */
#include "support/frame_split.h"

#include <utility>

#include "common/text.h"
#include "messages/frame_text.h"

namespace tolvern::testsupport {

using detail::kFrameEnd;
using detail::kFrameStart;
using detail::kMinimumFrame;

Collection<std::string> GetMessagesFromStream(std::string_view szStream) {
  return Traced("MGlobal.GetMessagesFromStream", [&] {
    Collection<std::string> pieces;
    if (szStream.size() < kMinimumFrame) {
      pieces.Add(std::string(szStream));
      return pieces;
    }
    std::size_t start = 0;
    // For "<!a!><!b!><!c" the loop adds "<!a!>" and "<!b!>" and leaves start at the third "<!".
    // The rest, "<!c", is added below without an end marker.
    for (std::size_t cut; (cut = szStream.find(kFrameEnd, start)) != std::string_view::npos;
         start = cut + kFrameEnd.size()) {
      const std::string_view piece = szStream.substr(start, cut - start);
      if (detail::TrimSpaces(piece).empty()) continue;
      std::string frame;
      frame.reserve(piece.size() + kFrameEnd.size());
      frame.append(piece).append(kFrameEnd);
      pieces.Add(std::move(frame));
    }
    // The last piece is the beginning of a frame whose end has not arrived yet.
    const std::string_view last = szStream.substr(start);
    if (!detail::TrimSpaces(last).empty()) pieces.Add(std::string(last));
    return pieces;
  });
}

// The size test comes first, so the start and end markers cannot be the same overlapping
// characters.
bool MessageBufferValid(std::string_view buffer) noexcept {
  return buffer.size() >= kMinimumFrame && buffer.substr(0, kFrameStart.size()) == kFrameStart &&
         detail::EndsWith(buffer, kFrameEnd);
}

}  // namespace tolvern::testsupport
