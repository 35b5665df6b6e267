// The commands of `tolvern`: each one a small host of the library, driven by this thread's
// EventLoop, with a deadline on every wait.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "csv.h"
#include "output.h"
#include "tolvern/tolvern.h"
#include "tool.h"

namespace tolvern::tool {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 10s;  // for the connection to be made
constexpr auto kSendLimit = 10s;     // for a message to leave
constexpr auto kRaisePeriod = 5ms;   // how often serve takes what arrived
constexpr int32_t kConnected = 4;    // CClient::GetSocketState of an open connection
constexpr int32_t kLowestInt = std::numeric_limits<int32_t>::min();
constexpr int32_t kHighestInt = std::numeric_limits<int32_t>::max();

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int) {
  gInterrupted = 1;
}

/// From here on Ctrl-C (SIGINT) and SIGTERM end the command in order, with exit code 0.
void EndOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

/// Runs the loop until `done()` holds (true) or `limit` has passed (false).
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  EventLoop& loop = EventLoop::Current();
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    loop.RunOne(std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                         std::chrono::milliseconds(100)));
  }
  return true;
}

/// Runs the loop until interrupted or `stop()` holds.
void RunUntilInterrupted(const std::function<bool()>& stop) {
  EventLoop& loop = EventLoop::Current();
  while (!gInterrupted && !stop()) loop.RunOne(100ms);  // a signal is seen within 0.1 s
}

/// Errors the library raises for what the user asked to send: bad input, exit code 2.
bool IsInputError(const Error& e) {
  return e.Number() == errc::kInvalidCall || e.Number() == errc::kReservedMessageID ||
         e.Number() == errc::kOverflow || e.Number() == errc::kTypeMismatch;
}

/// The message ID as the library takes it: refused IDs and IDs too long for the frame's five
/// digits are bad input.
int32_t MessageIDArgument(const std::string& text) {
  const int32_t id = ParseInteger(text, kLowestInt, kHighestInt, "the message ID");
  CMessage probe;
  try {
    probe.MessageID(id);
  } catch (const Error& e) {
    throw InputError("message ID " + text + " is refused: " + e.Description());
  }
  try {
    probe.CreateStream();
  } catch (const Error&) {
    throw InputError("message ID " + text +
                     " does not fit the frame's five digits (at most 99999)");
  }
  return id;
}

std::string ReadFile(const std::string& path) {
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

/// A client endpoint connected to `endpoint`, or Failure.
std::shared_ptr<CClientSocket> Connected(const Endpoint& endpoint) {
  auto client = CClientSocket::Create();
  bool done = false;
  int16_t code = 0;
  std::string errorText;
  client->SocketConnect = [&](int16_t c, const std::string& text) {
    done = true;
    code = c;
    errorText = text;
  };
  try {
    client->Connect(endpoint.host, endpoint.port);
  } catch (const Error& e) {
    throw Failure(exitcode::kFailure, "cannot connect to " + endpoint.Text(), e);
  }
  const bool answered = RunUntil([&] { return done; }, kConnectLimit);
  client->SocketConnect = nullptr;  // it refers to this function's locals
  if (!answered)
    throw Failure(exitcode::kFailure, "no connection to " + endpoint.Text() + " within " +
                                          std::to_string(kConnectLimit.count()) + " s");
  if (code != 0)
    throw Failure(exitcode::kFailure, "cannot connect to " + endpoint.Text() + ": " + errorText +
                                          " (error " + std::to_string(code) + ")");
  return client;
}

// ---- serve ----------------------------------------------------------------------------------

int Serve(const CommandLine& line, Events& events) {
  const std::shared_ptr<CServerSocket> server = CServerSocket::Create();
  std::vector<std::string> open;  // connections announced and not yet reported closed
  bool listenDone = false;
  int16_t listenCode = 0;
  std::string listenError;
  bool stopped = false;
  std::string stopError;

  auto reportClosed = [&](const std::string& id) {
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (*it != id) continue;
      events.Closed(*it);
      open.erase(it);
      return;
    }
  };
  // Connections that are gone or no longer connected are reported, then swept.
  auto sweep = [&] {
    CServerSocket::Clients& clients = server->GetAllClients();
    std::vector<std::string> gone;
    for (const std::string& id : open)
      if (!clients.Contains(id) || clients.Item(id)->GetSocketState() != kConnected)
        gone.push_back(id);
    for (const std::string& id : gone) reportClosed(id);
    server->ClearStaleClientSockets();
  };

  server->SocketConnect = [&](int16_t code, const std::string& text) {
    listenDone = true;
    listenCode = code;
    listenError = text;
  };
  server->SocketClose = [&](int16_t code, const std::string& text) {
    stopped = true;
    stopError = text + " (error " + std::to_string(code) + ")";
  };
  server->SocketAccept = [&](const std::string& id, int16_t code, const std::string& text) {
    reportClosed(id);  // the same ID again: the earlier connection of that peer has closed
    events.Accepted(id, code, text);
    open.push_back(id);
  };
  // RaiseMessages relays a broadcast before it raises it.
  server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& message) {
    events.Message(*message, message->Broadcast());
  };
  server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    std::string reply;
    if (const auto params = call->ParamValues())
      for (const std::string& value : *params) reply += (reply.empty() ? "" : ",") + value;
    call->SetReturnString(reply);
    try {
      server->ReplyRPC(call);
      events.Call(*call, reply, "");
    } catch (const Error& e) {
      events.Call(*call, reply, e.Description());
    }
  };

  const std::string where = line.address + ":" + std::to_string(line.port);
  try {
    server->Listen(line.address, line.port);
  } catch (const Error& e) {
    throw Failure(exitcode::kFailure, "cannot listen on " + where, e);
  }
  if (!RunUntil([&] { return listenDone; }, kConnectLimit))
    throw Failure(exitcode::kFailure, "not listening on " + where + " after " +
                                          std::to_string(kConnectLimit.count()) + " s");
  if (listenCode != 0)
    throw Failure(exitcode::kFailure, "cannot listen on " + where + ": " + listenError);
  events.Listening(server->GetServerAddress(), server->GetServerPort());

  EndOnInterrupt();
  Timer raising = EventLoop::Current().Every(kRaisePeriod, [&] {
    try {
      server->RaiseMessages();
    } catch (const Error& e) {
      events.Warning("a received message could not be handled", e);
    }
    sweep();
  });
  RunUntilInterrupted([&] { return stopped; });
  raising.Stop();
  server->CloseServerSocket();
  if (stopped) throw Failure(exitcode::kFailure, "stopped listening: " + stopError);
  return exitcode::kOk;
}

// ---- send, send-table -----------------------------------------------------------------------

int Send(const CommandLine& line, Events& events, bool table) {
  const Endpoint endpoint = ParseEndpoint(line.args[0]);
  const int32_t id = MessageIDArgument(line.args[1]);
  std::shared_ptr<CDataSet> set;
  std::string text;
  if (table) {
    const std::string& path = line.args[2];
    try {
      set = DataSetFromCsv(ReadFile(path));
    } catch (const InputError& e) {
      const std::string what = e.what();
      throw InputError(what.rfind("cannot read ", 0) == 0 ? what : path + ": " + what);
    }
    text = set->CreateDataSetStream();
  } else {
    text = line.args[2];
  }

  const std::shared_ptr<CClientSocket> client = Connected(endpoint);
  bool sent = false;
  int16_t sendCode = 0;
  std::string sendError;
  bool closed = false;
  client->SocketSend = [&](int16_t code, const std::string& error) {
    sent = true;
    sendCode = code;
    sendError = error;
  };
  client->SocketClose = [&](int16_t, const std::string&) { closed = true; };
  try {
    if (table)
      client->SendMessageObject(id, set, line.broadcast);
    else
      client->SendMessage(id, text, line.broadcast);
  } catch (const Error& e) {
    if (IsInputError(e)) throw Failure(exitcode::kBadInput, "the message was not sent", e);
    throw Failure(exitcode::kFailure, "the message was not sent", e);
  }
  // The Send event says everything written has been handed to the system; closing then lets
  // the system deliver it.
  const bool left = RunUntil([&] { return sent || closed; }, kSendLimit);
  client->SocketSend = nullptr;
  client->SocketClose = nullptr;
  client->CloseSocket();
  if (!left)
    throw Failure(exitcode::kFailure,
                  "the message did not leave within " + std::to_string(kSendLimit.count()) + " s");
  if (!sent || sendCode != 0)
    throw Failure(exitcode::kFailure, "the connection failed before the message left" +
                                          (sendError.empty() ? "" : ": " + sendError));
  events.Sent(id, line.broadcast, endpoint.Text(), text.size(), table);
  return exitcode::kOk;
}

// ---- call -----------------------------------------------------------------------------------

/// Thrown by the Close handler to end a call whose connection has gone.
struct ConnectionLost {
  int16_t code;
  std::string text;
};

int Call(const CommandLine& line, Events& events) {
  const Endpoint endpoint = ParseEndpoint(line.args[0]);
  const int32_t rpcId = ParseInteger(line.args[1], kLowestInt, kHighestInt, "the call number");
  ValueList values(line.args.begin() + 2, line.args.end());
  {
    CRPC probe;  // values that would not read back at the server are refused before connecting
    probe.SetRPCID(rpcId);
    try {
      probe.SetParamValues(values);
      probe.CreateRPCStream();
    } catch (const Error& e) {
      throw InputError("the values cannot travel in a call: " + e.Description());
    }
  }

  const std::shared_ptr<CClientSocket> client = Connected(endpoint);
  client->SocketClose = [](int16_t code, const std::string& text) {
    throw ConnectionLost{code, text};
  };
  std::shared_ptr<CDataSet> returned;
  std::string text;
  const std::string what = "call " + line.args[1] + " to " + endpoint.Text();
  try {
    text = values.empty() ? client->RPC(rpcId, line.timeoutSeconds, returned)
                          : client->RPC(rpcId, line.timeoutSeconds, returned, values);
  } catch (const ConnectionLost& lost) {
    client->SocketClose = nullptr;
    throw Failure(exitcode::kFailure, what + ": the connection closed before the reply" +
                                          (lost.code != 0 ? " (" + lost.text + ")" : ""));
  } catch (const Error& e) {
    client->SocketClose = nullptr;
    if (e.Number() == errc::kRPCTimeout)
      throw Failure(exitcode::kTimedOut,
                    what + ": no reply within " + std::to_string(line.timeoutSeconds) + " s", e);
    throw Failure(exitcode::kFailure, what + " failed", e);
  }
  client->SocketClose = nullptr;
  client->CloseSocket();
  events.Reply(rpcId, text, returned);
  return exitcode::kOk;
}

// ---- watch ----------------------------------------------------------------------------------

int Watch(const CommandLine& line, Events& events) {
  const Endpoint endpoint = ParseEndpoint(line.args[0]);
  const std::shared_ptr<CClientSocket> client = Connected(endpoint);
  bool closed = false;
  client->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& message) {
    events.Message(*message, false);
  };
  client->SocketClose = [&](int16_t code, const std::string& text) {
    closed = true;
    events.ConnectionClosed(code, text);
  };
  events.Connected(client->GetServerID(), client->GetClientID());
  EndOnInterrupt();
  RunUntilInterrupted([&] { return closed; });
  client->SocketMSGReceive = nullptr;
  client->SocketClose = nullptr;
  client->CloseSocket();
  if (closed) throw Failure(exitcode::kFailure, "the server closed the connection");
  return exitcode::kOk;
}

/// The positional arguments each command takes: at least `fewest`, at most `most`.
void ExpectArguments(const CommandLine& line, std::size_t fewest, std::size_t most) {
  if (line.args.size() >= fewest && line.args.size() <= most) return;
  const std::string usage = UsageText(line.command);
  throw InputError(
      (line.args.size() < fewest ? "too few arguments for " : "too many arguments for ") +
      line.command + "; " + usage.substr(0, usage.find('\n')));
}

}  // namespace

int Main(const std::vector<std::string>& argv) {
  bool json = false;
  for (const std::string& arg : argv) {
    if (arg == "--") break;
    json = json || arg == "--json";
  }
  Events events(json, std::cout, std::cerr);
  try {
    const CommandLine line = ParseCommandLine(argv);
    if (line.version) {
      std::cout << "tolvern " << TOLVERN_VERSION << '\n';
      return exitcode::kOk;
    }
    if (line.help) {
      std::cout << UsageText(line.command);
      return exitcode::kOk;
    }
    if (line.command.empty()) throw InputError("no command given (see tolvern --help)");
    if (line.command == "serve") {
      ExpectArguments(line, 0, 0);
      return Serve(line, events);
    }
    if (line.command == "send" || line.command == "send-table") {
      ExpectArguments(line, 3, 3);
      return Send(line, events, line.command == "send-table");
    }
    if (line.command == "call") {
      ExpectArguments(line, 2, std::numeric_limits<std::size_t>::max());
      return Call(line, events);
    }
    ExpectArguments(line, 1, 1);
    return Watch(line, events);
  } catch (const InputError& e) {
    events.Fatal(exitcode::kBadInput, e.what(), std::nullopt);
    return exitcode::kBadInput;
  } catch (const Failure& f) {
    events.Fatal(f.ExitCode(), f.what(), f.LibraryError());
    return f.ExitCode();
  } catch (const Error& e) {
    events.Fatal(exitcode::kFailure, "the library failed", e);
    return exitcode::kFailure;
  } catch (const std::exception& e) {
    events.Fatal(exitcode::kFailure, e.what(), std::nullopt);
    return exitcode::kFailure;
  }
}

}  // namespace tolvern::tool
