// How a server endpoint takes part in one server on several loops (loops/, tolvern/server_loops.h):
// the member of the group on the endpoint's thread is the endpoint's relay, and is asked about
// the few things the endpoint cannot decide alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tolvern/relay.h"
#include "transport/handed_socket.h"

namespace tolvern::detail {

/// The group's member on the endpoint's thread, as the endpoint sees it. Every call is made on
/// that thread.
class LoopLink {
 public:
  /// How the endpoint's Listen listens.
  enum class ListenRole {
    kSharePortFirst,  ///< its own listener, sharing the port; the first checks nothing holds it
    kSharePort,       ///< its own listener, sharing the port the group holds
    kAcceptForAll,    ///< its own listener, which accepts for every loop of the group
    kHandedOnly,      ///< no listener: another loop's listener hands it its connections
  };
  /// Listen of the endpoint on `address` and `port` begins: how it listens. Raises 5 when the
  /// group listens elsewhere. EndListen follows, also when Listen fails.
  virtual ListenRole BeginListen(const std::string& address, int32_t port) = 0;
  virtual void EndListen(bool listening) noexcept = 0;
  /// kAcceptForAll: where the listener accepts its next connection.
  virtual transport::AcceptPlace NextAcceptPlace() = 0;
  /// SetRelay of the endpoint: the group reaches other hubs through `relay` and this endpoint.
  virtual void SetOuterRelay(std::weak_ptr<ServerRelay> relay) = 0;
  /// DeliverRelayedBroadcast from the other hubs, sent to this endpoint's clients: now for the
  /// other loops' clients.
  virtual void OuterBroadcast(int32_t messageId, std::string_view text) = 0;
  /// DeliverRelayedMessage from the other hubs for a client this endpoint has not registered:
  /// true when another loop of the group holds it (it is handed to that loop).
  virtual bool OuterMessage(const std::string& toClient, int32_t messageId,
                            std::string_view text) = 0;

 protected:
  ~LoopLink() = default;
};

}  // namespace tolvern::detail
