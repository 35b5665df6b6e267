// A chat that spans several hubs: each hub is a chat server, and the hubs are joined through
// Redis, so a line written on any hub reaches the clients of every hub.
//   cluster_chat REDIS_URL PORT HUB   a hub named HUB on 127.0.0.1:PORT, in the cluster "chat"
// Clients are the chat example's: `chat client PORT NAME`. For example, with Redis on 6379:
//   cluster_chat redis://127.0.0.1:6379 5001 east &   cluster_chat redis://127.0.0.1:6379 5002 west
//   & chat client 5001 alice                             chat client 5002 bob
// Lines cross at most once: one written while Redis is away reaches its own hub's clients only.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "tolvern/cluster.h"
#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace std::chrono_literals;

constexpr int32_t kChat = 1001;  // host message IDs are 1001 and up

int Hub(const std::string& redisUrl, int port, const std::string& name) {
  auto server = CServerSocket::Create();
  server->SocketAccept = [&](const std::string& id, int16_t, const std::string&) {
    std::cout << id << " joined" << std::endl;
    server->SendMessage(kChat, "* " + id + " joined " + name);  // to every hub's clients
  };
  server->SocketClientClose = [&](const std::string& id, int16_t, const std::string&) {
    std::cout << id << " left" << std::endl;
    server->SendMessage(kChat, "* " + id + " left " + name);
    server->ClearStaleClientSockets();
  };
  // A client's broadcast reaches this hub's other clients and, through the relay, every other
  // hub's; the host only logs it.
  server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    std::cout << m->FromClient() << " says: " << m->Message() << std::endl;
  };
  server->Listen("127.0.0.1", port);

  // The server endpoint joined to the cluster: nothing else changes for the host.
  cluster::ClusterRelay relay(server, redisUrl, "chat", name);
  relay.StateChange = [](bool up, const std::string& reason) {
    std::cout << (up ? "cluster up" : "cluster down") << " (" << reason << ")" << std::endl;
  };
  std::cout << "hub " << name << " listening on 127.0.0.1:" << server->GetServerPort() << std::endl;

  EventLoop& loop = EventLoop::Current();
  Timer raise = loop.Every(5ms, [&] { server->RaiseMessages(); });
  loop.Run();
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4) {
    const std::string port = argv[2];
    if (!port.empty() && port.size() <= 5 &&
        port.find_first_not_of("0123456789") == std::string::npos && std::stoi(port) >= 1 &&
        std::stoi(port) <= 32767) {
      try {
        return Hub(argv[1], std::stoi(port), argv[3]);
      } catch (const Error& e) {  // a bad URL or name, or a port taken
        std::cerr << "error " << e.Number() << ": " << e.Description() << std::endl;
        return 1;
      }
    }
  }
  std::cerr << "usage: cluster_chat REDIS_URL PORT HUB (PORT from 1 to 32767)" << std::endl;
  return 2;
}
