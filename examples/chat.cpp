// A chat relay in one file.
//   chat server PORT        relays every line a client sends to all the other clients
//   chat client PORT NAME   sends each line typed (stdin) and prints what the others write
// Ports are 1 to 32767. The client ends at the end of its input, the server when killed.
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace std::chrono_literals;

constexpr int32_t kChat = 1001;  // host message IDs are 1001 and up

int Server(int port) {
  auto server = CServerSocket::Create();
  server->SocketAccept = [&](const std::string& id, int16_t, const std::string&) {
    std::cout << id << " joined" << std::endl;
    server->SendMessage(kChat, "* " + id + " joined");  // no target: to every client
  };
  // A client's connection closed (it left, or the network dropped it).
  server->SocketClientClose = [&](const std::string& id, int16_t, const std::string&) {
    std::cout << id << " left" << std::endl;
    server->SendMessage(kChat, "* " + id + " left");
    server->ClearStaleClientSockets();  // it stays registered, not connected, until swept
  };
  // Broadcasts are relayed to the other clients by RaiseMessages itself; the host only logs.
  server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    std::cout << m->FromClient() << " says: " << m->Message() << std::endl;
  };
  server->Listen("127.0.0.1", port);
  std::cout << "listening on 127.0.0.1:" << server->GetServerPort() << std::endl;

  EventLoop& loop = EventLoop::Current();
  Timer raise = loop.Every(5ms, [&] { server->RaiseMessages(); });
  loop.Run();
  return 0;
}

int Client(int port, const std::string& name) {
  EventLoop& loop = EventLoop::Current();
  auto client = CClientSocket::Create();
  int16_t connectCode = -1;
  client->SocketConnect = [&](int16_t code, const std::string& error) {
    connectCode = code;
    if (code != 0) std::cerr << "cannot connect: " << error << std::endl;
  };
  client->SocketMSGReceive = [](const std::shared_ptr<CMessage>& m) {
    std::cout << m->Message() << std::endl;
  };
  client->SocketClose = [&](int16_t, const std::string&) {
    std::cout << "the server closed the connection" << std::endl;
    loop.Stop();
  };
  client->Connect("127.0.0.1", port);
  while (connectCode == -1) loop.RunOne(100ms);  // the outcome comes as SocketConnect
  if (connectCode != 0) return 1;
  std::cout << "connected as " << client->GetClientID() << std::endl;

  // The library runs on this thread only; the thread reading the keyboard hands each line over
  // with Post, which any thread may call. `gate` keeps it from posting once the loop is done.
  struct Gate {
    std::mutex mutex;
    bool open = true;
  };
  auto gate = std::make_shared<Gate>();
  std::thread([&loop, &client, gate, name] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard<std::mutex> lock(gate->mutex);
      if (!gate->open) return;
      loop.Post([&client, text = name + ": " + line] {
        try {
          client->SendMessage(kChat, text, /*bBroadcast=*/true);
        } catch (const Error& e) {  // a line the frame cannot carry ("!>"): say so, go on
          std::cerr << "not sent: " << e.Description() << std::endl;
        }
      });
    }
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (gate->open) loop.Post([&loop] { loop.Stop(); });  // end of input
  }).detach();

  loop.Run();
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = false;
  }
  client->CloseSocket();  // what is still queued is handed to the system first
  return 0;
}

// A port as the endpoints take it: 1 to 32767; 0 for anything else.
int ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const int port = std::stoi(text);
  return port <= 32767 ? port : 0;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int port = argc > 2 ? ParsePort(argv[2]) : 0;
  try {
    if (mode == "server" && argc == 3 && port > 0) return Server(port);
    if (mode == "client" && argc == 4 && port > 0) return Client(port, argv[3]);
  } catch (const Error& e) {
    std::cerr << "error " << e.Number() << ": " << e.Description() << std::endl;
    return 1;
  }
  std::cerr << "usage: chat server PORT | chat client PORT NAME (PORT from 1 to 32767)"
            << std::endl;
  return 2;
}
