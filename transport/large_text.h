// Room for a large text that is about to be written in full (a received frame joined from its
// pieces): on Linux the system is asked to back it with huge pages, so that writing it takes a
// page fault every 2 MiB instead of every 4 KiB. Filling fresh memory page by page is what bounds
// joining a large frame.
#pragma once

#include <cstddef>
#include <string>

namespace tolvern::transport {

/// text.reserve(size); for a large size, also the huge-page advice (never fails for it).
void ReserveLargeText(std::string& text, std::size_t size);

}  // namespace tolvern::transport
