#include "memory/memory_trim.h"

#include "memory/system.h"
#include "tolvern/event_loop.h"

namespace tolvern::memory {

namespace {
thread_local bool trimPosted = false;
// Set as the thread's loop goes; a plain flag, so it outlives every object of the thread.
thread_local bool loopGone = false;
}  // namespace

void ReturnFreedMemory() noexcept {
  system::ReturnFreedMemory();
}

void ReturnFreedMemorySoon() noexcept {
  if (trimPosted || loopGone) return;
  try {
    EventLoop::Current().Post([] {
      trimPosted = false;
      ReturnFreedMemory();
    });
    trimPosted = true;
  } catch (...) {  // no memory for the call: nothing to trim then either
  }
}

void LoopGone() noexcept {
  loopGone = true;
}

}  // namespace tolvern::memory
