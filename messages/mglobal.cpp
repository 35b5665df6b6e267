/*
 * Cuts received text into candidate frames at each "!>" and checks buffers, outgoing text and port
 * numbers from the arguments alone. The packet size is the one value kept between calls,
 * separately for each thread. A candidate may lack its "<!" or its end, which MessageBufferValid
 * tests.
 */
#include "messages/mglobal.h"

#include <limits>

#include "datasets/stream_text.h"
#include "tolvern/error.h"

namespace tolvern::mglobal {
namespace {

thread_local int32_t maxPacketSize = 0;

constexpr std::string_view kFrameStart = "<!";
constexpr std::string_view kFrameEnd = "!>";
// "<!" (2), the ID (5), the flag (1) and "!>" (2), with an empty text.
constexpr std::size_t kMinimumFrame = 10;

}  // namespace

int32_t GetMaxPacketSize() noexcept {
  return maxPacketSize > 0 ? maxPacketSize : kDefaultMaxPacketSize;
}

void StoreMaxPacketSize(int32_t value) noexcept {
  maxPacketSize = value > 0 ? value : kDefaultMaxPacketSize;
}

Collection<std::string> GetMessagesFromStream(std::string_view szStream) {
  return Traced("MGlobal.GetMessagesFromStream", [&] {
    Collection<std::string> pieces;
    // Even an empty stream gives one entry here, while ten or more spaces give none.
    if (szStream.size() < kMinimumFrame) {
      pieces.Add(std::string(szStream));
      return pieces;
    }
    const std::string_view stream = szStream;
    std::size_t start = 0;
    // "<!000050hi!><!0000" is cut at 10, giving "<!000050hi!>"; the search resumes at 12 and
    // leaves "<!0000" as the last piece.
    for (std::size_t cut; (cut = stream.find(kFrameEnd, start)) != std::string_view::npos;
         start = cut + kFrameEnd.size()) {
      const std::string_view piece = stream.substr(start, cut - start);
      if (detail::TrimSpaces(piece).empty()) continue;
      std::string frame;
      frame.reserve(piece.size() + kFrameEnd.size());
      frame.append(piece).append(kFrameEnd);
      pieces.Add(std::move(frame));
    }
    // The last piece is the beginning of a frame whose end has not arrived yet.
    const std::string_view last = stream.substr(start);
    if (!detail::TrimSpaces(last).empty()) pieces.Add(std::string(last));
    return pieces;
  });
}

bool MessageBufferValid(std::string_view buffer) noexcept {
  return buffer.size() >= kMinimumFrame && buffer.substr(0, kFrameStart.size()) == kFrameStart &&
         detail::EndsWith(buffer, kFrameEnd);
}

void CheckMessageText(std::string_view szMessage) {
  // A text ending in "!" passes: in "!!>" the first "!>" found is still the frame's own end.
  if (szMessage.find(kFrameEnd) != std::string_view::npos)
    throw Error(errc::kInvalidCall, "Tolvern",
                "Invalid procedure call or argument: the message text contains the frame end "
                "\"!>\", which would cut its frame on arrival");
}

int16_t ChoosePort(int32_t port) {
  if (port <= 0) port = kDefaultPort;
  // Tested before the cast, since int16_t cannot hold a value such as 40000.
  if (port > std::numeric_limits<int16_t>::max()) throw Error::Standard(errc::kOverflow);
  return static_cast<int16_t>(port);
}

}  // namespace tolvern::mglobal
