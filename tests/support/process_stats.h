// What the test process holds: open descriptors, resident and live heap memory, and the
// descriptor limit, for tests that show a workload leaves nothing behind; and the CPU time of the
// calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tolvern::test {

/// True in a build with AddressSanitizer or ThreadSanitizer: heavy workloads may run smaller
/// there, and resident memory says little (freed memory sits in quarantine, the shadow memory
/// grows with what the process touches).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

/// The number of descriptors this process has open (entries of /proc/self/fd; on Windows the
/// process's handles, sockets among them), or -1 where the system cannot tell (Wine reports no
/// handle count).
int OpenDescriptorCount();
/// Whether OpenDescriptorCount() counts here; tests check what it counts only where it does.
bool DescriptorsCountable();
/// Bytes of this process resident in memory now, and at most so far (VmHWM; on Windows the
/// working set and its peak).
int64_t ResidentBytes();
int64_t PeakResidentBytes();
/// Bytes the allocator has handed out and not yet been given back: the heap in use, without
/// memory freed but kept by the allocator (or held in the sanitizer's quarantine). On Windows the
/// bytes held through operator new, which the test programs count themselves.
int64_t LiveHeapBytes();

/// Raises this process's soft descriptor limit to `wanted`, or as far as the hard limit lets
/// it. Returns the soft limit in force afterwards (`wanted` where sockets count against no
/// limit, as on Windows).
int64_t RaiseDescriptorLimit(int64_t wanted);

/// Sets this process's soft descriptor limit to `soft` (lowering it too). Returns the limit in
/// force afterwards, or -1 where the system has none to set (Windows).
int64_t SetDescriptorLimit(int64_t soft);

/// True when this program runs under Wine, whose one server process holds a descriptor for every
/// socket of every Wine program: tests of ten thousand connections on each side run smaller
/// there, as the build machine's descriptor limit would stop them.
bool RunningUnderWine();
/// The connections such a test makes: `wanted`, or a few thousand under Wine.
int ConnectionsForScale(int wanted);

/// The CPU time (user and system) the calling thread has used so far.
std::chrono::microseconds ThreadCpuTime();

}  // namespace tolvern::test
