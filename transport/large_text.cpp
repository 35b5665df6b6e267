#include "transport/large_text.h"

#include "transport/platform.h"

namespace tolvern::transport {

namespace {
constexpr std::size_t kAdviseFrom = std::size_t{8} << 20;  // below this the advice gains little
}  // namespace

void ReserveLargeText(std::string& text, std::size_t size) {
  text.reserve(size);
  if (size >= kAdviseFrom) platform::AdviseHugePages(text.data(), size);
}

}  // namespace tolvern::transport
