// `tolvern watch`: prints what a server sends until a count, a time limit, an interrupt or the
// server's close; with --reconnect it waits for the server and connects again, backing off.
#include <algorithm>

#include "commands.h"
#include "records.h"
#include "system.h"

namespace tolvern::tool {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 100ms;
constexpr auto kLongestBackoff = 5s;

bool Wanted(const CommandLine& line, int32_t id) {
  if (line.ids.empty()) return true;
  return std::any_of(line.ids.begin(), line.ids.end(),
                     [&](const IdRange& range) { return id >= range.first && id <= range.last; });
}

}  // namespace

int Watch(const CommandLine& line, Events& events) {
  const Endpoint endpoint = ParseEndpoint(line.args[0]);
  os::CatchInterrupts();
  std::optional<Clock::time_point> deadline;
  if (line.limit) deadline = Clock::now() + *line.limit;
  long long printed = 0;
  bool counted = false;  // -C reached
  auto timeUp = [&] { return deadline && Clock::now() >= *deadline; };
  auto limitPassed = [&] {
    std::string what = "the time limit of " + SecondsText(*line.limit) + " s passed";
    if (line.count)
      what +=
          " after " + std::to_string(printed) + " of " + std::to_string(*line.count) + " messages";
    else
      what += " (" + std::to_string(printed) + " messages)";
    return Failure(exitcode::kTimedOut, what);
  };
  std::chrono::milliseconds backoff = kFirstBackoff;
  // Waits before the next attempt; false when an interrupt or the time limit came first.
  auto pause = [&](const std::string& why, bool whyShown) {
    events.Reconnecting(why, backoff, whyShown);
    std::optional<Clock::time_point> until = Clock::now() + backoff;
    if (deadline && *deadline < *until) until = deadline;
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLongestBackoff);
    return RunUntil([] { return false; }, until) == Waited::kTimedOut && !timeUp();
  };

  for (;;) {
    if (os::Interrupted()) return exitcode::kOk;
    if (timeUp()) throw limitPassed();
    std::chrono::milliseconds connectLimit = line.connectTimeout;
    if (deadline)
      connectLimit = std::min(
          connectLimit, std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
    std::shared_ptr<CClientSocket> client;
    try {
      client = Connected(endpoint, connectLimit, line, events);
    } catch (const Failure& f) {
      if (timeUp()) throw limitPassed();
      if (!line.reconnect) throw;
      const std::string why = f.LibraryError()
                                  ? std::string(f.what()) + ": " + f.LibraryError()->Description()
                                  : std::string(f.what());
      if (pause(why, false)) continue;
      if (os::Interrupted()) return exitcode::kOk;
      throw limitPassed();
    }
    if (!client) return exitcode::kOk;  // interrupted while connecting
    backoff = kFirstBackoff;

    bool closed = false;
    int16_t closeCode = 0;
    std::string closeText;
    client->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& message) {
      if (counted) return;  // the rest of the arrival that reached the count
      if (!Wanted(line, message->MessageID())) return events.Skipped(*message, "not a --id");
      const std::string reason = MalformedReason(*message);
      if (reason.empty())
        events.Message(*message, false);
      else
        events.Malformed(*message, reason, false);
      counted = line.count && ++printed >= *line.count;
      if (!line.count) ++printed;
    };
    client->SocketClose = [&](int16_t code, const std::string& text) {
      closed = true;
      closeCode = code;
      closeText = text;
    };
    events.Connected(
        client->GetServerID(), client->GetClientID(),
        line.tls ? std::optional<PeerIdentity>(client->GetServerIdentity()) : std::nullopt);
    const Waited waited = RunUntil([&] { return closed || counted; }, deadline);
    client->SocketMSGReceive = nullptr;
    client->SocketClose = nullptr;
    client->CloseSocket();
    if (counted || waited == Waited::kInterrupted) return exitcode::kOk;
    if (waited == Waited::kTimedOut) throw limitPassed();
    // The close is told once: as the error that ends watch, or as the closed line before the
    // next attempt.
    const std::string why = "the server closed the connection";
    if (!line.reconnect) {
      if (closeCode == 0) throw Failure(exitcode::kFailure, why);
      throw Failure(exitcode::kFailure, why, Error(closeCode, "SocketX", closeText));
    }
    events.ConnectionClosed(closeCode, closeText);
    if (pause(why, true)) continue;
    if (os::Interrupted()) return exitcode::kOk;
    throw limitPassed();
  }
}

}  // namespace tolvern::tool
