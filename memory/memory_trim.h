// Handing memory the process has freed back to the system. An allocator keeps what is freed for
// later allocations; after a flood of small records has drained, that can be gigabytes that the
// process no longer uses.
#pragma once

namespace tolvern::memory {

/// Asks the allocator to give the system back the free memory it keeps (glibc's malloc_trim);
/// nothing where the allocator has no such call. Costs about a walk of the free blocks, so it is
/// for after a large drain, not for every message.
void ReturnFreedMemory() noexcept;

/// ReturnFreedMemory from this thread's loop soon, once however often it is asked for before it
/// runs. Nothing once the thread's loop has gone (see LoopGone).
void ReturnFreedMemorySoon() noexcept;

/// Called by this thread's EventLoop as it goes, with its thread: from then on
/// ReturnFreedMemorySoon posts nothing, so memory freed by an endpoint that outlives the loop
/// (one held in a static, destroyed after the thread's own objects) is not asked for on a loop
/// that is gone.
void LoopGone() noexcept;

}  // namespace tolvern::memory
