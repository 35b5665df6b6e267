// `tolvern call`: one remote procedure call, its values checked before connecting, waited for
// within the time limit, its returned text and data set printed.
#include <limits>
#include <optional>
#include <string>

#include "commands.h"
#include "tolvern/event_loop.h"
#include "tolvern/rpc.h"

namespace tolvern::tool {
namespace {

/// Thrown by the Close handler to end a call whose connection has gone.
struct ConnectionLost {
  int16_t code;
  std::string text;
};

/// Thrown by the timer that ends a call whose time limit has a fraction of a second (the
/// library counts whole seconds).
struct TimeUp {};

/// Refuses, before connecting, values that would not read back at the server.
void CheckValues(int32_t rpcId, const ValueList& values) {
  CRPC probe;
  probe.SetRPCID(rpcId);
  std::string stream;
  try {
    probe.SetParamValues(values);
    stream = probe.CreateRPCStream();
  } catch (const Error& e) {
    throw InputError("the values cannot travel in a call: " + e.Description());
  }
  if (stream.find("!>") != std::string::npos)
    throw InputError("the values cannot travel in a call: a value holds the frame end \"!>\"");
}

}  // namespace

int Call(const CommandLine& line, Events& events) {
  const Endpoint endpoint = ParseEndpoint(line.args[0]);
  const auto rpcId =
      static_cast<int32_t>(ParseInteger(line.args[1], std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max(), "the call number"));
  ValueList values(line.args.begin() + 2, line.args.end());
  CheckValues(rpcId, values);

  const std::shared_ptr<CClientSocket> client =
      Connected(endpoint, line.connectTimeout, line, events);
  client->SocketClose = [](int16_t code, const std::string& text) {
    throw ConnectionLost{code, text};
  };
  // The library's limit is whole seconds: a limit with a fraction is the next whole second
  // there, and a timer of the tool ends the wait at the fraction.
  const auto seconds = static_cast<int32_t>((line.timeout.count() + 999) / 1000);
  std::optional<Timer> fraction;
  if (line.timeout.count() % 1000 != 0)
    fraction = EventLoop::Current().Every(line.timeout, [] { throw TimeUp{}; });
  std::shared_ptr<CDataSet> returned;
  std::string text;
  const std::string what = "call " + line.args[1] + " to " + endpoint.Text();
  const std::string noReply = what + ": no reply within " + SecondsText(line.timeout) + " s";
  try {
    text = values.empty() ? client->RPC(rpcId, seconds, returned)
                          : client->RPC(rpcId, seconds, returned, values);
  } catch (const ConnectionLost& lost) {
    client->SocketClose = nullptr;
    throw Failure(exitcode::kFailure, what + ": the connection closed before the reply" +
                                          (lost.code != 0 ? " (error " + std::to_string(lost.code) +
                                                                ": " + lost.text + ")"
                                                          : ""));
  } catch (const TimeUp&) {
    client->SocketClose = nullptr;
    throw Failure(exitcode::kTimedOut, noReply);
  } catch (const Error& e) {
    client->SocketClose = nullptr;
    if (e.Number() == errc::kRPCTimeout) throw Failure(exitcode::kTimedOut, noReply, e);
    if (IsInputError(e)) throw Failure(exitcode::kBadInput, what + " was not sent", e);
    throw Failure(exitcode::kFailure, what + " failed", e);
  }
  fraction.reset();
  client->SocketClose = nullptr;
  client->CloseSocket();
  events.Reply(rpcId, text, returned);
  return exitcode::kOk;
}

}  // namespace tolvern::tool
