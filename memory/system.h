// What the memory policy asks of the operating system: the platform file of transport/ defines
// these (platform_posix.cpp or platform_winsock.cpp), so that every system call of the library
// sits in one file for its target and this folder stays free of system headers.
#pragma once

#include <cstddef>

namespace tolvern::memory::system {

/// Asks the allocator to give the system back the free memory it keeps (glibc's malloc_trim, the
/// C runtime's _heapmin on Windows); nothing where the allocator has no such call.
void ReturnFreedMemory() noexcept;

/// A hint that [data, data + size) is about to be written in full, so the system may back it
/// with huge pages (Linux); nothing elsewhere. Never fails.
void AdviseHugePages(void* data, std::size_t size) noexcept;

/// True where a large allocation (operator new of many MiB) takes memory only as its pages are
/// first written, and reserving room costs nothing the system counts until then: 64-bit Linux
/// unless the system is set to account every allocation in full (vm.overcommit_memory 2).
/// Elsewhere (Windows commits what is allocated) false.
bool BacksOnlyWrittenMemory() noexcept;

}  // namespace tolvern::memory::system
