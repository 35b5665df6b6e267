// The state behind CServerSocket and CClient, and the one door through which the server's files
// reach it. server_socket.cpp holds the endpoint, connection.cpp the connections, clients.cpp
// the registry and its sending.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "messages/frame_buffer.h"
#include "messages/frame_text.h"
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

  std::unique_ptr<transport::SocketX> objClientSocket;
  FrameBuffer buffer;
  std::string clientId;
  const void* owner;                    // tags this connection's queued messages
  std::weak_ptr<CServerSocket> server;  // the same endpoint, told of queued messages
};

/// The endpoint's listening socket, its registry and its settings.
struct CServerSocket::Impl {
  explicit Impl(CServerSocket& endpoint) : self(endpoint) {}

  void objServerSocket_Accept(transport::SocketX* source, int32_t handle, int16_t code);
  void objServerSocket_Done(transport::SocketX* source, int32_t operation, int16_t code);
  void Register(const std::shared_ptr<CClient>& client);
  void Dispatch(const std::shared_ptr<CMessage>& message);
  /// Drops this endpoint's messages from the thread's queue and from the batches being raised.
  void DropOwnMessages() noexcept;
  /// Empties the registry, releasing its connections (which closes them), and leaves the
  /// endpoint without one. The collection object stays, so a reference a host took from
  /// GetAllClients() never dangles.
  void ReleaseRegistry() noexcept;
  /// A connection queued messages: SocketMSGQueued is raised from the loop, once per turn.
  void MessagesQueued();

  CServerSocket& self;
  std::unique_ptr<transport::SocketX> objServerSocket;
  std::shared_ptr<CClients> objClients;  // the registry while listening, else absent
  std::shared_ptr<CClients> registry;    // the one registry object, made by the first Listen
  int64_t maxBufferSize = 0;
  int64_t maxQueueSize = 0;
  uint64_t generation = 0;  // counts Listen and CloseServerSocket calls
  bool queuedRaisePosted = false;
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
