// The state behind CServerSocket and CClient, and the one door through which the server's files
// reach it. server_socket.cpp holds the endpoint, connection.cpp the connections, clients.cpp
// the registry and its sending.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "messages/frame_buffer.h"
#include "messages/frame_text.h"
#include "messages/message_wire.h"
#include "tolvern/server_socket.h"
#include "transport/socketx.h"

namespace tolvern {

class CClients;

/// One accepted connection: its socket, its partial-frame buffer and its client ID.
struct CClient::Impl {
  /// `endpoint` owns the connection: it tags the messages the connection queues and hears of
  /// them; `maxBufferSize` bounds a partial frame, `maxQueueSize` the unsent bytes (0 or less:
  /// the defaults).
  Impl(const std::shared_ptr<CServerSocket>& endpoint, int64_t maxBufferSize, int64_t maxQueueSize);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void SetMaxBufferSize(int64_t bytes) noexcept;
  void SetMaxQueueSize(int64_t bytes);
  /// SendMessage of a piece of a frame given as up to three consecutive texts.
  void SendFramePiece(const detail::FrameSlice& piece);
  /// The Receive handler: queues every message the arrival completes.
  void objClientSocket_Receive(int16_t code);
  /// The Close handler: the peer left or the connection broke; the endpoint is told.
  void objClientSocket_Close(int16_t code);
  /// Tells the endpoint, once, that this connection is no longer connected, so its next sweep
  /// looks at it.
  void NoteClosed();
  /// The endpoint closes, listens anew or goes: the connection is closed with it and is no
  /// longer its (a host may still hold it).
  void Detach() noexcept;
  /// The endpoint while this connection is still one of its own (made since its last Listen or
  /// CloseServerSocket), else nullptr.
  std::shared_ptr<CServerSocket> Endpoint() const;

  std::unique_ptr<transport::SocketX> objClientSocket;
  FrameBuffer buffer;
  detail::SharedText clientId;          // shared with every message the connection queues
  const void* owner;                    // tags this connection's queued messages
  std::weak_ptr<CServerSocket> server;  // the same endpoint, told of queued messages and closes
  uint64_t generation;                  // the endpoint's generation when it was accepted
  bool notedClosed = false;             // NoteClosed has told the endpoint
};

/// The endpoint's listening socket, its registry and its settings.
struct CServerSocket::Impl {
  explicit Impl(CServerSocket& endpoint) : self(endpoint) {}

  void objServerSocket_Accept(transport::SocketX* source, int32_t handle, int16_t code);
  void objServerSocket_Done(transport::SocketX* source, int32_t operation, int16_t code);
  void Register(const std::shared_ptr<CClient>& client);
  void Dispatch(const std::shared_ptr<CMessage>& message);
  /// Drops the messages of this endpoint's connections that wait in the thread's queue.
  /// Messages a RaiseMessages has already taken are still raised.
  void DropOwnMessages() noexcept;
  /// Empties the registry, closing its connections (also those a host still holds), and
  /// leaves the endpoint without one. The collection object stays, so a reference a host took
  /// from GetAllClients() never dangles.
  void ReleaseRegistry() noexcept;
  /// A connection queued messages: SocketMSGQueued is raised from the loop, once per turn.
  void MessagesQueued();
  /// The sweep after an accept: removes the connections noted as closed since the last sweep
  /// (by key, at the cost of what it removes), or walks the whole registry when the host has
  /// changed the collection since (it may have added a closed connection or a null entry).
  void SweepAfterAccept(const std::shared_ptr<CClient>& accepted);
  /// The whole walk: every connection that is not connected, or null, goes. Returns how many.
  int32_t SweepAll();

  CServerSocket& self;
  std::unique_ptr<transport::SocketX> objServerSocket;
  std::shared_ptr<CClients> objClients;  // the registry while listening, else absent
  std::shared_ptr<CClients> registry;    // the one registry object, made by the first Listen
  int64_t maxBufferSize = 0;
  int64_t maxQueueSize = 0;
  uint64_t generation = 0;  // counts Listen and CloseServerSocket calls
  bool queuedRaisePosted = false;
  // Client IDs of the connections noted as closed since the last sweep, and the collection's
  // change count as the last sweep or the endpoint's own change left it.
  std::vector<detail::SharedText> closedSinceSweep;
  uint64_t sweptChanges = 0;
};

namespace detail {

/// How the server's own files reach the state of its public classes.
struct ServerAccess {
  /// A new connection of `owner` with the endpoint's bounds.
  static std::shared_ptr<CClient> NewConnection(const std::shared_ptr<CServerSocket>& owner,
                                                int64_t maxBufferSize, int64_t maxQueueSize) {
    return std::shared_ptr<CClient>(
        new CClient(std::make_unique<CClient::Impl>(owner, maxBufferSize, maxQueueSize)));
  }
  static CClient::Impl& Of(CClient& client) noexcept { return *client.impl_; }
  static CServerSocket::Impl& Of(CServerSocket& server) noexcept { return *server.impl_; }
};

}  // namespace detail
}  // namespace tolvern
