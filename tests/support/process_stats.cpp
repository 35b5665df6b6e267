/*
 * Measures what the running process holds and the CPU time of the calling thread, with one set of
 * functions for Windows and one for POSIX chosen at compile time. The Windows half asks the
 * process API and keeps its own heap count, fed by the replaced operator new and delete; the POSIX
 * half reads /proc, the allocator's statistics and the resource limits. Apart from that heap count
 * nothing is kept between calls, so a test takes one figure before its workload and one after, and
 * compares them.
 */
#include "support/process_stats.h"

#if defined(_WIN32)
#include <malloc.h>
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include <atomic>
#include <cstdlib>
#include <new>
#else
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TOLVERN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVERN_TEST_ASAN 1
#endif
#endif

#ifdef TOLVERN_TEST_ASAN
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#if defined(_WIN32)

// The heap in use, counted here: the C runtime keeps no such figure. Every test program links
// this operator new and delete (the library's allocations go through them too); aligned
// allocations are left to the runtime and not counted.
namespace {
// Atomic because any thread may allocate or free at any time.
std::atomic<int64_t> gLiveHeap{0};
}  // namespace

void* operator new(std::size_t size) {
  // malloc(0) may return null, which would look like exhausted memory here; asking for one byte
  // gives even an empty request a pointer of its own.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // Counts the size the runtime reports for the block, not the size asked for. Delete can ask for
  // the same figure again, so both sides cancel out without storing a size.
  gLiveHeap += static_cast<int64_t>(_msize(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read while the block still exists, so this comes before free.
  gLiveHeap -= static_cast<int64_t>(_msize(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  // The given size is ignored: all forms of delete end in the one above, which keeps the count in
  // a single place.
  operator delete(p);
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace tolvern::test {

int OpenDescriptorCount() {
  DWORD handles = 0;
  // A count of 0 is treated as no answer, which makes DescriptorsCountable() false.
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &handles) || handles == 0) return -1;
  return static_cast<int>(handles);
}

bool DescriptorsCountable() {
  return OpenDescriptorCount() >= 0;
}

int64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<int64_t>(counters.WorkingSetSize);
}

int64_t PeakResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<int64_t>(counters.PeakWorkingSetSize);
}

int64_t LiveHeapBytes() {
  return gLiveHeap.load();
}

int64_t RaiseDescriptorLimit(int64_t wanted) {
  return wanted;  // sockets are handles, and handles have no per-process limit to raise
}

int64_t SetDescriptorLimit(int64_t soft) {
  (void)soft;
  return -1;
}

bool RunningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not, so finding it settles the
  // question without calling it.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::chrono::microseconds ThreadCpuTime() {
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
  const auto ticks = [](const FILETIME& t) {  // 100 ns each
    // Joins two 32-bit halves: high 1 and low 0 give 4294967296 ticks, about 429.5 seconds.
    return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // Adds before dividing, so the remainders of both parts count: 15 and 15 ticks give 3
  // microseconds, where dividing each first would give 2.
  return std::chrono::microseconds((ticks(kernel) + ticks(user)) / 10);
}

}  // namespace tolvern::test

#else  // POSIX

namespace tolvern::test {

int OpenDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries; the others are named by descriptor number.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With 0, 1 and 2 open, the loop sees four entries and the result is 3.
  return count - 1;  // the directory stream's own descriptor
}

bool DescriptorsCountable() {
  return OpenDescriptorCount() >= 0;
}

int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  // The second figure in statm counts pages, not bytes: 1000 pages of 4096 bytes are 4096000.
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

int64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Searching backwards from position 0 can match only at the start of the line. The number
    // parser skips the blanks and stops at the unit, so "VmHWM:   2048 kB" gives 2097152.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;  // in kB
  }
  return -1;
}

int64_t LiveHeapBytes() {
#ifdef TOLVERN_TEST_ASAN
  // AddressSanitizer replaces malloc, so the C library's own statistics would miss these
  // allocations.
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = ::mallinfo2();
  // Large blocks are mapped separately from the arenas and appear only in hblkhd; without it they
  // would be missing from the sum.
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

int64_t SetDescriptorLimit(int64_t soft) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  limit.rlim_cur = static_cast<rlim_t>(soft);
  // The system refuses a soft limit above the hard one, so the request is cut down first: 5000
  // under a hard limit of 4096 becomes 4096.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max)
    limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  return static_cast<int64_t>(limit.rlim_cur);
}

int64_t RaiseDescriptorLimit(int64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY
                            ? static_cast<rlim_t>(wanted)
                            : std::min(static_cast<rlim_t>(wanted), limit.rlim_max);
  // Only ever raises. With soft 1024 and hard 4096, a wish for 10000 gives 4096 and a wish for 512
  // leaves 1024.
  if (target > limit.rlim_cur) {
    limit.rlim_cur = target;
    // After a refusal `limit` holds a value that never took effect, so it is read again to return
    // the one in force.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<int64_t>(limit.rlim_cur);
}

bool RunningUnderWine() {
  return false;
}

std::chrono::microseconds ThreadCpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  // The microsecond sum may pass one million; adding durations carries it over: 1 s plus 700000
  // and 600000 microseconds is 2300000.
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

}  // namespace tolvern::test

#endif

namespace tolvern::test {

int ConnectionsForScale(int wanted) {
  constexpr int kUnderWine = 3000;
  // Under Wine 10000 becomes 3000 while 2000 stays 2000; elsewhere the wish is returned unchanged.
  return RunningUnderWine() && wanted > kUnderWine ? kUnderWine : wanted;
}

}  // namespace tolvern::test
