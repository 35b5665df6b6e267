/*
 * Runs server endpoints on threads of their own and drives client endpoints from other threads, to
 * time messages, broadcasts and transport round trips over loopback. A host thread creates its
 * server, listens, hands its port back through a promise and then serves its loop until it is
 * stopped; other threads reach the server by posting functions to that loop. Measuring code
 * connects clients, pumps its own thread's loop until a condition holds, and learns from other
 * threads through a lock-guarded time or failure. Endpoints are created, used and released on one
 * thread, so teardown signals a thread, lets it release what it holds and joins it.
 */
#include "endpoint_support.h"

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace tolvern::bench {
namespace {

// The one listen error that leads to another try; any other is passed on at once.
constexpr int32_t kAddressInUse = 10048;
constexpr auto kTurn = std::chrono::milliseconds(20);
constexpr int32_t kMessageID = 1001;
constexpr int kSendsPerTurn = 1000;  // messages a sending host writes per turn of its loop

}  // namespace

// Tries random ports from 20000 to 32000 until one is free. The generator is per thread, so hosts
// starting together share no state. The 100th port found in use ends the search with that error.
int ListenOnFreePort(CServerSocket& server) {
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int tries = 1;; ++tries) {
    const int port = pick(random);
    try {
      server.Listen("127.0.0.1", port);
      return port;
    } catch (const Error& e) {
      if (e.Number() != kAddressInUse || tries >= 100) throw;
    }
  }
}

// Returns only once the server listens, so Port() is valid from then on. The thread borrows setUp
// and ready from this call, which is why Serve uses neither after it has reported the port.
ServerHost::ServerHost(const SetUp& setUp, Serving serving) {
  std::promise<int> ready;
  std::future<int> port = ready.get_future();
  thread_ = std::thread([this, &setUp, serving, &ready] { Serve(setUp, serving, ready); });
  try {
    port_ = port.get();
  } catch (...) {
    // The thread must be joined before the exception leaves: destroying a joinable std::thread
    // ends the program.
    thread_.join();
    throw;
  }
}

ServerHost::~ServerHost() {
  try {
    Stop();
  } catch (const std::exception&) {  // a failure nobody asked for any more
  }
}

// Body of the host's thread. A failure before the port is reported reaches the constructor through
// ready; a later one is kept in failure_ for Stop to rethrow, since a promise can be fulfilled
// only once.
void ServerHost::Serve(const SetUp& setUp, Serving serving, std::promise<int>& ready) {
  EventLoop& loop = EventLoop::Current();
  bool listening = false;
  try {
    server_ = CServerSocket::Create();
    setUp(*server_);
    const int port = ListenOnFreePort(*server_);
    // Set before the port is reported, so that Post works as soon as the constructor has returned.
    loop_ = &loop;
    listening = true;
    ready.set_value(port);
    switch (serving) {
      case Serving::kEveryTurn:
        while (!stopping_.load()) {
          loop.RunOne(kTurn);
          server_->RaiseMessages();
        }
        break;
      case Serving::kNotification:
        // The handler holds a plain pointer: a shared one stored inside the server would keep the
        // server alive for ever.
        server_->SocketMSGQueued = [server = server_.get()] { server->RaiseMessages(); };
        while (!stopping_.load()) loop.RunFor(std::chrono::milliseconds(200));
        break;
    }
  } catch (...) {
    if (!listening) {
      ready.set_exception(std::current_exception());
    } else {
      failure_ = std::current_exception();
    }
  }
  // From here Post throws instead of queueing work that no loop would run.
  loop_ = nullptr;
  server_.reset();  // on its own thread, as endpoints must be
  // Runs what is still queued. Posted functions find server_ empty by now and do nothing.
  loop.Poll();
}

// Callable from any thread while the host runs; fn runs later on the host's thread.
void ServerHost::Post(std::function<void(CServerSocket& server)> fn) {
  EventLoop* loop = loop_.load();
  if (!loop) throw std::runtime_error("the server host has stopped");
  loop->Post([this, fn = std::move(fn)] {
    if (server_) fn(*server_);
  });
}

void ServerHost::Stop() {
  if (!thread_.joinable()) return;
  // The flag goes first: a loop woken by Stop checks it next and must find it set.
  stopping_ = true;
  if (EventLoop* loop = loop_.load()) loop->Stop();
  thread_.join();
  // Read after the join, so failure_ needs no lock. The exchange clears it, so a failure is
  // reported once.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

namespace {

/// Broadcasts still to send, a batch per turn of the sending host's loop.
struct Batches {
  int32_t id = 0;
  std::string text;
  int64_t left = 0;
  int perTurn = 100;
  std::function<std::string()> make;  // each text, when given
};

// Posts itself again for the rest instead of looping, so the host's loop can handle other events
// between batches. With 250 left and 100 per turn it sends 100, 100 and 50. perTurn must be
// positive, or the posting never ends.
void SendBatches(ServerHost& host, std::shared_ptr<Batches> batches) {
  host.Post([&host, batches](CServerSocket& server) {
    for (int i = 0; i < batches->perTurn && batches->left > 0; ++i, --batches->left)
      server.SendMessage(batches->id, batches->make ? batches->make() : batches->text);
    if (batches->left > 0) SendBatches(host, batches);
  });
}

}  // namespace

void SendBroadcasts(ServerHost& host, int32_t id, std::string text, int64_t count, int perTurn,
                    std::function<std::string()> make) {
  SendBatches(host, std::make_shared<Batches>(
                        Batches{id, std::move(text), count, perTurn, std::move(make)}));
}

// Deals the ports out to reader threads in turn, so five ports and two readers give three and two
// clients. The clock runs from just before send() to the latest time at which a reader had all its
// deliveries. readerCount must be at least 1.
double MeasureBroadcast(const std::vector<int>& ports, int64_t count,
                        const std::function<bool()>& ready, const std::function<void()>& send,
                        const TlsSettings* tls, std::size_t readerCount,
                        const OnBroadcast& onMessage) {
  const std::size_t kReaders = readerCount;
  struct Reader {
    std::vector<int> ports;
    Arrival connected;
    Arrival done;
    std::atomic<bool> stop{false};
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (std::size_t r = 0; r < kReaders; ++r) readers.push_back(std::make_unique<Reader>());
  for (std::size_t c = 0; c < ports.size(); ++c) readers[c % kReaders]->ports.push_back(ports[c]);
  std::vector<std::thread> threads;
  for (auto& reader : readers) {
    Reader* const self = reader.get();
    const std::size_t index = threads.size();
    threads.emplace_back([self, count, tls, index, &onMessage] {
      try {
        // Groups the clients by port, in ascending order, and this sets the index e that onMessage
        // receives: ports 300, 200, 300 on one reader make endpoint 0 the client of port 200.
        std::map<int, int> perPort;
        for (const int port : self->ports) ++perPort[port];
        std::vector<std::shared_ptr<CClientSocket>> endpoints;
        for (const auto& [port, clients] : perPort)
          for (const auto& endpoint : ConnectClients(port, clients, tls))
            endpoints.push_back(endpoint);
        int64_t delivered = 0;
        for (std::size_t e = 0; e < endpoints.size(); ++e) {
          if (onMessage)
            endpoints[e]->SocketMSGReceive = [d = &delivered, &onMessage, index,
                                              e](const std::shared_ptr<CMessage>& m) {
              ++*d;
              onMessage(index, e, *m);
            };
          else
            endpoints[e]->SocketMSGReceive = [d = &delivered](const std::shared_ptr<CMessage>&) {
              ++*d;
            };
        }
        self->connected.Set(Clock::now());
        // Every client gets every broadcast: 2,000 broadcasts to 250 clients of this reader are
        // 500,000 deliveries.
        const int64_t expected = count * static_cast<int64_t>(self->ports.size());
        PumpUntil([&] { return delivered >= expected || self->stop.load(); });
        self->done.Set(Clock::now());
      } catch (...) {
        // Both are failed because the caller may be waiting on either one.
        self->connected.Fail(std::current_exception());
        self->done.Fail(std::current_exception());
      }
    });
  }
  // Raising stop releases readers still short of deliveries; without it, a failed run would hang
  // in join.
  auto joinAll = [&] {
    for (auto& reader : readers) reader->stop = true;
    for (auto& thread : threads) thread.join();
  };
  double result = 0;
  try {
    for (auto& reader : readers) reader->connected.Wait();
    // Runs on the calling thread after all clients have connected, so ready can also watch the
    // server's side.
    PumpUntil(ready);
    const auto start = Clock::now();
    send();
    Clock::time_point end = start;
    for (auto& reader : readers) end = std::max(end, reader->done.Wait());
    result = PerSecond(static_cast<double>(count) * static_cast<double>(ports.size()),
                       std::chrono::duration<double>(end - start).count());
  } catch (...) {
    joinAll();
    throw;
  }
  joinAll();
  return result;
}

std::vector<std::shared_ptr<CClientSocket>> ConnectClients(int port, int count,
                                                           const TlsSettings* tls) {
  std::vector<std::shared_ptr<CClientSocket>> clients;
  int connected = 0;
  int16_t failed = 0;
  std::string why;
  for (int i = 0; i < count; ++i) {
    auto client = CClientSocket::Create();
    if (tls) client->SetTls(*tls);
    client->SocketConnect = [&connected, &failed, &why](int16_t code, const std::string& text) {
      if (code != 0) {
        failed = code;
        why = text;
      }
      // Failures count too, so the wait below ends even when a connect is refused. The last
      // failure is the one reported.
      ++connected;
    };
    client->Connect("127.0.0.1", port);
    clients.push_back(std::move(client));
  }
  PumpUntil([&] { return connected == count; });
  // The handlers refer to locals of this function and must be gone before it returns.
  for (const auto& client : clients) client->SocketConnect = nullptr;
  if (failed != 0)
    throw std::runtime_error("connect failed: " + std::to_string(failed) + " " + why);
  return clients;
}

// Times count messages from the first send to the arrival of the last at the host. Sends go in
// bursts, 2,500 messages as 1,000, 1,000 and 500, with a wait for SocketSend after each. count
// must be at least 1, since the arrival is set by the message that reaches it.
double MessagesToServer(std::size_t size, int64_t count, const TlsPair* tls) {
  struct Counter {
    int64_t expected = 0;
    int64_t received = 0;
    Arrival last;
  } counter;
  counter.expected = count;
  ServerHost host([&counter, tls](CServerSocket& server) {
    if (tls) server.SetTls(tls->server);
    server.SocketMSGReceive = [c = &counter](const std::shared_ptr<CMessage>&) {
      if (++c->received == c->expected) c->last.Set(Clock::now());
    };
  });
  const auto clients = ConnectClients(host.Port(), 1, tls ? &tls->client : nullptr);
  CClientSocket& client = *clients.front();
  bool sent = false;
  client.SocketSend = [&sent](int16_t, const std::string&) { sent = true; };
  const std::string text(size, 'm');

  const auto start = Clock::now();
  for (int64_t written = 0; written < count;) {
    sent = false;
    for (int i = 0; i < kSendsPerTurn && written < count; ++i, ++written)
      client.SendMessage(kMessageID, text);
    PumpUntil([&] { return sent; });
  }
  const auto end = counter.last.Wait();
  host.Stop();
  return PerSecond(static_cast<double>(count), std::chrono::duration<double>(end - start).count());
}

double BroadcastDeliveries(int clients, int64_t count, const TlsPair* tls) {
  std::atomic<int> accepted{0};
  ServerHost host([&accepted, tls](CServerSocket& server) {
    if (tls) server.SetTls(tls->server);
    server.SocketAccept = [a = &accepted](const std::string&, int16_t, const std::string&) {
      ++*a;
    };
  });
  const double result = MeasureBroadcast(
      std::vector<int>(static_cast<std::size_t>(clients), host.Port()), count,
      [&] { return accepted.load() == clients; },  // the server knows them all
      [&] { SendBroadcasts(host, kMessageID, std::string(64, 'b'), count); },
      tls ? &tls->client : nullptr);
  host.Stop();
  return result;
}

// The caller owns both the listener and the connection slot, which the handlers refer to, so the
// slot must outlive them. A further accept replaces the connection held there.
std::unique_ptr<transport::SocketX> ListenForOne(std::unique_ptr<transport::SocketX>& connection,
                                                 std::function<void()> onReceive) {
  auto listener = transport::NewAsioSocket();
  listener->Accept = [&connection, onReceive = std::move(onReceive)](int32_t handle, int16_t) {
    connection = transport::NewAsioSocket();
    connection->NoDelay(true);
    connection->AttachHandle(handle);
    connection->Receive = [&connection, onReceive](int16_t) {
      // Read comes before onReceive, which takes the bytes from ReceivedText.
      connection->Read();
      onReceive();
    };
  };
  listener->LocalAddress("127.0.0.1");
  listener->Listen();
  return listener;
}

namespace {

// Echo thread and client socket in one object. The constructor waits for the echo's port and then
// for the connect.
class SocketXEcho final : public RoundTripPeer {
 public:
  explicit SocketXEcho(std::size_t bytes) : message_(bytes, 'x') {
    std::promise<int16_t> port;
    std::future<int16_t> listening = port.get_future();
    echo_ = std::thread([this, &port] {
      try {
        std::unique_ptr<transport::SocketX> connection;
        const auto listener =
            ListenForOne(connection, [&] { connection->Write(connection->ReceivedText()); });
        EventLoop& loop = EventLoop::Current();
        loop_ = &loop;
        port.set_value(listener->ActualLocalPort());
        while (!stopping_.load()) loop.RunOne(kTurn);
      } catch (...) {
        // Once the port is set, set_exception throws; uncaught on this thread, that would end the
        // program.
        try {
          port.set_exception(std::current_exception());
        } catch (const std::future_error&) {  // already listening: the echo just ends
        }
      }
    });
    try {
      socket_ = transport::NewAsioSocket();
      socket_->NoDelay(true);
      bool connected = false;
      socket_->Connect = [&connected](int16_t code) {
        if (code != 0) throw std::runtime_error("SocketX connect failed");
        connected = true;
      };
      socket_->Receive = [this](int16_t) {
        socket_->Read();
        received_ += socket_->ReceivedText().size();
      };
      socket_->ConnectTo("127.0.0.1", listening.get());
      PumpUntil([&] { return connected; });
    } catch (...) {
      // No destructor runs for an object whose constructor throws, so the echo thread is stopped
      // here.
      Stop();
      throw;
    }
  }
  ~SocketXEcho() override { Stop(); }
  // Counts bytes, not receives, because TCP may return one message in several pieces.
  void RoundTrip() override {
    received_ = 0;
    socket_->Write(message_);
    PumpUntil([this] { return received_ >= message_.size(); });
  }

 private:
  void Stop() {
    socket_.reset();
    stopping_ = true;
    if (EventLoop* loop = loop_.load()) loop->Stop();
    if (echo_.joinable()) echo_.join();
  }

  std::string message_;
  std::unique_ptr<transport::SocketX> socket_;
  std::size_t received_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<EventLoop*> loop_{nullptr};
  std::thread echo_;
};

}  // namespace

std::unique_ptr<RoundTripPeer> SocketXPingPong(std::size_t bytes) {
  return std::make_unique<SocketXEcho>(bytes);
}

// Notifying under the lock means a waiter cannot return and destroy this object while the call
// still uses it.
void Arrival::Set(Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  at_ = at;
  changed_.notify_all();
}

void Arrival::Fail(std::exception_ptr failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = std::move(failure);
  changed_.notify_all();
}

// A failure wins over a time when both are set. The result stays in place, so a second use needs
// Reset first, or Wait returns the old time at once.
Clock::time_point Arrival::Wait(std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, limit, [this] { return at_ || failure_; }))
    throw std::runtime_error("benchmark timed out waiting for the other thread");
  if (failure_) std::rethrow_exception(failure_);
  return *at_;
}

void Arrival::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  at_.reset();
  failure_ = nullptr;
}

}  // namespace tolvern::bench
