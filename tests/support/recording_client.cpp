/*
 * Turns the endpoint's callbacks into plain fields and counters that a test can read after pumping
 * the loop. The callbacks capture `this`, so the destructor has to detach them.
 */
#include "support/recording_client.h"

#include <string>

#include "support/pump.h"

namespace tolvern::test {

RecordingClient::RecordingClient() {
  socket->SocketConnect = [this](int16_t code, const std::string&) {
    connectCode = code;
    ++connects;
  };
  socket->SocketClose = [this](int16_t code, const std::string&) {
    closeCode = code;
    ++closes;
  };
  socket->SocketMSGReceive = [this](const std::shared_ptr<CMessage>& m) { received.push_back(m); };
}

RecordingClient::~RecordingClient() {
  // The endpoint may outlive this object (a test keeps a reference): it must not call back.
  socket->SocketConnect = nullptr;
  socket->SocketClose = nullptr;
  socket->SocketMSGReceive = nullptr;
}

bool RecordingClient::ConnectTo(int port) {
  // Compared with the count taken before Connect, so an earlier connection's callback cannot pass
  // for this one.
  const int before = connects;
  socket->Connect("127.0.0.1", port);
  // connectCode is read only after a new callback has set it; a timeout gives false whatever it
  // holds.
  return PumpUntil([&] { return connects > before; }) && connectCode == 0;
}

std::vector<std::string> RecordingClient::Texts(int32_t id) const {
  std::vector<std::string> texts;
  for (const auto& m : received)
    if (m->MessageID() == id) texts.push_back(m->Message());
  return texts;
}

}  // namespace tolvern::test
