// What a HandedSocket carries: the accepted socket, made on the target loop's io_context, and
// the peer as the accept reported it.
#pragma once

#include <memory>

#include "transport/loop_core.h"

namespace tolvern::transport {

struct HandedSocketImpl {
  std::shared_ptr<LoopCore> core;  // first: its io_context outlives the socket below
  LoopCore::PendingAccept accepted;
};

}  // namespace tolvern::transport
