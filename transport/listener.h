// The listening side of the socket component: an acceptor on the thread's loop that accepts
// connections until it is closed, keeping each one for its owner to adopt.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "transport/handed_socket.h"
#include "transport/loop_core.h"
#include "transport/platform.h"

namespace tolvern::transport {

/// What a Listener tells the instance that owns it, from the loop. Each call is the last thing
/// the listener does in that turn: the owner may close it, or be released, inside it.
class ListenerOwner {
 public:
  /// A connection was accepted. While this runs it waits in the loop core's pendingAccepts under
  /// `handle` (its descriptor), where AttachHandle takes it; one left there is closed after.
  virtual void ListenerAccepted(int32_t handle) = 0;
  /// Accepting failed for good with Windows Sockets number `code`; the owner closes the listener.
  virtual void ListenerFailed(int32_t code) = 0;

 protected:
  ~ListenerOwner() = default;
};

class Listener {
 public:
  Listener(std::shared_ptr<LoopCore> core, ListenerOwner& owner);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Listens on `bound`, which it takes over (it is closed when this fails too), and starts
  /// accepting: 0, or the failure's Windows Sockets number.
  int32_t Start(platform::SocketHandle bound);
  bool IsOpen() const { return acceptor_ && acceptor_->is_open(); }
  /// The listening socket (kNoSocket when closed).
  platform::SocketHandle Handle();
  /// Stops accepting and closes the socket; nothing more reaches the owner. Closed already:
  /// nothing happens.
  void Close() noexcept;
  /// Connections accepted and closed at once for want of a descriptor, over the listener's life.
  int64_t Shed() const noexcept { return shed_; }
  /// Asks `place` before each accept where the next connection goes (AcceptPlace); empty: every
  /// connection is this thread's. Applies from the next accept armed.
  void SetPlacement(std::function<AcceptPlace()> place) { place_ = std::move(place); }

 private:
  void ArmAccept();
  /// ArmAccept of a connection for another thread's loop.
  void ArmAcceptFor(AcceptPlace place, std::shared_ptr<asio::ip::tcp::endpoint> from);
  void OnAcceptError(const asio::error_code& ec);
  /// At the descriptor limit: gives the spare descriptor back, accepts the connection waiting
  /// first with it and closes that at once (the peer reads the end of stream instead of waiting
  /// for ever, and the backlog moves), then takes a spare again. False without a spare.
  bool ShedOne() noexcept;

  std::shared_ptr<LoopCore> core_;  // first: the io_context outlives the Asio objects below
  ListenerOwner& owner_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> retry_;  // accepting again after a shortage of descriptors
  platform::SocketHandle spare_ = platform::kNoSocket;  // held for ShedOne
  int64_t shed_ = 0;
  std::function<AcceptPlace()> place_;
  uint64_t gen_ = 0;  // bumped by Close: older completions do nothing
  std::shared_ptr<char> life_ = std::make_shared<char>(0);  // expires with the listener
};

}  // namespace tolvern::transport
