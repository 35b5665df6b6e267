// Uses the installed library end to end: a server and a client on 127.0.0.1 and one call.
// Prints "reply: 2 values" and exits 0 when it all works.
#include <tolvern/tolvern.h>

#include <chrono>
#include <iostream>
#include <random>

using namespace tolvern;

// Plays both ends of one call on a single thread: the server's handler answers with the number of
// parameters, and the client prints that answer. Because nothing runs in parallel, the timer has
// to raise the server's messages while the client waits in the event loop.
int main() {
  try {
    auto server = CServerSocket::Create();
    server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
      call->SetReturnString(std::to_string(call->ParamValues()->Count()) + " values");
      server->ReplyRPC(call);
    };
    std::mt19937 random{std::random_device{}()};
    int port = 0;
    for (int attempt = 1; port == 0; ++attempt) {
      const int candidate = std::uniform_int_distribution<int>(20000, 32000)(random);
      try {
        server->Listen("127.0.0.1", candidate);
        port = candidate;
      } catch (const Error& e) {
        // A taken port leads to another random candidate, up to 20 tries. Any other error goes to
        // the outer handler.
        if (e.Number() != 10048 || attempt == 20) throw;  // 10048: the port is taken
      }
    }
    EventLoop& loop = EventLoop::Current();
    Timer pump = loop.Every(std::chrono::milliseconds(1), [&] { server->RaiseMessages(); });

    auto client = CClientSocket::Create();
    // -1 stands for no result yet, 0 for connected.
    int connected = -1;
    client->SocketConnect = [&](int16_t code, const std::string&) { connected = code; };
    client->Connect("127.0.0.1", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (connected == -1 && std::chrono::steady_clock::now() < deadline)
      loop.RunOne(std::chrono::milliseconds(100));
    if (connected != 0) {
      std::cerr << "no connection\n";
      return 1;
    }
    std::shared_ptr<CDataSet> returned;
    // Two parameters follow `returned`, "a" and 12, hence "2 values".
    std::cout << "reply: " << client->RPC(7, 10, returned, "a", 12) << '\n';
    return 0;
  } catch (const Error& e) {
    std::cerr << "error " << e.Number() << ": " << e.Description() << '\n';
    return 1;
  }
}
