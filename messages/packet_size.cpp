/*
 * Keeps one packet size per thread, so storing it on one thread leaves the others unchanged; zero
 * means none stored.
 */
#include "messages/packet_size.h"

namespace tolvern::mglobal {
namespace {

thread_local int32_t maxPacketSize = 0;

}  // namespace

int32_t GetMaxPacketSize() noexcept {
  return maxPacketSize > 0 ? maxPacketSize : kDefaultMaxPacketSize;
}

void StoreMaxPacketSize(int32_t value) noexcept {
  maxPacketSize = value > 0 ? value : kDefaultMaxPacketSize;
}

}  // namespace tolvern::mglobal
