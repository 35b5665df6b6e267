/*
 * Wraps a TLS server and a TLS client whose event handlers record what happens, so that a test can
 * pump the event loop and then inspect the fields. Handlers and TLS settings are in place before
 * listening or connecting starts. A timer raises the server's messages every millisecond, and -1
 * in the client's codes means that no such event has come yet.
 */
#include "support/tls_peers.h"

#include "support/ports.h"
#include "support/pump.h"

namespace tolvern::test {

TlsServer::TlsServer(const TlsSettings& settings, std::chrono::milliseconds handshakeTimeout) {
  server->SetTls(settings);
  server->SetHandshakeTimeout(handshakeTimeout);
  server->SocketAccept = [this](const std::string& id, int16_t, const std::string&) {
    accepted.push_back(id);
    const std::shared_ptr<CClient> client = server->GetAllClients().Item(id);
    identities.push_back(client->GetPeerIdentity());
    // A refused client still appears in accepted and identities, since both are filled before it
    // is closed.
    if (authorise && !authorise(client->GetPeerIdentity())) client->CloseSocket();
  };
  server->SocketMSGReceive = [this](const std::shared_ptr<CMessage>& m) { messages.push_back(m); };
  server->SocketRPCReceive = [this](const std::shared_ptr<CRPC>& call) {
    ++calls;
    const auto values = call->ParamValues();
    // Values are numbered from 1. A first parameter "x" is answered with "re:x", and a call
    // without parameters with "re:".
    call->SetReturnString("re:" + (values && values->Count() > 0 ? values->Item(1) : ""));
    server->ReplyRPC(call);
  };
  server->SocketClientClose = [this](const std::string&, int16_t code, const std::string& text) {
    closes.push_back(code);
    closeTexts.push_back(text);
  };
  port = StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); });
  raising = EventLoop::Current().Every(std::chrono::milliseconds(1), [this] {
    if (server) server->RaiseMessages();
  });
}

TlsServer::~TlsServer() {
  // The timer uses server, so it stops before the server is released.
  raising.Stop();
  server.reset();
  PumpPending();
}

TlsClient::TlsClient(const TlsSettings& settings) {
  socket->SetTls(settings);
  socket->SocketConnect = [this](int16_t code, const std::string& text) {
    connectCode = code;
    connectText = text;
  };
  socket->SocketClose = [this](int16_t code, const std::string& text) {
    closeCode = code;
    closeText = text;
  };
  socket->SocketMSGReceive = [this](const std::shared_ptr<CMessage>& m) { received.push_back(m); };
}

TlsClient::~TlsClient() {
  socket.reset();
  PumpPending();
}

bool TlsClient::ConnectTo(int port, const std::string& address) {
  // Clears the codes of an earlier attempt, which would otherwise end the wait at once. If the
  // wait times out, connectCode is still -1 and the result is false.
  connectCode = closeCode = -1;
  socket->Connect(address, port);
  PumpUntil([&] { return connectCode != -1; });
  return connectCode == 0;
}

int16_t TlsClient::WaitForEnd(std::chrono::milliseconds timeout) {
  const bool ended = PumpUntil(
      [&] { return (connectCode != -1 && connectCode != 0) || closeCode != -1; }, timeout);
  if (!ended) return -1;
  // A failed connect gives its own code; after a successful one (0) the close code is the answer.
  return connectCode != 0 ? connectCode : closeCode;
}

}  // namespace tolvern::test
