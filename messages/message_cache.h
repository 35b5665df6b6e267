// The records receivers make for arriving messages come from a cache that each thread keeps: a
// record its last owner lets go of goes back to the cache of the thread that released it, with
// the room of a short text kept, so that receiving a short message allocates nothing once the
// thread has received a few.
#pragma once

#include <memory>

#include "tolvern/message.h"

namespace tolvern::detail {

/// An empty record, as CMessage() makes, from this thread's cache when it holds one. It is an
/// ordinary shared record: weak pointers to it expire when its last owner lets go, and only
/// then does it go back to a cache, reset.
std::shared_ptr<CMessage> NewCachedMessage();

}  // namespace tolvern::detail
