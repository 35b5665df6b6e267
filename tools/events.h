// What the tool prints: one line per event, as readable text or as one JSON object per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "json.h"
#include "tolvern/datasets.h"
#include "tolvern/error.h"
#include "tolvern/message.h"
#include "tolvern/rpc.h"
#include "tolvern/statistics.h"
#include "tolvern/tls.h"

namespace tolvern::tool {

/// How the events are printed.
struct OutputStyle {
  bool json = false;        ///< one JSON object per line
  bool quiet = false;       ///< no progress lines
  bool verbose = false;     ///< frames, skipped messages, calls as they arrive
  bool timestamps = false;  ///< each event with the local time
};

/// Prints the events of a command to stdout and its errors to stderr, in text or JSON, each
/// line flushed at once (the tool's output is often read by another program as it comes).
/// Progress lines (listening, accept, close, connected, closed, sent, reconnecting, the
/// cluster's state) are left out when quiet; what arrived (messages, calls, replies) is always
/// printed.
class Events {
 public:
  Events(OutputStyle style, std::ostream& out, std::ostream& err)
      : style_(style), out_(out), err_(err) {}

  bool Json() const noexcept { return style_.json; }
  bool Verbose() const noexcept { return style_.verbose; }
  const OutputStyle& Style() const noexcept { return style_; }
  void SetStyle(OutputStyle style) { style_ = style; }
  /// Where each finished line goes (with its line break; `error` for stderr's) instead of the
  /// streams: the events of several threads then reach them through one writer.
  using LineSink = std::function<void(const std::string& line, bool error)>;
  void SetSink(LineSink sink) { sink_ = std::move(sink); }
  /// Hands a finished line (with its line break) to the sink, or writes and flushes it.
  void Emit(const std::string& line, bool error);

  /// Listening; `capacity` is how many connections the descriptor limit leaves room for;
  /// `tls` is how it speaks TLS ("" plain TCP; "tls", "tls, client certificates verified",
  /// "tls, client certificates required").
  void Listening(const std::string& address, const std::string& port,
                 std::optional<long long> capacity, const std::string& tls = std::string());
  /// A connection accepted; over TLS with the identity of its client's verified certificate
  /// (empty when it showed none).
  void Accepted(const std::string& client, int16_t code, const std::string& errorText,
                const std::optional<PeerIdentity>& identity = std::nullopt);
  void Closed(const std::string& client);
  /// A received message; `relayed` when the server passed it on to its other clients.
  void Message(const CMessage& message, bool relayed);
  /// A received message that is not what it claims to be (MalformedReason).
  void Malformed(const CMessage& message, const std::string& reason, bool relayed);
  /// A received message left out by a filter (verbose only).
  void Skipped(const CMessage& message, const std::string& why);
  /// A call that arrived, before it is answered `how` (verbose only).
  void CallArrived(const CRPC& call, const std::string& how);
  /// A call the server answered with `reply` (or could not: `replyError`).
  void Call(const CRPC& call, const std::string& reply, const std::string& replyError);
  /// Connected; over TLS with the identity of the server's verified certificate (empty when
  /// it was not verified).
  void Connected(const std::string& server, const std::string& client,
                 const std::optional<PeerIdentity>& identity = std::nullopt);
  void ConnectionClosed(int16_t code, const std::string& errorText);
  /// Waiting `delay` before connecting again, after `why`. With `whyShown` (the line before
  /// told it) the text line leaves the reason out; JSON always carries it.
  void Reconnecting(const std::string& why, std::chrono::milliseconds delay, bool whyShown = false);
  /// `messages` messages (of `bytes` bytes of text in all) have left.
  void Sent(int32_t id, bool broadcast, const std::string& server, std::size_t messages,
            std::size_t bytes, bool dataSet);
  /// The frame of a message being sent (verbose only).
  void Sending(const CMessage& message);
  void Reply(int32_t rpcId, const std::string& text, const std::shared_ptr<CDataSet>& set);
  /// An endpoint's statistics (serve --stats): every counter of kStatisticsCounters under its
  /// name, then each connection's. Printed also when quiet: the user asked for them.
  void Stats(const Statistics& stats);
  /// serve --redis: the hub is `joining` the cluster (`detail` the masked Redis URL), or its
  /// link is `up` or `down` (`detail` the reason). A progress line.
  void Cluster(const std::string& state, const std::string& hub, const std::string& cluster,
               const std::string& detail);
  /// The cluster's counts (serve --redis --stats), by name in order. Printed also when quiet.
  void ClusterStats(bool up, const std::vector<std::pair<std::string, int64_t>>& counts);
  /// One client of the cluster and the hub that holds it (tolvern clients).
  void ClusterClient(const std::string& client, const std::string& hub);
  /// A problem that does not end the command (stderr).
  void Warning(const std::string& what, const std::optional<Error>& error);
  /// The error that ends the command (stderr).
  void Fatal(int exitCode, const std::string& what, const std::optional<Error>& error);

 private:
  /// A JSON object that starts with the event's name (and time).
  JsonObject Object(const char* event) const;
  /// Prints a line of text (with the time first) or the JSON object.
  void Line(const std::string& text);
  void Line(const JsonObject& object) { Line(object.Text()); }
  void ErrorLine(const std::string& kind, int exitCode, const std::string& what,
                 const std::optional<Error>& error);
  /// The message line of Message and Malformed.
  void Received(const CMessage& message, bool relayed, const char* event,
                const std::string& reason);

  OutputStyle style_;
  std::ostream& out_;
  std::ostream& err_;
  LineSink sink_;
};

}  // namespace tolvern::tool
