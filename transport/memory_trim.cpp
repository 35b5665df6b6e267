#include "transport/memory_trim.h"

#include "tolvern/event_loop.h"
#include "transport/platform.h"

namespace tolvern::transport {

namespace {
thread_local bool trimPosted = false;
}  // namespace

void ReturnFreedMemory() noexcept {
  platform::ReturnFreedMemory();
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
