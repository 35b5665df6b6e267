// Connections that one thread's listening instance accepts for another thread's loop (one
// server on several loops, where the system does not spread the connections among listeners
// that share a port): accepted straight onto the target loop, carried to its thread, and
// adopted there as that loop's own accepted connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tolvern::transport {

struct LoopCore;
struct HandedSocketImpl;

/// A connection accepted for the loop of `Core()`, on its way to that loop's thread. Move-only;
/// destroying it closes the connection (the peer sees it reset).
class HandedSocket {
 public:
  HandedSocket() noexcept;
  explicit HandedSocket(std::unique_ptr<HandedSocketImpl> impl) noexcept;
  HandedSocket(HandedSocket&&) noexcept;
  HandedSocket& operator=(HandedSocket&&) noexcept;
  HandedSocket(const HandedSocket&) = delete;
  HandedSocket& operator=(const HandedSocket&) = delete;
  ~HandedSocket();

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  /// The loop the connection belongs to (nullptr once adopted or when empty).
  const std::shared_ptr<LoopCore>& Core() const noexcept;

 private:
  friend bool AdoptHandedSocket(HandedSocket& socket, const std::function<void(int32_t)>& adopt);
  std::unique_ptr<HandedSocketImpl> impl_;
};

/// Where a listening instance accepts its next connection (SocketX::AcceptFor).
struct AcceptPlace {
  /// The loop that will own it; nullptr (or this thread's own loop) for this thread, through the
  /// Accept event as always.
  std::shared_ptr<LoopCore> core;
  /// Called on the listening thread with each connection accepted for `core`: carries it to
  /// that loop's thread (where AdoptHandedSocket takes it) or drops it, which closes it.
  std::function<void(HandedSocket)> hand;
};

/// The calling thread's loop core (its EventLoop's), for naming the loop a connection is to be
/// accepted for (AcceptPlace::core) without Asio's headers.
std::shared_ptr<LoopCore> ThisThreadLoopCore();

/// On the thread of the loop `socket` was accepted for: makes it one of this loop's accepted
/// connections under a handle, as an Accept event's is, and calls `adopt(handle)`, in which
/// SocketX::AttachHandle takes it; a connection not attached by then is closed. False, with the
/// connection closed and `adopt` not called, on any other thread or for an empty socket.
bool AdoptHandedSocket(HandedSocket& socket, const std::function<void(int32_t handle)>& adopt);

}  // namespace tolvern::transport
