// `tolvern serve`'s host of one server endpoint (serve.cpp), shared with serving on several
// loops (serve_loops.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster_join.h"
#include "commands.h"
#include "system.h"
#include "tolvern/tolvern.h"

namespace tolvern::tool {

/// The failure of listening on the address and port of `line`.
Failure ListenFailure(const CommandLine& line, const Error& e);
/// Checks the rules before anything listens: bad ones are bad input.
void CheckRules(const CommandLine& line);
/// How many connections the descriptor limit leaves room for, once raised as far as it goes.
std::optional<long long> RaiseCapacity();
/// How the listening line describes the TLS options ("" without TLS).
std::string TlsText(const std::optional<TlsSettings>& tls);
/// `serve --threads N`: a ServeHost on each of N loops sharing the port.
int ServeOnLoops(const CommandLine& line, Events& events);

/// One server endpoint's host: its events printed, its messages raised as they arrive, its
/// calls answered. Alone (Run) it listens and runs this thread's loop; as one of several loops
/// (Attach) the loops listen and run it.
class ServeHost {
 public:
  ServeHost(const CommandLine& line, Events& events,
            std::shared_ptr<CServerSocket> server = CServerSocket::Create())
      : line_(line), events_(events), server_(std::move(server)), tls_(ServeTls(line)) {
    for (const auto& [id, text] : line.replies) replies_[id] = text;
  }
  /// The listening line's TLS text.
  std::string Tls() const { return TlsText(tls_); }
  ~ServeHost() {
    running_.clear();  // stops the commands still running
    cluster_.reset();
    server_->SocketConnect = nullptr;
    server_->SocketClientClose = nullptr;
    server_->SocketClose = nullptr;
    server_->SocketAccept = nullptr;
    server_->SocketMSGReceive = nullptr;
    server_->SocketRPCReceive = nullptr;
    server_->SocketMSGQueued = nullptr;
  }
  ServeHost(const ServeHost&) = delete;
  ServeHost& operator=(const ServeHost&) = delete;

  int Run();
  /// As one of several loops, on its thread: the endpoint's handlers (it listens through its
  /// loops) and its tick; the statistics are printed by the loops' host.
  void Attach();
  /// Sweeps what closed since the last tick, so a close printed is not counted.
  void SweepIfDue();
  /// As loop 0 of several, on its thread: joins the cluster (--redis) and forwards stdin
  /// (--forward) through this loop, as Run does alone.
  void StartExtras();
  /// Why the cluster refused this hub for good, if it did.
  std::optional<std::string> ClusterRefused() const;
  void PrintClusterStats();

 private:
  struct Job {
    std::shared_ptr<CRPC> call;
    std::unique_ptr<os::RunningCommand> command;
  };

  void AttachHandlers();
  void Listen();

  // The server endpoint's events.
  void OnAccept(const std::string& id, int16_t code, const std::string& text);
  void OnMessage(const std::shared_ptr<CMessage>& message);
  void OnCall(const std::shared_ptr<CRPC>& call);
  /// A connection announced by OnAccept has closed (SocketClientClose, or the same ID
  /// accepted again).
  void OnConnectionClosed(const std::string& id);

  /// Every few milliseconds: raises what arrived, sweeps the connections that closed, collects
  /// the commands that ended, and prints the statistics when they are due.
  void Tick();
  void PrintStats();
  void StartCommands();
  void CollectCommands();

  /// The connection under `id` while it is connected; nullptr otherwise.
  std::shared_ptr<CClient> OpenConnection(const std::string& id);
  void Answer(const std::shared_ptr<CRPC>& call, const std::string& text);
  void NotAnswered(const std::shared_ptr<CRPC>& call, const std::string& why);

  const CommandLine& line_;
  Events& events_;
  const std::shared_ptr<CServerSocket> server_;
  Timer ticking_;          // Attach's
  bool statsHere_ = true;  // alone: this host prints the statistics
  std::map<int32_t, std::string> replies_;
  std::vector<std::string> open_;  // connections announced and not yet reported closed
  std::deque<std::shared_ptr<CRPC>> waiting_;
  std::vector<Job> running_;
  std::unique_ptr<ClusterJoin> cluster_;  // --redis
  std::unique_ptr<Forwarder> forwarder_;  // --forward
  std::optional<TlsSettings> tls_;        // --tls-cert and the rest: serve over TLS
  bool sweepDue_ = false;                 // a connection closed since the last sweep
  bool listenDone_ = false;
  int16_t listenCode_ = 0;
  std::string listenError_;
  bool stopped_ = false;
  std::string stopError_;
  Clock::time_point nextStats_;
};

}  // namespace tolvern::tool
