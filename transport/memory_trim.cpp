#include "transport/memory_trim.h"

#include <cstdlib>  // names the C library, so that __GLIBC__ is defined where it is glibc

#include "tolvern/event_loop.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvern::transport {

namespace {
thread_local bool trimPosted = false;
}  // namespace

void ReturnFreedMemory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void ReturnFreedMemorySoon() noexcept {
  if (trimPosted) return;
  try {
    EventLoop::Current().Post([] {
      trimPosted = false;
      ReturnFreedMemory();
    });
    trimPosted = true;
  } catch (...) {  // no memory for the call: nothing to trim then either
  }
}

}  // namespace tolvern::transport
