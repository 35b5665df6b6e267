// What the endpoint rows share: a server endpoint served on a thread of its own, client
// endpoints connected from the calling thread, and a time point handed from one thread to
// another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "tolvern/tolvern.h"
#include "transport/socketx.h"

namespace tolvern::bench {

/// Listens on 127.0.0.1 on a random free port below 32768 (the endpoints' ports are 16-bit
/// signed; the system hands out its own from 32768 up), trying another while one is taken.
int ListenOnFreePort(CServerSocket& server);

/// How the server's host learns that messages wait for RaiseMessages.
enum class Serving {
  kEveryTurn,     ///< the host runs its loop one event at a time (RunOne) and calls
                  ///< RaiseMessages after each
  kNotification,  ///< the host runs its loop (Run) and calls RaiseMessages from
                  ///< SocketMSGQueued
};

/// A server endpoint listening on 127.0.0.1, served on a thread of its own with its own
/// EventLoop until Stop() or destruction.
class ServerHost {
 public:
  using SetUp = std::function<void(CServerSocket& server)>;
  /// `setUp` runs on the server's thread before it listens: it sets the handlers.
  explicit ServerHost(const SetUp& setUp, Serving serving = Serving::kEveryTurn);
  ~ServerHost();
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;

  int Port() const noexcept { return port_; }
  /// Processor time the server's thread has used so far, in seconds.
  double CpuSeconds() { return ThreadCpuSeconds(thread_); }
  /// Runs `fn` on the server's thread, from its loop (callable from any thread).
  void Post(std::function<void(CServerSocket& server)> fn);
  /// Ends serving and joins the thread; rethrows what failed there.
  void Stop();

 private:
  void Serve(const SetUp& setUp, Serving serving, std::promise<int>& ready);

  std::atomic<bool> stopping_{false};
  std::atomic<EventLoop*> loop_{nullptr};
  std::shared_ptr<CServerSocket> server_;  // used on the server's thread only
  int port_ = 0;
  std::exception_ptr failure_;
  std::thread thread_;
};

/// TLS for a row's endpoints: the server's settings and its clients'.
struct TlsPair {
  TlsSettings server;
  TlsSettings client;
};

/// `count` client endpoints of this thread, each connected to 127.0.0.1:`port` (with `tls`
/// when given).
std::vector<std::shared_ptr<CClientSocket>> ConnectClients(int port, int count,
                                                           const TlsSettings* tls = nullptr);

/// Sends `count` broadcasts of `text` (or of what `make` returns for each) under `id` from
/// `host`'s host (SendMessage with no target), a batch of `perTurn` per turn of its loop.
/// Returns at once; callable from any thread.
void SendBroadcasts(ServerHost& host, int32_t id, std::string text, int64_t count,
                    int perTurn = 100, std::function<std::string()> make = {});

/// Called on a reading thread for each message a client endpoint of MeasureBroadcast raises:
/// the reader's number, the client's number among that reader's, the message.
using OnBroadcast = std::function<void(std::size_t reader, std::size_t client, const CMessage&)>;

/// Deliveries per second (messages x clients) of `count` broadcasts to client endpoints, one
/// connected to each port of `ports`, read by `readers` threads each with its own loop (two, as
/// the ZeroMQ row reads its subscribers). Once every client is connected and `ready()` holds
/// (polled on this thread's loop), the clock starts and `send()` starts the broadcasts; it stops
/// when every client has had `count` messages. The clients connect with `tls` when given;
/// `onMessage`, when given, is called for each message raised.
double MeasureBroadcast(const std::vector<int>& ports, int64_t count,
                        const std::function<bool()>& ready, const std::function<void()>& send,
                        const TlsSettings* tls = nullptr, std::size_t readers = 2,
                        const OnBroadcast& onMessage = {});

/// Messages per second of `size` bytes from a client endpoint to the server's host: counted when
/// RaiseMessages raises them. The sending host writes 1,000 messages per turn of its loop and
/// waits for SocketSend before the next turn. Over TLS when `tls` is given.
double MessagesToServer(std::size_t size, int64_t count, const TlsPair* tls = nullptr);

/// Deliveries per second (messages x clients) of `count` broadcasts of 64 bytes from the server's
/// host (SendMessage with no target) to `clients` client endpoints, counted at the clients. The
/// clients are shared by two threads, each with its own loop, as the ZeroMQ row reads its
/// subscribers; the server's host sends a batch per turn of its loop. Over TLS when `tls` is
/// given.
double BroadcastDeliveries(int clients, int64_t count, const TlsPair* tls = nullptr);

/// A SocketX listening on 127.0.0.1 (on a port the system picks) that adopts the first
/// connection into `connection`, with TCP_NODELAY, and calls `onReceive` on each of its Receive
/// events after Read. For the transport's own rows, on the calling thread.
std::unique_ptr<transport::SocketX> ListenForOne(std::unique_ptr<transport::SocketX>& connection,
                                                 std::function<void()> onReceive);

/// A ping-pong of `bytes` through two SocketX instances over loopback, the echo on a thread of
/// its own with its own EventLoop, this end on the calling thread: the transport's own round
/// trip, without the endpoints. Used on the thread that made it.
std::unique_ptr<RoundTripPeer> SocketXPingPong(std::size_t bytes);

/// The server process of the idle-connections row (`tolvern_bench --idle-server=N`): listens,
/// prints "port P", accepts N connections, prints "memory BEFORE NOW PEAK" (bytes), and ends
/// when its input closes. Returns the exit status.
int ServeIdleConnections(int count);

/// The server process of the connection churn rows (`tolvern_bench --churn-server`): listens,
/// prints "port P", greets every connection it accepts with a message whose text is the number
/// of connections registered (six digits), and ends when its input closes.
int ServeChurn();

/// A time point set on one thread and waited for on another.
class Arrival {
 public:
  void Set(Clock::time_point at);
  void Fail(std::exception_ptr failure);
  /// The time point set; throws what Fail passed, or after `limit` without either.
  Clock::time_point Wait(std::chrono::seconds limit = std::chrono::seconds(120));
  void Reset();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> at_;
  std::exception_ptr failure_;
};

}  // namespace tolvern::bench
