#include "memory/memory_trim.h"

#include "memory/system.h"
#include "tolvern/event_loop.h"

namespace tolvern::memory {

namespace {
thread_local bool trimPosted = false;
}  // namespace

void ReturnFreedMemory() noexcept {
  system::ReturnFreedMemory();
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

}  // namespace tolvern::memory
