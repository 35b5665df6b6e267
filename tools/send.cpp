// `tolvern send` and `tolvern send-table`: a message, the lines of a text or a CSV file as a data
// set, each waited for until it has left.
#include <iostream>
#include <limits>
#include <sstream>
#include <vector>

#include "commands.h"
#include "csv.h"
#include "tolvern/message.h"

namespace tolvern::tool {
namespace {

using namespace std::chrono_literals;

constexpr auto kSendLimit = 10s;  // for a message to leave

/// The message ID as the library takes it: refused IDs and IDs too long for the frame's five
/// digits are bad input.
int32_t MessageIDArgument(const std::string& text) {
  const auto id =
      static_cast<int32_t>(ParseInteger(text, std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max(), "the message ID"));
  CMessage probe;
  try {
    probe.MessageID(id);
  } catch (const Error& e) {
    throw InputError("message ID " + text + " is refused: " + e.Description() +
                     " (valid IDs: 1 for a call, 1001 to 99999 for messages)");
  }
  try {
    probe.CreateStream();
  } catch (const Error&) {
    throw InputError("message ID " + text +
                     " does not fit the frame's five digits (valid IDs: 1, 1001 to 99999)");
  }
  return id;
}

/// A connected client that sends messages one at a time and waits until each has left.
class Sender {
 public:
  explicit Sender(std::shared_ptr<CClientSocket> client) : client_(std::move(client)) {
    client_->SocketSend = [this](int16_t code, const std::string& error) {
      sent_ = true;
      sendCode_ = code;
      sendError_ = error;
    };
    client_->SocketClose = [this](int16_t, const std::string&) { closed_ = true; };
  }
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
    sent_ = false;
    try {
      send(*client_);
    } catch (const Error& e) {
      if (IsInputError(e)) throw Failure(exitcode::kBadInput, "the message was not sent", e);
      throw Failure(exitcode::kFailure, "the message was not sent", e);
    }
    const Waited waited = RunUntil([&] { return sent_ || closed_; }, Clock::now() + kSendLimit);
    if (waited != Waited::kDone)
      throw Failure(exitcode::kFailure, "message " + std::to_string(id) + " did not leave within " +
                                            std::to_string(kSendLimit.count()) + " s");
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
  const std::shared_ptr<CClientSocket> client =
      Connected(endpoint, line.connectTimeout, line, events);
  Sender sender(client);
  events.Sending(Framed(id, text, line.broadcast));
  sender.Send(id, send);
  events.Sent(id, line.broadcast, endpoint.Text(), 1, text.size(), dataSet);
  return exitcode::kOk;
}

}  // namespace

int SendTable(const CommandLine& line, Events& events) {
  const Endpoint endpoint = ParseEndpoint(line.args[0]);
  const int32_t id = MessageIDArgument(line.args[1]);
  const std::string& path = line.args[2];
  std::shared_ptr<CDataSet> set;
  try {
    set = DataSetFromCsv(ReadInput(path));
  } catch (const InputError& e) {
    const std::string what = e.what();
    throw InputError(what.rfind("cannot read ", 0) == 0
                         ? what
                         : (path == "-" ? std::string("stdin") : path) + ": " + what);
  }
  const std::string text = set->CreateDataSetStream();
  return SendOne(line, events, endpoint, id, text, true,
                 [&](CClientSocket& c) { c.SendMessageObject(id, set, line.broadcast); });
}

int Send(const CommandLine& line, Events& events) {
  const Endpoint endpoint = ParseEndpoint(line.args[0]);
  const int32_t id = MessageIDArgument(line.args[1]);
  const bool hasText = line.args.size() == 3;
  if (line.file && hasText)
    throw InputError("give the text either as TEXT or with --file, not both");
  if (!line.file && !hasText && !line.lines)
    throw InputError("too few arguments for send; give TEXT, \"-\" or --file PATH");
  if (line.lines && hasText && line.args[2] != "-")
    throw InputError("--lines reads stdin or --file, so TEXT cannot be given too");
  const bool byLine = line.lines || (hasText && line.args[2] == "-");

  if (!byLine) {
    const std::string text = line.file ? ReadInput(*line.file) : line.args[2];
    CheckMessageText(text, "the text");
    return SendOne(line, events, endpoint, id, text, false,
                   [&](CClientSocket& c) { c.SendMessage(id, text, line.broadcast); });
  }

  // One message per line, sent as it is read (a pipe may take its time to deliver them).
  std::istringstream fileLines;
  if (line.file && *line.file != "-") fileLines.str(ReadInput(*line.file));
  std::istream& input =
      line.file && *line.file != "-" ? static_cast<std::istream&>(fileLines) : std::cin;
  const std::shared_ptr<CClientSocket> client =
      Connected(endpoint, line.connectTimeout, line, events);
  std::size_t messages = 0;
  std::size_t bytes = 0;
  std::vector<long long> refused;
  {
    Sender sender(client);
    std::string text;
    for (long long number = 1; std::getline(input, text); ++number) {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (text.empty()) continue;
      try {
        CheckMessageText(text, "line " + std::to_string(number));
      } catch (const InputError& e) {
        events.Warning(std::string(e.what()) + "; it was not sent", std::nullopt);
        refused.push_back(number);
        continue;
      }
      events.Sending(Framed(id, text, line.broadcast));
      try {
        sender.Send(id, [&](CClientSocket& c) { c.SendMessage(id, text, line.broadcast); });
      } catch (const Failure& f) {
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

}  // namespace tolvern::tool
