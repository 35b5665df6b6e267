// The calls of SendMessage a Windows host makes with <windows.h> in force, whose SendMessage macro
// turns each of them into SendMessageA: every endpoint's, over loopback. Included by the tests
// that include <windows.h> before and after the library's headers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/pump.h"
#include "support/recording_client.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"

namespace tolvern::test {

inline void SendMessageOnEveryEndpoint() {
#if !defined(SendMessage)
  FAIL() << "<windows.h> should define SendMessage here";
#endif
  ServerWithPeers site;
  RecordingClient a, b;
  ASSERT_TRUE(a.ConnectTo(site.port));
  ASSERT_TRUE(b.ConnectTo(site.port));
  ASSERT_TRUE(PumpUntil([&] { return site.server->GetAllClients().Count() == 2; }));

  a.socket->SendMessage(1001, "from a to all", true);  // the client's, relayed to b
  ASSERT_TRUE(site.RaiseUntil(1));
  EXPECT_EQ(site.messages[0]->Message(), "from a to all");
  site.server->SendMessage(1002, "to everyone");  // the server's, to every client
  site.server->SendMessage(1003, "to b", b.socket->GetClientID());
  // The connection's own, raw frame text.
  site.server->GetAllClients().Item(a.socket->GetClientID())->SendMessage("<!010040to a!>");
  ASSERT_TRUE(PumpUntil([&] { return a.received.size() == 2 && b.received.size() == 3; }));
  EXPECT_EQ(a.received[0]->Message(), "to everyone");
  EXPECT_EQ(a.received[1]->Message(), "to a");
  EXPECT_EQ(b.received[0]->Message(), "from a to all");
  EXPECT_EQ(b.received[1]->Message(), "to everyone");
  EXPECT_EQ(b.received[2]->Message(), "to b");
}

}  // namespace tolvern::test
