// What the commands of `tolvern` share: the loop run until a condition holds or a deadline
// passes, a connection within a limit, input read from a file or stdin.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "system.h"
#include "tolvern/event_loop.h"

namespace tolvern::tool {

using namespace std::chrono_literals;

namespace {

constexpr auto kConnectSlack = 1s;  // beyond the endpoint's connect timeout
constexpr int16_t kConnectTimedOut = 10060;

}  // namespace

std::string SecondsText(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(duration.count()) / 1000);
  return text;
}

std::shared_ptr<CClientSocket> Connected(const Endpoint& endpoint, std::chrono::milliseconds limit,
                                         const CommandLine& line, Events& events) {
  const std::optional<TlsSettings> tls = ConnectTls(line);
  auto client = CClientSocket::Create();
  if (tls) {
    try {
      client->SetTls(*tls);
    } catch (const Error& e) {
      throw InputError("cannot use the TLS options: " + e.Description());
    }
  }
  bool done = false;
  int16_t code = 0;
  std::string errorText;
  client->SocketConnect = [&](int16_t c, const std::string& text) {
    done = true;
    code = c;
    errorText = text;
  };
  client->SetConnectTimeout(limit);  // an attempt nobody answers ends with SocketConnect(10060)
  try {
    client->Connect(endpoint.host, endpoint.port);
  } catch (const Error& e) {
    client->SocketConnect = nullptr;
    if (e.Number() == errc::kInvalidCall)
      throw Failure(exitcode::kFailure, "cannot resolve " + endpoint.host, e);
    throw Failure(exitcode::kFailure, "cannot connect to " + endpoint.Text(), e);
  }
  // The endpoint's own limit ends the attempt; this deadline only backs it up.
  const Waited waited = RunUntil([&] { return done; }, Clock::now() + limit + kConnectSlack);
  client->SocketConnect = nullptr;  // it refers to this function's locals
  if (waited == Waited::kInterrupted) return nullptr;
  if (waited == Waited::kTimedOut || code == kConnectTimedOut) {
    client->CloseSocket();
    throw Failure(exitcode::kFailure,
                  "no connection to " + endpoint.Text() + " within " + SecondsText(limit) + " s");
  }
  if (code != 0)
    throw Failure(exitcode::kFailure, "cannot connect to " + endpoint.Text() + ": " + errorText +
                                          " (error " + std::to_string(code) + ")");
  if (tls && !tls->verifyPeer)
    events.Warning("--insecure: the server " + endpoint.Text() +
                       " was not verified; TLS keeps eavesdroppers out, not an impostor",
                   std::nullopt);
  return client;
}

Waited RunUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline) {
  EventLoop& loop = EventLoop::Current();
  while (!done()) {
    if (os::Interrupted()) return Waited::kInterrupted;
    std::chrono::milliseconds wait = 100ms;  // an interrupt is seen within 0.1 s
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) return Waited::kTimedOut;
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    loop.RunOne(wait);
  }
  return Waited::kDone;
}

bool IsInputError(const Error& e) {
  return e.Number() == errc::kInvalidCall || e.Number() == errc::kReservedMessageID ||
         e.Number() == errc::kOverflow || e.Number() == errc::kTypeMismatch;
}

std::string ReadInput(const std::string& path) {
  if (path == "-") return os::ReadStandardInput();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw InputError("cannot read " + path + ": " + std::strerror(errno));
  std::string content;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (failed) throw InputError("cannot read " + path + ": " + std::strerror(error));
  return content;
}

void CheckMessageText(const std::string& text, const std::string& what) {
  if (text.find("!>") != std::string::npos)
    throw InputError(what + " holds the frame end \"!>\", which no message text may contain");
}

}  // namespace tolvern::tool
