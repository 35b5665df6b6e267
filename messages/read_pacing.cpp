/*
 * Sizes the next read from the bytes per message of the last one, then caps it by the room left.
 */
#include "messages/read_pacing.h"

#include <algorithm>

#include "messages/record_cost.h"

namespace tolvern {

void ReadPacing::Note(std::size_t bytes, std::size_t messages) noexcept {
  if (messages == 0) {
    size_ = kMostBytes;  // inside a long frame, or idle
    return;
  }
  const std::size_t perMessage = std::max<std::size_t>(bytes / messages, 1);
  const std::size_t wanted = std::min<std::size_t>(perMessage * kMessagesPerRead, kMostBytes);
  // Keeps size_ at or above kFewestBytes, so the bounds of std::clamp in Next stay in order.
  size_ = std::max(static_cast<int32_t>(wanted), kFewestBytes);
}

int32_t ReadPacing::Next(int64_t room) const noexcept {
  const int64_t fits = std::max<int64_t>(room, 0) / kWorstCostPerByte;
  return static_cast<int32_t>(std::clamp<int64_t>(fits, kFewestBytes, size_));
}

}  // namespace tolvern
