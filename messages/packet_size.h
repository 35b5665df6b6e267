// The thread's maximum packet size: how many bytes of a frame go to one socket write. One value
// per thread, shared by every endpoint of the thread.
#pragma once

#include <cstdint>

namespace tolvern::mglobal {

constexpr int32_t kDefaultMaxPacketSize = 1000000;

/// The thread's maximum packet size: the stored value if above 0, otherwise 1000000.
int32_t GetMaxPacketSize() noexcept;
/// Stores the thread's maximum packet size; 0 or less stores the default.
void StoreMaxPacketSize(int32_t value) noexcept;

}  // namespace tolvern::mglobal
