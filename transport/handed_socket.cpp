/*
 * Holds a connection until the thread of its loop claims it. Adoption empties the wrapper, files
 * the socket in that core's pendingAccepts and runs the callback while it is there. Whatever the
 * callback leaves is erased.
 */
#include "transport/handed_socket.h"

#include <utility>

#include "transport/handed_socket_impl.h"
#include "transport/loop_core.h"
#include "transport/scope_exit.h"

namespace tolvern::transport {

// Defined here, where HandedSocketImpl is complete, as unique_ptr needs to delete it.
HandedSocket::HandedSocket() noexcept = default;
HandedSocket::HandedSocket(std::unique_ptr<HandedSocketImpl> impl) noexcept
    : impl_(std::move(impl)) {}
HandedSocket::HandedSocket(HandedSocket&&) noexcept = default;
HandedSocket& HandedSocket::operator=(HandedSocket&&) noexcept = default;
HandedSocket::~HandedSocket() = default;

const std::shared_ptr<LoopCore>& HandedSocket::Core() const noexcept {
  // Gives the returned reference something to refer to when impl_ is null.
  static const std::shared_ptr<LoopCore> none;
  return impl_ ? impl_->core : none;
}

std::shared_ptr<LoopCore> ThisThreadLoopCore() {
  return CurrentLoopCore();
}

bool AdoptHandedSocket(HandedSocket& socket, const std::function<void(int32_t handle)>& adopt) {
  // Taken before the checks, so `socket` ends up empty even when this returns false.
  std::unique_ptr<HandedSocketImpl> impl = std::move(socket.impl_);
  if (!impl || impl->core != CurrentLoopCore()) return false;  // closed as `impl` goes
  const std::shared_ptr<LoopCore> core = impl->core;
  // Read before the move below, which leaves the source socket without its descriptor.
  const auto handle = static_cast<int32_t>(impl->accepted.socket.native_handle());
  core->pendingAccepts.insert_or_assign(handle, std::move(impl->accepted));
  impl.reset();
  ScopeExit closeUnattached([&core, handle] { core->pendingAccepts.erase(handle); });
  adopt(handle);
  return true;
}

}  // namespace tolvern::transport
