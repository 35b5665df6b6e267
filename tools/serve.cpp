// `tolvern serve`: a server endpoint that prints what happens on it, relays broadcasts as the
// library does, and answers calls by the user's rules (a fixed text, a command run per call,
// or the values joined), so that it can stand in for a real host. Several loops: serve_loops.cpp.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records.h"
#include "serve_host.h"
#include "system.h"
#include "tolvern/tolvern.h"

namespace tolvern::tool {
namespace {

using namespace std::chrono_literals;

constexpr auto kListenLimit = 10s;              // for the listening socket to start
constexpr auto kTickPeriod = 5ms;               // how often serve takes what arrived
constexpr long long kReservedDescriptors = 16;  // standard streams, listener, loop, commands
constexpr std::size_t kMostCommands = 4;        // --exec commands running at once
constexpr std::size_t kMostWaiting = 256;       // calls waiting for a command to run them
constexpr std::size_t kMostOutput = 1 << 20;    // bytes a command may print

std::string JoinedValues(const CRPC& call) {
  std::string joined;
  if (const auto params = call.ParamValues())
    for (const std::string& value : *params) joined += (joined.empty() ? "" : ",") + value;
  return joined;
}

/// A command's output as the returned text: without one final line break.
std::string WithoutFinalLineBreak(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace

Failure ListenFailure(const CommandLine& line, const Error& e) {
  constexpr int32_t kHostNotFound = 11001;
  if (e.Number() == errc::kInvalidCall || e.Number() == kHostNotFound)
    return Failure(exitcode::kFailure,
                   "cannot resolve " + (line.address.find_first_not_of(' ') == std::string::npos
                                            ? std::string("this computer's own name")
                                            : line.address),
                   e);
  return Failure(exitcode::kFailure,
                 "cannot listen on " + line.address + ":" + std::to_string(line.port), e);
}

void CheckRules(const CommandLine& line) {
  for (const auto& [id, text] : line.replies) {
    CRPC probe;
    probe.SetRPCID(id);
    probe.SetReturnString(text);
    std::string stream;
    try {
      stream = probe.CreateRPCStream();
    } catch (const Error& e) {
      throw InputError("--reply " + std::to_string(id) +
                       "=...: the text cannot travel: " + e.Description());
    }
    if (stream.find("!>") != std::string::npos)
      throw InputError("--reply " + std::to_string(id) +
                       "=...: the text holds the frame end \"!>\"");
  }
  if (line.allow) {
    try {
      CServerSocket::Create()->SetAllowedAddresses(*line.allow);
    } catch (const Error& e) {
      const std::string& text = e.Description();
      throw InputError("--allow: " + text.substr(0, text.find(" - Tolvern.DLL")));
    }
  }
  if (line.redis) CheckClusterOptions(line);
  (void)ServeTls(line);  // bad TLS options are bad input
  if (!line.exec.empty()) {
    if (!os::CanRunCommands()) throw InputError("--exec is not available on this system");
    if (os::FindProgram(line.exec.front()).empty())
      throw InputError("--exec: there is no program " + line.exec.front() +
                       " to run (a path, or a name found in PATH)");
  }
}

std::optional<long long> RaiseCapacity() {
  std::optional<long long> capacity = os::RaiseDescriptorLimit();
  if (capacity) *capacity = std::max(0LL, *capacity - kReservedDescriptors);
  return capacity;
}

std::string TlsText(const std::optional<TlsSettings>& tls) {
  if (!tls) return std::string();
  return tls->requireClientCertificate ? "tls, client certificates required"
         : tls->caFile.empty()         ? "tls"
                                       : "tls, client certificates verified";
}

void ServeHost::AttachHandlers() {
  server_->SocketAccept = [this](const std::string& id, int16_t code, const std::string& text) {
    OnAccept(id, code, text);
  };
  server_->SocketClientClose = [this](const std::string& id, int16_t, const std::string&) {
    OnConnectionClosed(id);
    sweepDue_ = true;
  };
  server_->SocketMSGReceive = [this](const std::shared_ptr<CMessage>& m) { OnMessage(m); };
  server_->SocketRPCReceive = [this](const std::shared_ptr<CRPC>& call) { OnCall(call); };
  // What arrives is raised at once (the tick raises too, should this ever fail to come).
  server_->SocketMSGQueued = [this] {
    try {
      server_->RaiseMessages();
    } catch (const Error& e) {
      events_.Warning("a received message could not be handled", e);
    }
  };
  if (tls_) {
    try {
      server_->SetTls(*tls_);
    } catch (const Error& e) {
      throw InputError("cannot use the TLS options: " + e.Description());
    }
  }
  if (line_.allow) server_->SetAllowedAddresses(*line_.allow);  // checked by CheckRules
  if (line_.maxConnections) server_->SetMaxConnections(*line_.maxConnections);
}

void ServeHost::Attach() {
  statsHere_ = false;
  AttachHandlers();
  ticking_ = EventLoop::Current().Every(kTickPeriod, [this] { Tick(); });
}

void ServeHost::StartExtras() {
  if (line_.redis) cluster_ = JoinCluster(server_, line_, events_);
  if (line_.forward) forwarder_ = StartForwarding(server_, events_);
}

std::optional<std::string> ServeHost::ClusterRefused() const {
  return cluster_ ? cluster_->Refused() : std::nullopt;
}

void ServeHost::PrintClusterStats() {
  if (cluster_) cluster_->PrintStats(events_);
}

void ServeHost::SweepIfDue() {
  if (!sweepDue_) return;
  sweepDue_ = false;
  server_->ClearStaleClientSockets();
}

void ServeHost::Listen() {
  server_->SocketConnect = [this](int16_t code, const std::string& text) {
    listenDone_ = true;
    listenCode_ = code;
    listenError_ = text;
  };
  server_->SocketClose = [this](int16_t code, const std::string& text) {
    stopped_ = true;
    stopError_ = text + " (error " + std::to_string(code) + ")";
  };
  AttachHandlers();

  const std::string where = line_.address + ":" + std::to_string(line_.port);
  try {
    server_->Listen(line_.address, line_.port);
  } catch (const Error& e) {
    throw ListenFailure(line_, e);
  }
  if (RunUntil([&] { return listenDone_; }, Clock::now() + kListenLimit) != Waited::kDone)
    throw Failure(exitcode::kFailure, "not listening on " + where + " after " +
                                          std::to_string(kListenLimit.count()) + " s");
  if (listenCode_ != 0)
    throw Failure(exitcode::kFailure, "cannot listen on " + where + ": " + listenError_);
}

int ServeHost::Run() {
  CheckRules(line_);
  // Each connection holds a descriptor: take all the system allows before listening.
  const std::optional<long long> capacity = RaiseCapacity();
  Listen();
  events_.Listening(server_->GetServerAddress(), server_->GetServerPort(), capacity, Tls());
  if (line_.redis) cluster_ = JoinCluster(server_, line_, events_);
  if (line_.forward) forwarder_ = StartForwarding(server_, events_);

  os::CatchInterrupts();
  if (line_.stats) nextStats_ = Clock::now() + *line_.stats;
  Timer ticking = EventLoop::Current().Every(kTickPeriod, [this] { Tick(); });
  RunUntil([&] { return stopped_ || (cluster_ && cluster_->Refused()); }, std::nullopt);
  // Refused at start-up for a fault that retrying does not mend: a bad configuration.
  const std::optional<std::string> refused = cluster_ ? cluster_->Refused() : std::nullopt;
  ticking.Stop();
  // A connection whose close was printed is not counted on exit, however soon the stop came.
  SweepIfDue();
  if (line_.stats) PrintStats();
  running_.clear();
  cluster_.reset();  // leaves the cluster cleanly
  server_->CloseServerSocket();
  if (refused) throw Failure(exitcode::kBadInput, "cannot join the cluster: " + *refused);
  if (stopped_) throw Failure(exitcode::kFailure, "stopped listening: " + stopError_);
  return exitcode::kOk;
}

void ServeHost::OnAccept(const std::string& id, int16_t code, const std::string& text) {
  OnConnectionClosed(id);  // the same ID again: the earlier connection of that peer has closed
  std::optional<PeerIdentity> identity;
  if (tls_ && server_->GetAllClients().Contains(id))
    identity = server_->GetAllClients().Item(id)->GetPeerIdentity();
  events_.Accepted(id, code, text, identity);
  open_.push_back(id);
}

void ServeHost::OnConnectionClosed(const std::string& id) {
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (*it != id) continue;
    events_.Closed(*it);
    open_.erase(it);
    return;
  }
}

void ServeHost::OnMessage(const std::shared_ptr<CMessage>& message) {
  // RaiseMessages has relayed it already when it is a broadcast the library passes on: the
  // library relays no reserved ID.
  const bool relayed = message->Broadcast() && message->MessageID() > 1000;
  const std::string reason = MalformedReason(*message);
  if (reason.empty())
    events_.Message(*message, relayed);
  else
    events_.Malformed(*message, reason, relayed);
}

void ServeHost::OnCall(const std::shared_ptr<CRPC>& call) {
  const auto rule = replies_.find(call->RPCID());
  if (rule != replies_.end()) {
    events_.CallArrived(*call, "--reply");
    return Answer(call, rule->second);
  }
  if (line_.exec.empty()) {
    events_.CallArrived(*call, "values joined");
    return Answer(call, JoinedValues(*call));
  }
  if (waiting_.size() >= kMostWaiting)
    return NotAnswered(call, std::to_string(kMostWaiting) + " calls wait for --exec already");
  events_.CallArrived(*call, "--exec");
  waiting_.push_back(call);
  StartCommands();
}

void ServeHost::Tick() {
  try {
    server_->RaiseMessages();
  } catch (const Error& e) {
    events_.Warning("a received message could not be handled", e);
  }
  SweepIfDue();
  CollectCommands();
  if (forwarder_) forwarder_->Poll();
  if (statsHere_ && line_.stats && Clock::now() >= nextStats_) {
    nextStats_ = Clock::now() + *line_.stats;
    PrintStats();
  }
}

void ServeHost::PrintStats() {
  events_.Stats(server_->GetStatistics());
  PrintClusterStats();
}

std::shared_ptr<CClient> ServeHost::OpenConnection(const std::string& id) {
  const CServerSocket::Clients& clients = server_->GetAllClients();
  if (!clients.Contains(id)) return nullptr;
  std::shared_ptr<CClient> client = clients.Item(id);
  if (!client || client->GetSocketState() != socket_state::kConnected) return nullptr;
  return client;
}

void ServeHost::Answer(const std::shared_ptr<CRPC>& call, const std::string& text) {
  // The library drops a reply to a connection that is gone without a word; say so instead of
  // claiming it was replied.
  const std::shared_ptr<CClient> client = OpenConnection(call->RPCSender());
  if (!client) return NotAnswered(call, "the caller's connection has closed");
  call->SetReturnString(text);
  try {
    server_->ReplyRPC(call);
  } catch (const Error& e) {
    return NotAnswered(call, "the reply cannot be sent: " + e.Description());
  }
  // The same connection looked at again (nothing is accepted or swept meanwhile): a reply that
  // found it failed has closed it.
  if (client->GetSocketState() != socket_state::kConnected)
    return NotAnswered(call, "the caller's connection closed as the reply was sent");
  events_.Call(*call, text, "");
}

void ServeHost::NotAnswered(const std::shared_ptr<CRPC>& call, const std::string& why) {
  events_.Call(*call, "", why);
}

void ServeHost::StartCommands() {
  while (running_.size() < kMostCommands && !waiting_.empty()) {
    std::shared_ptr<CRPC> call = waiting_.front();
    waiting_.pop_front();
    std::vector<std::string> argv = line_.exec;
    if (const auto params = call->ParamValues())
      for (const std::string& value : *params) argv.push_back(value);
    std::string error;
    auto command = os::RunningCommand::Start(
        argv,
        {{"TOLVERN_RPCID", std::to_string(call->RPCID())}, {"TOLVERN_SENDER", call->RPCSender()}},
        line_.execTimeout, kMostOutput, error);
    if (!command) {
      NotAnswered(call, error);
      continue;
    }
    running_.push_back(Job{std::move(call), std::move(command)});
  }
}

void ServeHost::CollectCommands() {
  const std::string& program = line_.exec.empty() ? std::string() : line_.exec.front();
  for (std::size_t i = 0; i < running_.size();) {
    Job& job = running_[i];
    const os::RunningCommand::State state = job.command->Poll();
    if (state == os::RunningCommand::State::kRunning) {
      ++i;
      continue;
    }
    Job done = std::move(job);
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
    switch (state) {
      case os::RunningCommand::State::kExited:
        if (done.command->ExitCode() == 0)
          Answer(done.call, WithoutFinalLineBreak(done.command->Output()));
        else
          NotAnswered(done.call,
                      program + " exited with code " + std::to_string(done.command->ExitCode()));
        break;
      case os::RunningCommand::State::kTimedOut:
        NotAnswered(done.call, program + " ran longer than --exec-timeout and was stopped");
        break;
      case os::RunningCommand::State::kTooLong:
        NotAnswered(done.call, program + " printed more than " + std::to_string(kMostOutput) +
                                   " bytes and was stopped");
        break;
      case os::RunningCommand::State::kRunning:
        break;
    }
  }
  StartCommands();
}

int Serve(const CommandLine& line, Events& events) {
  if (line.threads > 1) return ServeOnLoops(line, events);
  ServeHost host(line, events);
  return host.Run();
}

}  // namespace tolvern::tool
