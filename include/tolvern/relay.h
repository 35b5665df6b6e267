/// @file
/// The relay of a server endpoint: how an endpoint (a hub) is joined to other hubs, so that its
/// broadcasts reach their clients and its targeted sends reach clients it does not hold. The
/// endpoint knows only this interface; tolvern::cluster implements it over Redis, and a host may
/// implement it over anything else.
///
/// @code
/// class MyRelay : public tolvern::ServerRelay { ... };
/// auto relay = std::make_shared<MyRelay>();
/// server->SetRelay(relay);                     // the endpoint keeps a weak reference
/// // what comes from the other hubs:
/// server->DeliverRelayedBroadcast(1001, "hi"); // to every client of this endpoint
/// server->DeliverRelayedMessage("10.0.0.7:1043", 1001, "hi");  // to that one
/// @endcode
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvern {

/// What a server endpoint hands to the hubs it is joined to. Every call is made on the
/// endpoint's thread, from inside the endpoint's own work (an accept, a close, RaiseMessages,
/// SendMessage), never in the middle of a walk over its connections: an implementation may
/// release connections, change the registry or set another relay from any call (a connection
/// closed at a bound is told from the loop, with SocketClientClose). It must not wait there
/// (local traffic never waits for the other hubs) and should not throw: what it throws leaves
/// that work as any failure there does (out of SendMessage, RaiseMessages or SetRelay, a
/// tolvern::Error with their suffixes; in an accept or a close the loop delivers, a
/// tolvern::Error is kept by the socket component). The endpoint hands it only messages under
/// host IDs (1001 and up): call requests and replies and the other reserved IDs stay on the hub
/// that received them.
class ServerRelay {
 public:
  virtual ~ServerRelay() = default;

  /// A broadcast for the clients of the other hubs: a client's broadcast that the endpoint has
  /// just relayed to its own clients (`fromClient` its client ID), or the host's SendMessage /
  /// SendMessageObject with a blank target (`fromClient` empty), after its local send.
  virtual void RelayBroadcast(int32_t messageId, std::string_view text,
                              const std::string& fromClient) = 0;
  /// A targeted send of the host to `toClient`, a client ID this endpoint has not registered.
  virtual void RelayTo(const std::string& toClient, int32_t messageId, std::string_view text) = 0;
  /// A connection was registered under `clientId`.
  virtual void ClientJoined(const std::string& clientId) = 0;
  /// A connection that ClientJoined announced has closed or gone (once per ClientJoined). IDs
  /// are address and port, so an ID may join again (a new connection from the same port) before
  /// an older connection of that ID has left: an implementation counts them.
  virtual void ClientLeft(const std::string& clientId) = 0;
};

}  // namespace tolvern
