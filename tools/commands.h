// The commands of `tolvern` and what they share: waiting on the loop with a deadline, a client
// endpoint connected within a limit, reading input, and the errors of the library that mean
// bad input.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "events.h"
#include "tolvern/client_socket.h"
#include "tolvern/error.h"
#include "tolvern/tls.h"
#include "tool.h"

namespace tolvern::tool {

using Clock = std::chrono::steady_clock;

/// How a wait on the loop ended.
enum class Waited { kDone, kTimedOut, kInterrupted };

/// Runs this thread's loop until `done()` holds, `deadline` passes (none: no limit) or an
/// interrupt comes (once os::CatchInterrupts was called).
Waited RunUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline);

/// A client endpoint connected to `endpoint` within `limit` (over TLS with `line`'s --tls),
/// nullptr when interrupted first. Raises Failure when it cannot connect (a TLS handshake
/// that fails among it), InputError for TLS options or files that cannot be used. With
/// --insecure it warns that the server is not verified.
std::shared_ptr<CClientSocket> Connected(const Endpoint& endpoint, std::chrono::milliseconds limit,
                                         const CommandLine& line, Events& events);

/// The server's TLS settings from serve's options (nullptr: plain TCP), and a connecting
/// command's from --tls and its companions. Raise InputError for options that do not go
/// together (tls.cpp).
std::optional<TlsSettings> ServeTls(const CommandLine& line);
std::optional<TlsSettings> ConnectTls(const CommandLine& line);

/// A duration as the tool says it: seconds, with a fraction only where it has one ("1.5").
std::string SecondsText(std::chrono::milliseconds duration);

/// Errors the library raises for what the user asked to send: bad input, exit code 2.
bool IsInputError(const Error& e);

/// The content of the file `path`, or of stdin for "-". Raises InputError.
std::string ReadInput(const std::string& path);

/// Raises InputError when `text` cannot travel as a message text (it holds "!>").
void CheckMessageText(const std::string& text, const std::string& what);

// The commands: each returns the exit code or raises InputError / Failure.
int Serve(const CommandLine& line, Events& events);      ///< tolvern serve (serve.cpp)
int Send(const CommandLine& line, Events& events);       ///< tolvern send (send.cpp)
int SendTable(const CommandLine& line, Events& events);  ///< tolvern send-table (send.cpp)
int Call(const CommandLine& line, Events& events);       ///< tolvern call (call.cpp)
int Watch(const CommandLine& line, Events& events);      ///< tolvern watch (watch.cpp)

}  // namespace tolvern::tool
