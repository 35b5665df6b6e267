#include "memory/large_text.h"

#include <algorithm>
#include <new>

#include "memory/system.h"

namespace tolvern::memory {

namespace {
constexpr std::size_t kAdviseFrom = std::size_t{8} << 20;  // below this the advice gains little
constexpr std::size_t kMostGrowingRoom = std::size_t{1} << 30;
// A growing text takes huge pages from here on: a short one (most frames) stays in small ones.
constexpr std::size_t kGrowingAdviseFrom = std::size_t{2} << 20;
}  // namespace

void ReserveLargeText(std::string& text, std::size_t size) {
  text.reserve(size);
  if (size >= kAdviseFrom) system::AdviseHugePages(text.data(), size);
}

bool ReserveGrowingText(std::string& text, std::size_t most) {
  if (!system::BacksOnlyWrittenMemory()) return false;
  const std::size_t room = std::min(most, kMostGrowingRoom);
  try {
    text.reserve(room);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (room > kGrowingAdviseFrom)
    system::AdviseHugePages(text.data() + kGrowingAdviseFrom, room - kGrowingAdviseFrom);
  return true;
}

}  // namespace tolvern::memory
