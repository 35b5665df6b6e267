// The client commands of `tolvern` (send, send-table, call, watch) and the tool's entry point:
// each command a small host of the library, driven by this thread's EventLoop, with a deadline
// on every wait.
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cluster_join.h"
#include "csv.h"
#include "system.h"
#include "tolvern/tolvern.h"

namespace tolvern::tool {

using namespace std::chrono_literals;

namespace {

// The failure text in Sender::Send prints kSendLimit.count() followed by "s", so this constant
// must stay in whole seconds: written as 10000ms it would report "10000 s".
constexpr auto kSendLimit = 10s;    // for a message to leave
constexpr auto kConnectSlack = 1s;  // beyond the endpoint's connect timeout
constexpr int16_t kConnectTimedOut = 10060;
// Watch doubles its pause from this value up to kLongestBackoff: 100, 200, 400, 800, 1600, 3200,
// then 5000 ms for each further failure in a row.
constexpr auto kFirstBackoff = 100ms;
constexpr auto kLongestBackoff = 5s;
// These bounds go to ParseInteger, so that the cast of its result to int32_t in MessageIDArgument
// and Call cannot lose digits.
constexpr int32_t kLowestInt = std::numeric_limits<int32_t>::min();
constexpr int32_t kHighestInt = std::numeric_limits<int32_t>::max();

// %g drops trailing zeros, so 1500 ms reads "1.5" and 10000 ms reads "10". It keeps six
// significant digits, so 1234567 ms reads "1234.57".
std::string SecondsText(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(duration.count()) / 1000);
  return text;
}

/// The message ID as the library takes it: refused IDs and IDs too long for the frame's five
/// digits are bad input.
int32_t MessageIDArgument(const std::string& text) {
  const auto id =
      static_cast<int32_t>(ParseInteger(text, kLowestInt, kHighestInt, "the message ID"));
  // The library itself judges the ID, on a message that is never sent. A bad ID is thus reported
  // before a connection is made, since the send commands call this before Connected.
  CMessage probe;
  try {
    probe.MessageID(id);
  } catch (const Error& e) {
    throw InputError("message ID " + text + " is refused: " + e.Description() +
                     " (valid IDs: 1 for a call, 1001 to 99999 for messages)");
  }
  // The setter and the framing are separate tests: an ID that MessageID accepts can still have too
  // many digits for the frame, which shows when the stream is built.
  try {
    probe.CreateStream();
  } catch (const Error&) {
    throw InputError("message ID " + text +
                     " does not fit the frame's five digits (valid IDs: 1, 1001 to 99999)");
  }
  return id;
}

/// A client endpoint connected to `endpoint` within `limit`, nullptr when interrupted first,
/// or Failure.
std::shared_ptr<CClientSocket> Connected(const Endpoint& endpoint,
                                         std::chrono::milliseconds limit) {
  auto client = CClientSocket::Create();
  bool done = false;
  int16_t code = 0;
  std::string errorText;
  // The handler writes to locals by reference, so it has to be removed on every way out of this
  // function after this point: once when Connect throws, once after the wait.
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
    // Connect raising kInvalidCall is read here as a host that could not be resolved. It ends in
    // kFailure, although IsInputError counts the same number as bad input elsewhere.
    if (e.Number() == errc::kInvalidCall)
      throw Failure(exitcode::kFailure, "cannot resolve " + endpoint.host, e);
    throw Failure(exitcode::kFailure, "cannot connect to " + endpoint.Text(), e);
  }
  // The endpoint's own limit ends the attempt; this deadline only backs it up.
  const Waited waited = RunUntil([&] { return done; }, Clock::now() + limit + kConnectSlack);
  client->SocketConnect = nullptr;  // it refers to this function's locals
  // Watch tests for this null and ends with kOk. It must be told apart from a timeout, which is
  // thrown as a Failure.
  if (waited == Waited::kInterrupted) return nullptr;
  // Two clocks can end the attempt: the endpoint's own, reported through the handler as 10060, and
  // the backup deadline one second later. With a limit of 5 s the backup fires at 6 s. Both give
  // the same message.
  if (waited == Waited::kTimedOut || code == kConnectTimedOut) {
    client->CloseSocket();
    throw Failure(exitcode::kFailure,
                  "no connection to " + endpoint.Text() + " within " + SecondsText(limit) + " s");
  }
  // Every other nonzero code is an attempt that was answered with an error, such as a refusal, so
  // the library's text and number are passed on.
  if (code != 0)
    throw Failure(exitcode::kFailure, "cannot connect to " + endpoint.Text() + ": " + errorText +
                                          " (error " + std::to_string(code) + ")");
  return client;
}

// ---- send, send-table -----------------------------------------------------------------------

/// A connected client that sends messages one at a time and waits until each has left.
class Sender {
 public:
  explicit Sender(std::shared_ptr<CClientSocket> client) : client_(std::move(client)) {
    // Both handlers capture this object's address. That is why Sender can be neither copied nor
    // assigned, and why the destructor removes them.
    client_->SocketSend = [this](int16_t code, const std::string& error) {
      sent_ = true;
      sendCode_ = code;
      sendError_ = error;
    };
    client_->SocketClose = [this](int16_t, const std::string&) { closed_ = true; };
  }
  // The handlers go first, so that an event raised while closing cannot write to a Sender that is
  // being destroyed. The Error is swallowed because an exception leaving a destructor would end
  // the program.
  ~Sender() {
    client_->SocketSend = nullptr;
    client_->SocketClose = nullptr;
    // Closing hands what is still queued to the system, which delivers it.
    try {
      client_->CloseSocket();
    } catch (const Error&) {
      // Already closed: nothing is left to deliver.
    }
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  /// Sends and waits until the Send event says everything written has been handed to the
  /// system. Raises Failure.
  void Send(int32_t id, const std::function<void(CClientSocket&)>& send) {
    // Cleared before the library call, not after it: a Send event raised during the call would
    // otherwise be wiped out and the wait below would run to its limit.
    sent_ = false;
    try {
      send(*client_);
    } catch (const Error& e) {
      // What the library refuses because of the message itself becomes kBadInput; other errors at
      // this point become kFailure. Both keep the library's error for the report.
      if (IsInputError(e)) throw Failure(exitcode::kBadInput, "the message was not sent", e);
      throw Failure(exitcode::kFailure, "the message was not sent", e);
    }
    // A closed connection also ends the wait, since no Send event may follow it. Without that test
    // a lost connection would be noticed after the full kSendLimit.
    const Waited waited = RunUntil([&] { return sent_ || closed_; }, Clock::now() + kSendLimit);
    if (waited != Waited::kDone)
      throw Failure(exitcode::kFailure, "message " + std::to_string(id) + " did not leave within " +
                                            std::to_string(kSendLimit.count()) + " s");
    // The wait ended by sending or by closing. If sent_ is set with code 0 the message has left,
    // even when the connection closed in the same turn of the loop.
    if (!sent_ || sendCode_ != 0)
      throw Failure(exitcode::kFailure, "the connection failed before the message left" +
                                            (sendError_.empty() ? "" : ": " + sendError_));
  }

 private:
  std::shared_ptr<CClientSocket> client_;
  bool sent_ = false;
  bool closed_ = false;
  int16_t sendCode_ = 0;
  std::string sendError_;
};

// Builds a copy of the message for Events::Sending to show. What travels is made separately by the
// library call in the sender's callback, so the two must be given the same ID, text and broadcast
// flag.
CMessage Framed(int32_t id, const std::string& text, bool broadcast) {
  CMessage message;
  message.MessageID(id);
  message.Broadcast(broadcast);
  message.Message(text);
  return message;
}

/// Connects, sends one message of `text` by `send` and reports it.
int SendOne(const CommandLine& line, Events& events, const Endpoint& endpoint, int32_t id,
            const std::string& text, bool dataSet,
            const std::function<void(CClientSocket&)>& send) {
  const std::shared_ptr<CClientSocket> client = Connected(endpoint, line.connectTimeout);
  Sender sender(client);
  // Shown before the attempt, so the message appears in the output even when Send then raises a
  // Failure; Sent follows after the message has left.
  events.Sending(Framed(id, text, line.broadcast));
  sender.Send(id, send);
  events.Sent(id, line.broadcast, endpoint.Text(), 1, text.size(), dataSet);
  return exitcode::kOk;
}

// The CSV is read and converted before SendOne connects, so a bad table never opens a connection.
int SendTable(const CommandLine& line, Events& events) {
  const Endpoint endpoint = ParseEndpoint(line.args[0]);
  const int32_t id = MessageIDArgument(line.args[1]);
  const std::string& path = line.args[2];
  std::shared_ptr<CDataSet> set;
  try {
    set = DataSetFromCsv(ReadInput(path));
  } catch (const InputError& e) {
    const std::string what = e.what();
    // An error from ReadInput starts with "cannot read " and already names the path, so it passes
    // unchanged. An error in the CSV's content gets the path, or "stdin", put in front. Changing
    // the wording in ReadInput would break this test.
    throw InputError(what.rfind("cannot read ", 0) == 0
                         ? what
                         : (path == "-" ? std::string("stdin") : path) + ": " + what);
  }
  // The serialized table serves the display and the byte count; the data set itself is what
  // SendMessageObject receives.
  const std::string text = set->CreateDataSetStream();
  return SendOne(line, events, endpoint, id, text, true,
                 [&](CClientSocket& c) { c.SendMessageObject(id, set, line.broadcast); });
}

int Send(const CommandLine& line, Events& events) {
  const Endpoint endpoint = ParseEndpoint(line.args[0]);
  const int32_t id = MessageIDArgument(line.args[1]);
  // Main has let through two or three arguments, so a third one is the text.
  const bool hasText = line.args.size() == 3;
  if (line.file && hasText)
    throw InputError("give the text either as TEXT or with --file, not both");
  if (!line.file && !hasText && !line.lines)
    throw InputError("too few arguments for send; give TEXT, \"-\" or --file PATH");
  if (line.lines && hasText && line.args[2] != "-")
    throw InputError("--lines reads stdin or --file, so TEXT cannot be given too");
  // "-" as TEXT means one message per line of stdin, while --file without --lines, even "--file
  // -", sends the whole content as a single message.
  const bool byLine = line.lines || (hasText && line.args[2] == "-");

  if (!byLine) {
    const std::string text = line.file ? ReadInput(*line.file) : line.args[2];
    CheckMessageText(text, "the text");
    return SendOne(line, events, endpoint, id, text, false,
                   [&](CClientSocket& c) { c.SendMessage(id, text, line.broadcast); });
  }

  // One message per line, sent as it is read (a pipe may take its time to deliver them).
  std::istringstream fileLines;
  // A named file is read whole before connecting, so an unreadable one is refused early. Stdin is
  // instead read line by line in the loop below.
  if (line.file && *line.file != "-") fileLines.str(ReadInput(*line.file));
  std::istream& input =
      line.file && *line.file != "-" ? static_cast<std::istream&>(fileLines) : std::cin;
  const std::shared_ptr<CClientSocket> client = Connected(endpoint, line.connectTimeout);
  std::size_t messages = 0;
  std::size_t bytes = 0;
  std::vector<long long> refused;
  {
    // The inner scope destroys the Sender, and so closes the connection, before the totals are
    // reported or the refused lines raise an error.
    Sender sender(client);
    std::string text;
    // The number counts every line read, empty and refused ones too, so that it matches the line
    // numbers of the input and not the count of messages.
    for (long long number = 1; std::getline(input, text); ++number) {
      // getline removes the "\n" but leaves the "\r" of a Windows line end: "hi\r\n" arrives as
      // "hi\r" and is sent as "hi". A line holding nothing else is then skipped as empty.
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (text.empty()) continue;
      try {
        CheckMessageText(text, "line " + std::to_string(number));
      } catch (const InputError& e) {
        // A line that cannot travel does not stop the run. It is warned about now and remembered
        // for the exit code, while the lines after it are still sent.
        events.Warning(std::string(e.what()) + "; it was not sent", std::nullopt);
        refused.push_back(number);
        continue;
      }
      events.Sending(Framed(id, text, line.broadcast));
      try {
        sender.Send(id, [&](CClientSocket& c) { c.SendMessage(id, text, line.broadcast); });
      } catch (const Failure& f) {
        // A failed send does stop the run. The exit code and library error are kept, and the text
        // gains the position, so the user can tell where to resume.
        throw Failure(f.ExitCode(),
                      std::string(f.what()) + " (line " + std::to_string(number) + ", after " +
                          std::to_string(messages) + " messages had left)",
                      f.LibraryError());
      }
      ++messages;
      bytes += text.size();
    }
  }
  events.Sent(id, line.broadcast, endpoint.Text(), messages, bytes, false);
  if (!refused.empty()) {
    std::string list;
    for (const long long number : refused)
      list += (list.empty() ? "" : ", ") + std::to_string(number);
    throw InputError(std::to_string(refused.size()) + (refused.size() == 1 ? " line" : " lines") +
                     " could not be sent: " + list);
  }
  return exitcode::kOk;
}

// ---- call -----------------------------------------------------------------------------------

/// Thrown by the Close handler to end a call whose connection has gone.
struct ConnectionLost {
  // This type does not derive from std::exception, so none of the handlers in Main would catch it;
  // Call has to catch it itself.
  int16_t code;
  std::string text;
};

int Call(const CommandLine& line, Events& events) {
  const Endpoint endpoint = ParseEndpoint(line.args[0]);
  const auto rpcId =
      static_cast<int32_t>(ParseInteger(line.args[1], kLowestInt, kHighestInt, "the call number"));
  // Main requires at least two arguments for call, so begin() + 2 is at worst end(), which gives
  // an empty list.
  ValueList values(line.args.begin() + 2, line.args.end());
  {
    CRPC probe;  // values that would not read back at the server are refused before connecting
    probe.SetRPCID(rpcId);
    std::string stream;
    try {
      probe.SetParamValues(values);
      stream = probe.CreateRPCStream();
    } catch (const Error& e) {
      throw InputError("the values cannot travel in a call: " + e.Description());
    }
    // The whole serialized call is searched, so the frame end is found in whichever value holds
    // it.
    if (stream.find("!>") != std::string::npos)
      throw InputError("the values cannot travel in a call: a value holds the frame end \"!>\"");
  }

  const std::shared_ptr<CClientSocket> client = Connected(endpoint, line.connectTimeout);
  // Throwing from the handler is what breaks off the RPC call below while it waits; without it a
  // lost connection would not be told apart from the RPC's other errors.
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
    // The throwing handler is removed before the client is released by the Failure, so that a
    // Close event raised then cannot throw a second exception. The other ways out of the call do
    // the same.
    client->SocketClose = nullptr;
    throw Failure(exitcode::kFailure, what + ": the connection closed before the reply" +
                                          (lost.code != 0 ? " (" + lost.text + ")" : ""));
  } catch (const Error& e) {
    client->SocketClose = nullptr;
    // A missing reply has its own exit code, kTimedOut, so a script can tell it from a call that
    // was refused or failed.
    if (e.Number() == errc::kRPCTimeout)
      throw Failure(exitcode::kTimedOut,
                    what + ": no reply within " + std::to_string(line.timeoutSeconds) + " s", e);
    if (IsInputError(e)) throw Failure(exitcode::kBadInput, what + " was not sent", e);
    throw Failure(exitcode::kFailure, what + " failed", e);
  }
  client->SocketClose = nullptr;
  client->CloseSocket();
  events.Reply(rpcId, text, returned);
  return exitcode::kOk;
}

// ---- watch ----------------------------------------------------------------------------------

bool Wanted(const CommandLine& line, int32_t id) {
  // No --id means every message. Otherwise both ends of a range belong to it: 1001 to 1010 takes
  // 1010 and leaves out 1011.
  if (line.ids.empty()) return true;
  return std::any_of(line.ids.begin(), line.ids.end(),
                     [&](const IdRange& range) { return id >= range.first && id <= range.last; });
}

int Watch(const CommandLine& line, Events& events) {
  const Endpoint endpoint = ParseEndpoint(line.args[0]);
  os::CatchInterrupts();
  // One deadline covers the whole command, so connecting, watching and the pauses between attempts
  // all draw on the same time.
  std::optional<Clock::time_point> deadline;
  if (line.limit) deadline = Clock::now() + *line.limit;
  long long printed = 0;
  bool counted = false;  // -C reached
  auto timeUp = [&] { return deadline && Clock::now() >= *deadline; };
  // Reads *line.limit, so it may be called only when a limit was given. Each use follows a passed
  // deadline, and a deadline exists only with a limit.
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
  auto pause = [&](const std::string& why) {
    // The pause is reported with its uncut length and before doubling; the wait itself may be
    // shorter when the time limit comes first.
    events.Reconnecting(why, backoff);
    std::optional<Clock::time_point> until = Clock::now() + backoff;
    if (deadline && *deadline < *until) until = deadline;
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLongestBackoff);
    // The condition never holds, so this wait ends at `until` or on an interrupt. If `until` was
    // cut to the time limit, timeUp() is true and the result is false, which tells the caller not
    // to try again.
    return RunUntil([] { return false; }, until) == Waited::kTimedOut && !timeUp();
  };

  for (;;) {
    if (os::Interrupted()) return exitcode::kOk;
    if (timeUp()) throw limitPassed();
    std::chrono::milliseconds connectLimit = line.connectTimeout;
    // The attempt may not outlast the command's own limit: with a 10 s connect timeout and 3 s
    // left, it gets 3 s. Rounding up keeps a remainder below 1 ms from becoming zero.
    if (deadline)
      connectLimit = std::min(
          connectLimit, std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
    std::shared_ptr<CClientSocket> client;
    try {
      client = Connected(endpoint, connectLimit);
    } catch (const Failure& f) {
      // An attempt cut short by the time limit fails like any other, so the limit is tested first.
      // Otherwise it would be reported as a connection failure, or retried.
      if (timeUp()) throw limitPassed();
      if (!line.reconnect) throw;
      const std::string why = f.LibraryError()
                                  ? std::string(f.what()) + ": " + f.LibraryError()->Description()
                                  : std::string(f.what());
      // When pause refuses, an interrupt or the time limit was the cause. The interrupt is tested
      // first and ends with kOk.
      if (pause(why)) continue;
      if (os::Interrupted()) return exitcode::kOk;
      throw limitPassed();
    }
    if (!client) return exitcode::kOk;  // interrupted while connecting
    // A connection that succeeded ends the run of failures, so the next pause starts at 100 ms
    // again.
    backoff = kFirstBackoff;

    // Belongs to this connection alone, whereas `counted` and `printed` live outside the loop and
    // carry on over reconnects.
    bool closed = false;
    client->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& message) {
      if (counted) return;  // the rest of the arrival that reached the count
      // A filtered message returns before the counter, so it does not use up the -C count; a
      // malformed one that passes the filter does.
      if (!Wanted(line, message->MessageID())) return events.Skipped(*message, "not a --id");
      const std::string reason = MalformedReason(*message);
      if (reason.empty())
        events.Message(*message, false);
      else
        events.Malformed(*message, reason, false);
      // With no count the && stops before ++printed, so the next line does the counting. With a
      // count of 3, the third message sets printed to 3 and counted to true.
      counted = line.count && ++printed >= *line.count;
      if (!line.count) ++printed;
    };
    client->SocketClose = [&](int16_t code, const std::string& text) {
      closed = true;
      events.ConnectionClosed(code, text);
    };
    events.Connected(client->GetServerID(), client->GetClientID());
    const Waited waited = RunUntil([&] { return closed || counted; }, deadline);
    // The handlers refer to locals of this pass of the loop, and must be gone before the client is
    // closed or outlives them.
    client->SocketMSGReceive = nullptr;
    client->SocketClose = nullptr;
    client->CloseSocket();
    // Reaching the count wins over a close or time limit that came at the same moment, so a
    // complete watch ends with kOk.
    if (counted || waited == Waited::kInterrupted) return exitcode::kOk;
    if (waited == Waited::kTimedOut) throw limitPassed();
    if (!line.reconnect) throw Failure(exitcode::kFailure, "the server closed the connection");
    if (pause("the server closed the connection")) continue;
    if (os::Interrupted()) return exitcode::kOk;
    throw limitPassed();
  }
}

/// The positional arguments each command takes: at least `fewest`, at most `most`.
void ExpectArguments(const CommandLine& line, std::size_t fewest, std::size_t most) {
  if (line.args.size() >= fewest && line.args.size() <= most) return;
  const std::string usage = UsageText(line.command);
  std::string message =
      (line.args.size() < fewest ? "too few arguments for " : "too many arguments for ") +
      line.command + "; " + usage.substr(0, usage.find('\n'));
  // The hint is given when the last surplus argument looks like an option, as in "send HOST 1001
  // hi -- --json". A bare "-" is left out because it stands for stdin.
  if (line.args.size() > most && line.args.back().size() > 1 && line.args.back()[0] == '-')
    message += " (after \"--\" everything is an argument: options go before it)";
  throw InputError(message);
}

}  // namespace

// The condition is tested before the interrupt and the deadline, so a result that arrived in the
// last turn of the loop counts as done even if time has run out meanwhile.
Waited RunUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline) {
  EventLoop& loop = EventLoop::Current();
  while (!done()) {
    if (os::Interrupted()) return Waited::kInterrupted;
    std::chrono::milliseconds wait = 100ms;  // an interrupt is seen within 0.1 s
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) return Waited::kTimedOut;
      // With 250 ms left, the waits are at most 100, 100 and 50 ms. Rounding up turns a remainder
      // of 0.4 ms into 1 ms; rounded down to 0, the loop would spin without waiting.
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
  // Binary mode keeps the bytes as they are on Windows too, where text mode would change line
  // ends.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw InputError("cannot read " + path + ": " + std::strerror(errno));
  std::string content;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  // fread returns 0 both at the end of the file and on an error, so ferror decides. errno is saved
  // because fclose may overwrite it.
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

int Main(const std::vector<std::string>& argv) {
  OutputStyle style;
  // A first look for --json, before the real parsing, so that an error in the command line itself
  // is already printed in the style asked for. After "--" the words are arguments, not options.
  for (const std::string& arg : argv) {
    if (arg == "--") break;
    style.json = style.json || arg == "--json";
  }
  Events events(style, std::cout, std::cerr);
  try {
    const CommandLine line = ParseCommandLine(argv);
    events.SetStyle({line.json, line.quiet, line.verbose, line.timestamps});
    // Version and help come before the test for a missing command, because both are valid without
    // one.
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
    if (line.command == "send") {
      ExpectArguments(line, 2, 3);
      return Send(line, events);
    }
    if (line.command == "send-table") {
      ExpectArguments(line, 3, 3);
      return SendTable(line, events);
    }
    if (line.command == "call") {
      // A call takes as many values as the user gives, so there is no upper bound.
      ExpectArguments(line, 2, std::numeric_limits<std::size_t>::max());
      return Call(line, events);
    }
    if (line.command == "clients") {
      ExpectArguments(line, 1, 1);
      return Clients(line, events);
    }
    // A command name not matched above runs as watch, so a new command needs its own branch before
    // this line.
    ExpectArguments(line, 1, 1);
    return Watch(line, events);
  } catch (const InputError& e) {
    // The handlers turn every outcome into one Fatal report and the matching exit code.
    // std::exception stands last because a handler for a base class would otherwise take the more
    // specific errors derived from it.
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
