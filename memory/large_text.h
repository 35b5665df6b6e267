// Room for a large text that is about to be written in full (a received frame joined from its
// pieces): on Linux the system is asked to back it with huge pages, so that writing it takes a
// page fault every 2 MiB instead of every 4 KiB. Filling fresh memory page by page is what bounds
// joining a large frame.
#pragma once

#include <cstddef>
#include <string>

namespace tolvern::memory {

/// text.reserve(size); for a large size, also the huge-page advice (never fails for it).
void ReserveLargeText(std::string& text, std::size_t size);

/// Room for a text that grows to at most `most` bytes (a received frame whose length is not
/// known until it ends), where the system backs only the pages written
/// (system::BacksOnlyWrittenMemory): reserves up to `most` (at most 1 GiB; a text longer than
/// what was reserved regrows) with the huge-page advice from its first 2 MiB on, so a short
/// text takes small pages only. False, with nothing reserved, where that memory is not to be
/// had.
bool ReserveGrowingText(std::string& text, std::size_t most);

}  // namespace tolvern::memory
