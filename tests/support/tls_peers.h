// TLS endpoints for tests, on the test's thread: a server endpoint with TLS on a free port that
// records what reaches its host (and answers calls with "re:" and the first value), and a client
// endpoint with TLS that records how its connection went.
//
//   TlsServer site(ServerTls(TestCertificates(), true));
//   TlsClient alice(ClientTls(TestCertificates(), true));
//   ASSERT_TRUE(alice.ConnectTo(site.port));   // pumps until SocketConnect
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tolvern/tolvern.h"

namespace tolvern::test {

struct TlsServer {
  /// Listens on 127.0.0.1 at a free port with `settings`; RaiseMessages runs on a 1 ms timer.
  explicit TlsServer(const TlsSettings& settings,
                     std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10));
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  /// The host's own check in SocketAccept: a connection it refuses is closed there.
  std::function<bool(const PeerIdentity&)> authorise;

  std::shared_ptr<CServerSocket> server = CServerSocket::Create();
  int port = 0;
  std::vector<std::string> accepted;                ///< RemoteClientID of each SocketAccept
  std::vector<PeerIdentity> identities;             ///< GetPeerIdentity() in each SocketAccept
  std::vector<std::shared_ptr<CMessage>> messages;  ///< each SocketMSGReceive
  int calls = 0;                                    ///< SocketRPCReceive events
  std::vector<int16_t> closes;                      ///< each SocketClientClose's code
  std::vector<std::string> closeTexts;
  Timer raising;
};

struct TlsClient {
  /// A client endpoint with `settings` (not `enabled`: plain TCP).
  explicit TlsClient(const TlsSettings& settings);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  /// Connects to 127.0.0.1:`port` (`address` given instead when not empty) and pumps until
  /// SocketConnect; true when it connected.
  bool ConnectTo(int port, const std::string& address = "127.0.0.1");
  /// Pumps until the connection has ended (a failed connect, or a close after it); the code of
  /// that end, or -1 when it did not end within `timeout`.
  int16_t WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// The error text of that end.
  const std::string& EndText() const { return connectCode != 0 ? connectText : closeText; }

  std::shared_ptr<CClientSocket> socket = CClientSocket::Create();
  int16_t connectCode = -1;
  std::string connectText;
  int16_t closeCode = -1;
  std::string closeText;
  std::vector<std::shared_ptr<CMessage>> received;
};

}  // namespace tolvern::test
