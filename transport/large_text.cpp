#include "transport/large_text.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tolvern::transport {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kAdviseFrom = 4 * kHugePage;  // below this the advice gains little
}  // namespace

void ReserveLargeText(std::string& text, std::size_t size) {
  text.reserve(size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < kAdviseFrom) return;
  // Only whole huge pages inside the buffer; the advice is a hint, its failure changes nothing.
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first)
    ::madvise(reinterpret_cast<void*>(first),  // NOLINT(performance-no-int-to-ptr): a page address
              last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace tolvern::transport
