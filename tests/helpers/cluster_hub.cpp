// A hub process for the cluster's tests: a server endpoint on 127.0.0.1 joined to a cluster
// through Redis, whose host relays as the library does and answers three calls, so that a test
// can drive it from a client:
//   call 7 (TARGET, ID, TEXT)  the host's SendMessage(ID, TEXT, TARGET); returns "sent"
//   call 8 ()                  the cluster's statistics as "name=value;..."
//   call 9 (ID)                the other hubs that hold client ID, joined by ","
//
//   cluster_hub REDIS_URL CLUSTER HUB PORT [EXPIRY_MS]
// Prints "listening on 127.0.0.1:PORT", then "cluster up" / "cluster down" as the link goes.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "tolvern/cluster.h"
#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace std::chrono_literals;

namespace {

std::string StatisticsText(const cluster::ClusterRelayStatistics& s) {
  std::string out;
  auto add = [&](const char* name, uint64_t value) {
    out += std::string(name) + "=" + std::to_string(value) + ";";
  };
  add("up", s.up ? 1 : 0);
  add("broadcastsSent", s.broadcastsSent);
  add("messagesSent", s.messagesSent);
  add("sendsDropped", s.sendsDropped);
  add("targetsUnknown", s.targetsUnknown);
  add("targetsAmbiguous", s.targetsAmbiguous);
  add("unheard", s.unheard);
  add("broadcastsIn", s.broadcastsIn);
  add("deliveries", s.deliveries);
  add("messagesIn", s.messagesIn);
  add("undeliverable", s.undeliverable);
  add("refused", s.refused);
  add("missed", s.missed);
  add("linkLost", s.linkLost);
  add("clients", s.clients);
  return out;
}

std::string Param(const CRPC& call, int32_t position) {
  const auto params = call.ParamValues();
  return params && params->Count() >= position ? params->Item(position) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: cluster_hub REDIS_URL CLUSTER HUB PORT [EXPIRY_MS]" << std::endl;
    return 2;
  }
  try {
    cluster::HubOptions options;
    options.expiry = std::chrono::milliseconds(argc > 5 ? std::atoi(argv[5]) : 3000);
    options.link.backoffMin = 20ms;
    options.link.backoffMax = 300ms;
    auto server = CServerSocket::Create();
    cluster::ClusterRelay relay(server, argv[1], argv[2], argv[3], options);
    relay.StateChange = [](bool up, const std::string& reason) {
      std::cout << (up ? "cluster up" : "cluster down") << " (" << reason << ")" << std::endl;
    };
    bool failed = false;
    server->SocketConnect = [&](int16_t code, const std::string& text) {
      if (code == 0) {
        std::cout << "listening on 127.0.0.1:" << argv[4] << std::endl;
        return;
      }
      std::cout << "cannot listen: " << text << std::endl;
      failed = true;
      EventLoop::Current().Stop();
    };
    server->SocketClientClose = [&](const std::string&, int16_t, const std::string&) {
      server->ClearStaleClientSockets();
    };
    server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
      std::string answer;
      if (call->RPCID() == 7) {
        server->SendMessage(std::atoi(Param(*call, 2).c_str()), Param(*call, 3), Param(*call, 1));
        answer = "sent";
      } else if (call->RPCID() == 8) {
        answer = StatisticsText(relay.GetStatistics());
      } else if (call->RPCID() == 9) {
        for (const std::string& hub : relay.GetHub().HubsOf(Param(*call, 1)))
          answer += (answer.empty() ? "" : ",") + hub;
      }
      call->SetReturnString(answer);
      server->ReplyRPC(call);
    };
    server->SocketMSGQueued = [&] { server->RaiseMessages(); };
    server->Listen("127.0.0.1", std::atoi(argv[4]));
    EventLoop::Current().Run();
    if (failed) return 1;
  } catch (const Error& e) {
    std::cout << "error " << e.Number() << ": " << e.Description() << std::endl;
    return 1;
  }
  return 0;
}
