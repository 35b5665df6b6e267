// The fixture of the transport's tests (transport_*_test.cpp): a SocketX listening on 127.0.0.1
// and, once a client connects, the accepted server end, with helpers that record what an
// instance raises. Everything runs on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "transport/socketx.h"

namespace tolvern::test {

/// A listening instance on 127.0.0.1 and, once a client connects, the accepted server end.
/// Everything runs on the test's thread.
class TransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server.reset();
    client.reset();
    listener.reset();
    PumpPending();
  }

  /// Starts the listener; each Accept adopts the connection into `server` unless `onAccept`
  /// is set, which then decides.
  void StartListener() {
    port = StartOnFreePort([&](int p) {
      listener = transport::NewSocket();
      listener->LocalAddress("127.0.0.1");
      listener->LocalPort(static_cast<int16_t>(p));
      listener->Create();
      listener->Bind();
      listener->Listen();
    });
    listener->Accept = [this](int32_t handle, int16_t code) {
      ++accepts;
      acceptCode = code;
      if (onAccept) {
        onAccept(handle);
        return;
      }
      server = transport::NewSocket();
      server->NoDelay(true);
      server->AttachHandle(handle);
    };
  }

  /// Listener plus a client instance connected to it, both ends connected.
  void ConnectPair() {
    StartListener();
    client = transport::NewSocket();
    client->NoDelay(true);
    client->Create();
    client->ConnectTo("127.0.0.1", static_cast<int16_t>(port));
    ASSERT_TRUE(
        PumpUntil([&] { return server && client->State() == transport::state::kConnected; }));
  }

  /// A raw peer connected to the listener, and the accepted server end.
  RawSocket ConnectRawPeer(int receiveBuffer = 0) {
    if (!listener) StartListener();
    RawSocket peer = RawSocket::Connect(port, receiveBuffer);
    EXPECT_TRUE(PumpUntil([&] { return server != nullptr; }));
    return peer;
  }

  /// Everything `s` receives, appended to `into`.
  static void Collect(transport::SocketX& s, std::string& into, int* receives = nullptr) {
    s.Receive = [&s, &into, receives](int16_t code) {
      EXPECT_EQ(code, 0);
      s.Read();
      into += s.ReceivedText();
      if (receives) ++*receives;
    };
  }

  /// What `s` raises in order ("Receive", "Close"), the text it reads and its close codes; each
  /// Close finds the instance closed already.
  struct Raised {
    std::string arrived;
    std::vector<std::string> order;
    std::vector<int16_t> closes;
  };
  static void Record(transport::SocketX& s, Raised& raised) {
    s.Receive = [&s, &raised](int16_t) {
      s.Read();
      raised.arrived += s.ReceivedText();
      raised.order.push_back("Receive");
    };
    s.Close = [&s, &raised](int16_t code) {
      EXPECT_EQ(s.State(), transport::state::kClosed);  // the OS socket is given back already
      raised.closes.push_back(code);
      raised.order.push_back("Close");
    };
  }

  std::unique_ptr<transport::SocketX> listener, client, server;
  int port = 0;
  int accepts = 0;
  int16_t acceptCode = -1;
  std::function<void(int32_t)> onAccept;
};

}  // namespace tolvern::test
