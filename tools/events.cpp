/*
 * Turns what happens on a connection into output lines, in one of two forms chosen by style_. A
 * method returns early if the style leaves its event out, then builds either a JsonObject begun by
 * Object or a readable text, and passes it to Line. Line adds the line break, and for text the
 * time, and hands the result to Emit, which gives it to sink_ or to a stream. Errors and the text
 * form of a reply go straight to Emit, so they carry no time prefix.
 */
#include "events.h"

#include <cstdio>
#include <ctime>
#include <iterator>

#include "records.h"
#include "system.h"

namespace tolvern::tool {
namespace {

std::string Describe(const Error& e) {
  return "error " + std::to_string(e.Number()) + " (" + e.Source() + "): " + e.Description();
}

constexpr std::size_t kFrameShown = 4096;  // bytes of a frame that -v prints

/// A broken-down time read as UTC: seconds since the epoch (days from the civil date).
long long AsUtcSeconds(const std::tm& t) {
  // Years are counted from March, which puts the leap day at the very end of a year. January and
  // February therefore belong to the year before: 2025-01-31 gives 2024.
  const long long year = t.tm_year + 1900LL - (t.tm_mon < 2 ? 1 : 0);
  // An era is 400 years, after which the calendar repeats. Division truncates towards zero, so a
  // negative year is first lowered by 399: year -1 falls in era -1 and not in era 0.
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const long long yearOfEra = year - era * 400;
  const long long month = t.tm_mon + 1;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0, 31, 61, 92
  // and so on. 31 January has m = 10, so 306 + 31 - 1 = 336.
  const long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
  const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 146097 is the days of one era, and 719468 the days from 1 March of year 0 to the epoch. For
  // 2025-01-31: 5 * 146097 + 9102 - 719468 = 20119.
  const long long days = era * 146097 + dayOfEra - 719468;
  return days * 86400 + t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec;
}

/// The local time as 2025-01-31T14:05:09.123+01:00.
std::string Now() {
  // The clock is read once, so the seconds and the milliseconds belong to the same moment.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  if (!os::LocalTime(seconds, local)) local = std::tm{};
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // The offset from UTC is the local time read as if it were UTC, less the time itself: the
  // same on every system (Windows' strftime writes the zone's name for %z, not its offset).
  const long long offset = (AsUtcSeconds(local) - static_cast<long long>(seconds)) / 60;
  // The sign is printed apart, so hours and minutes are taken from the magnitude: -210 gives
  // -03:30, while dividing -210 itself would put a second minus before the minutes.
  const long long minutes = offset < 0 ? -offset : offset;
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03d%c%02lld:%02lld", date, static_cast<int>(millis),
                offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

// The cut counts bytes, not characters: a frame of 5000 bytes shows its first 4096, and the
// callers print the full size beside it. If the cut splits a UTF-8 sequence, JsonObject::Add finds
// the text invalid and adds a base64 member, which holds the shown part and not the whole frame.
std::string Shown(const std::string& frame) {
  if (frame.size() <= kFrameShown) return frame;
  return frame.substr(0, kFrameShown);
}

/// The call's values (none: empty).
std::vector<std::string> Values(const CRPC& call) {
  // The values stay unescaped here because JsonObject::Add escapes them; ValuesText is the
  // counterpart for text lines.
  std::vector<std::string> values;
  if (const auto params = call.ParamValues())
    for (const auto& value : *params) values.push_back(value);
  return values;
}

/// The call's values, escaped, joined by ", ".
std::string ValuesText(const CRPC& call) {
  std::string text;
  if (const auto params = call.ParamValues()) {
    for (const std::string& value : *params) {
      if (!text.empty()) text += ", ";
      text += EscapeText(value);
    }
  }
  return text;
}

}  // namespace

// The time is taken when the object is begun, not when it is printed. A caller may go on adding
// members, but must not reuse the names "event" and "time", since JsonObject does not look for
// duplicates.
JsonObject Events::Object(const char* event) const {
  JsonObject object;
  object.Add("event", event);
  if (style_.timestamps) object.Add("time", Now());
  return object;
}

// JSON gets no time prefix, as Object has already put the time inside and a prefix would make the
// line unreadable as JSON. The prefix is added once per call, so a text that spans several rows,
// such as a data set, has it on the first row alone.
void Events::Line(const std::string& text) {
  std::string line;
  if (!style_.json && style_.timestamps) line = Now() + ' ';
  line += text;
  line += '\n';
  Emit(line, false);
}

// A sink replaces both streams, and flushing is then its own matter. The line goes out in one
// piece, which lets a sink keep the rows of a longer text together.
void Events::Emit(const std::string& line, bool error) {
  if (sink_) return sink_(line, error);
  std::ostream& stream = error ? err_ : out_;
  stream << line;
  stream.flush();
}

void Events::Listening(const std::string& address, const std::string& port,
                       std::optional<long long> capacity, const std::string& tls) {
  if (style_.quiet) return;
  if (style_.json) {
    JsonObject object = Object("listening");
    // JSON carries the port as a number, so it must begin with decimal digits: std::stol throws
    // when it finds nothing to convert. The text form prints the port as given.
    object.Add("address", address).Add("port", static_cast<int64_t>(std::stol(port)));
    if (capacity) object.Add("connections", static_cast<int64_t>(*capacity));
    if (!tls.empty()) object.Add("tls", tls);
    return Line(object);
  }
  // With all parts present this reads "listening on localhost:9000 (tls), room for 1000
  // connections". An unknown capacity or an empty tls is left out, in JSON as well.
  Line("listening on " + address + ":" + port + (tls.empty() ? "" : " (" + tls + ")") +
       (capacity ? ", room for " + std::to_string(*capacity) + " connections" : ""));
}

namespace {

/// A peer's identity as JSON: {"commonName":...,"dnsNames":[...],"uris":[...]}.
std::string IdentityJson(const PeerIdentity& identity) {
  // Empty fields are kept as "" and [], so a reader finds these three members even for an empty
  // identity. The result is a finished object and must be added with AddRaw; Add would quote it as
  // a string.
  JsonObject object;
  object.Add("commonName", identity.commonName)
      .Add("dnsNames", identity.dnsNames)
      .Add("uris", identity.uris);
  return object.Text();
}

/// A peer's identity as the text lines show it: "alice (DNS alice.example, URI spiffe://...)",
/// or `none` when it is empty.
std::string IdentityText(const PeerIdentity& identity, const std::string& none) {
  // What an empty identity means depends on the side: Accepted passes "no client certificate" and
  // Connected passes "not verified".
  if (identity.Empty()) return none;
  std::string names;
  // Both loops append to the same string and test it for the separator, so a URI that follows a
  // DNS name is parted from it, and the first entry of either kind has no comma before it.
  for (const std::string& name : identity.dnsNames)
    names += (names.empty() ? "" : ", ") + ("DNS " + EscapeText(name));
  for (const std::string& uri : identity.uris)
    names += (names.empty() ? "" : ", ") + ("URI " + EscapeText(uri));
  const std::string cn = identity.commonName.empty() ? "(no CN)" : EscapeText(identity.commonName);
  return cn + (names.empty() ? "" : " (" + names + ")");
}

/// A number of bytes as the statistics line shows it: "512 B", "3.5 KiB", "1.2 MiB", "2.0 GiB".
std::string Bytes(int64_t bytes) {
  const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The second condition keeps the index inside the table, so values beyond the last unit simply
  // grow: 5000 TiB shows as "5000.0 TiB". For 3584 one division gives 3.5 and KiB. A negative
  // count never enters the loop and is shown in bytes.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // Plain bytes are printed from the integer, without a decimal: "512 B".
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

/// Where `counter` is kept in an endpoint's figures, or in a connection's (nullptr: not there).
int64_t Statistics::*FieldOf(const StatisticsCounter& counter, const Statistics&) {
  return counter.endpoint;
}
// The second parameter is never read: its type picks the overload, which lets the two templates
// below serve both kinds of figures with the same code.
int64_t ConnectionStatistics::*FieldOf(const StatisticsCounter& counter,
                                       const ConnectionStatistics&) {
  return counter.connection;
}

/// The counters kept in `figures` (an endpoint's or a connection's), as "name value" joined by
/// ", ", bytes as Bytes shows them.
template <class Figures>
std::string CountersText(const Figures& figures) {
  std::string text;
  for (const StatisticsCounter& counter : kStatisticsCounters) {
    const auto field = FieldOf(counter, figures);
    // A null member pointer says that these figures do not keep the counter. It has to be tested
    // first, because reading through it is undefined behaviour.
    if (!field) continue;
    const int64_t value = figures.*field;
    text += (text.empty() ? "" : ", ") + std::string(counter.name) + " " +
            (counter.bytes ? Bytes(value) : std::to_string(value));
  }
  return text;
}

/// The counters kept in `figures`, added to `object` under their names.
template <class Figures>
void AddCounters(JsonObject& object, const Figures& figures) {
  // Takes the same counters in the same order as CountersText, but leaves byte counts as plain
  // numbers for programs to work with: 3584 here, "3.5 KiB" there.
  for (const StatisticsCounter& counter : kStatisticsCounters)
    if (const auto field = FieldOf(counter, figures)) object.Add(counter.name, figures.*field);
}

}  // namespace

void Events::Cluster(const std::string& state, const std::string& hub, const std::string& cluster,
                     const std::string& detail) {
  if (style_.quiet) return;
  if (style_.json) {
    JsonObject object = Object("cluster");
    object.Add("state", state).Add("hub", hub).Add("cluster", cluster);
    // The member's name follows the meaning of `detail`: what the hub joins through while
    // "joining", and the cause in any other state.
    object.Add(state == "joining" ? "redis" : "reason", detail);
    return Line(object);
  }
  if (state == "joining")
    return Line("joining cluster " + EscapeText(cluster) + " as hub " + EscapeText(hub) +
                " through " + EscapeText(detail));
  Line("cluster " + state + ": hub " + EscapeText(hub) + " of " + EscapeText(cluster) + " (" +
       EscapeText(detail) + ")");
}

void Events::ClusterStats(bool up, const std::vector<std::pair<std::string, int64_t>>& counts) {
  if (style_.json) {
    JsonObject object = Object("cluster-stats");
    object.Add("up", up);
    // The names become members beside "event", "time" and "up", so a count must not be called by
    // one of these.
    for (const auto& [name, value] : counts) object.Add(name, value);
    return Line(object);
  }
  // The line already has text before the first count, so each count can bring its own comma:
  // "cluster stats: up, hubs 2, clients 14".
  std::string line = std::string("cluster stats: ") + (up ? "up" : "down");
  for (const auto& [name, value] : counts) line += ", " + name + " " + std::to_string(value);
  Line(line);
}

// Printed also when quiet. The text line is the two escaped names with one space between them.
void Events::ClusterClient(const std::string& client, const std::string& hub) {
  if (style_.json) {
    JsonObject object = Object("client");
    object.Add("client", client).Add("hub", hub);
    return Line(object);
  }
  Line(EscapeText(client) + " " + EscapeText(hub));
}

void Events::Stats(const Statistics& stats) {
  if (style_.json) {
    // The array is assembled by hand, since JsonObject builds only objects and arrays of texts. A
    // length above 1 means that something follows the opening bracket, so a comma is due.
    std::string connections = "[";
    for (const ConnectionStatistics& c : stats.connections) {
      JsonObject one;
      one.Add("client", c.id).Add("connected", c.connected);
      AddCounters(one, c);
      // The braces select the int64_t overload and make the compiler refuse a field type whose
      // values might not fit.
      one.Add("closedAtBound", int64_t{c.closedAtBound}).Add("readingPaused", c.readingPaused);
      connections += (connections.size() > 1 ? "," : "") + one.Text();
    }
    connections += "]";
    JsonObject object = Object("stats");
    AddCounters(object, stats);
    if (!stats.lastTlsFailure.empty()) object.Add("lastTlsFailure", stats.lastTlsFailure);
    object.Add("pausedConnections", int64_t{stats.pausedConnections})
        .AddRaw("connections", connections);
    return Line(object);
  }
  Line("stats: " + std::to_string(stats.connections.size()) + " connections (" +
       std::to_string(stats.pausedConnections) + " paused): " + CountersText(stats) +
       (stats.lastTlsFailure.empty() ? ""
                                     : ", last TLS failure: " + EscapeText(stats.lastTlsFailure)));
  // Every connection gets its own Line call, and so its own time and its own trip through Emit.
  // Lines of other threads can therefore come between them, while the JSON form keeps the whole
  // set in one line.
  for (const ConnectionStatistics& c : stats.connections) {
    std::string line =
        "  " + EscapeText(c.id) + (c.connected ? "" : " (closed)") + ": " + CountersText(c);
    if (c.readingPaused) line += ", reading paused";
    // Text mentions the bound only when it was met; JSON has the number even when it is 0.
    if (c.closedAtBound != 0)
      line += ", closed at a bound (" + std::to_string(c.closedAtBound) + ")";
    Line(line);
  }
}

void Events::Accepted(const std::string& client, int16_t code, const std::string& errorText,
                      const std::optional<PeerIdentity>& identity) {
  if (style_.quiet) return;
  if (style_.json) {
    JsonObject object = Object("accept");
    object.Add("client", client);
    if (code != 0) object.Add("code", int64_t{code}).Add("error", errorText);
    // Whether an identity is present tells TLS from plain TCP, and its content tells whether a
    // certificate was shown. An empty identity thus still gives "tls":true, and over plain TCP
    // both members are absent.
    if (identity) object.Add("tls", true).AddRaw("identity", IdentityJson(*identity));
    return Line(object);
  }
  Line("accept " + client +
       (identity ? " over TLS, " + IdentityText(*identity, "no client certificate") : "") +
       (code != 0 ? " (error " + std::to_string(code) + ": " + errorText + ")" : ""));
}

void Events::Closed(const std::string& client) {
  if (style_.quiet) return;
  // Add returns a reference to the temporary that Object made. It lives until the end of this
  // statement, so the chain must be handed to Line here and not stored as a reference.
  if (style_.json) return Line(Object("close").Add("client", client));
  Line("close " + client);
}

void Events::Received(const CMessage& message, bool relayed, const char* event,
                      const std::string& reason) {
  // A non-empty reason marks the message as malformed. Its data set is then not asked for, and the
  // text form shows the message's own text in place of a table.
  const std::shared_ptr<CDataSet> set = reason.empty() ? message.DataSet() : nullptr;
  // Two things leave this empty: verbose being off, and FrameOf having no frame to give. The later
  // tests need not tell them apart.
  const std::optional<std::string> frame = style_.verbose ? FrameOf(message) : std::nullopt;
  if (style_.json) {
    JsonObject object = Object(event);
    object.Add("id", message.MessageID())
        .Add("broadcast", message.Broadcast())
        .Add("from", message.FromClient())
        .Add("text", message.Message());
    if (!reason.empty()) object.Add("reason", reason);
    if (relayed) object.Add("relayed", true);
    if (set) AddDataSet(object, "dataset", *set);
    if (frame)
      object.Add("frame", Shown(*frame)).Add("frameBytes", static_cast<int64_t>(frame->size()));
    return Line(object);
  }
  std::string line = std::string(reason.empty() ? "" : "malformed ") + "message " +
                     std::to_string(message.MessageID()) + " from " + message.FromClient();
  // The text line mentions relaying for broadcasts only; JSON reports it whatever the broadcast
  // flag says.
  if (message.Broadcast()) line += relayed ? " (broadcast, relayed)" : " (broadcast)";
  if (!reason.empty()) line += ", " + reason;
  if (set) {
    line += ": data set of " + std::to_string(set->CountRows()) + " rows\n" + TableText(*set, "  ");
    // Removes the final line break, because Line adds one and an empty row would follow the table.
    // The string cannot be empty at this point, as the heading was just appended.
    line.pop_back();
  } else {
    line += ": " + EscapeText(message.Message());
  }
  if (frame) {
    // The frame is a second row of the same text and not a Line of its own, so it stays with its
    // message when several threads print.
    line += "\n  frame " + EscapeText(Shown(*frame));
    if (frame->size() > kFrameShown) line += " ... (" + std::to_string(frame->size()) + " bytes)";
  }
  Line(line);
}

void Events::Message(const CMessage& message, bool relayed) {
  Received(message, relayed, "message", "");
}

// The reason must not be empty: Received tells the two kinds apart by it, and without one the text
// line would read like that of a well-formed message.
void Events::Malformed(const CMessage& message, const std::string& reason, bool relayed) {
  Received(message, relayed, "malformed", reason);
}

void Events::Skipped(const CMessage& message, const std::string& why) {
  if (!style_.verbose) return;
  if (style_.json)
    return Line(Object("skipped")
                    .Add("id", message.MessageID())
                    .Add("from", message.FromClient())
                    .Add("why", why));
  Line("skipped message " + std::to_string(message.MessageID()) + " from " + message.FromClient() +
       " (" + why + ")");
}

// Call later prints the same id and sender with the outcome, so the two lines of one call can be
// matched by them.
void Events::CallArrived(const CRPC& call, const std::string& how) {
  if (!style_.verbose) return;
  if (style_.json)
    return Line(Object("call-arrived")
                    .Add("rpc", call.RPCID())
                    .Add("from", call.RPCSender())
                    .Add("params", Values(call))
                    .Add("how", how));
  Line("call " + std::to_string(call.RPCID()) + " from " + call.RPCSender() + " (" +
       ValuesText(call) + ") arrived: " + how);
}

void Events::Call(const CRPC& call, const std::string& reply, const std::string& replyError) {
  if (style_.json) {
    JsonObject object = Object("call");
    object.Add("rpc", call.RPCID()).Add("from", call.RPCSender()).Add("params", Values(call));
    // Exactly one of the two members appears, decided by replyError alone. An answer without text
    // is still an answer and gives "reply":"".
    if (replyError.empty())
      object.Add("reply", reply);
    else
      object.Add("error", replyError);
    return Line(object);
  }
  Line("call " + std::to_string(call.RPCID()) + " from " + call.RPCSender() + " (" +
       ValuesText(call) + ") " +
       (replyError.empty() ? "replied: " + EscapeText(reply) : "not answered: " + replyError));
}

void Events::Connected(const std::string& server, const std::string& client,
                       const std::optional<PeerIdentity>& identity) {
  if (style_.quiet) return;
  if (style_.json) {
    JsonObject object = Object("connected");
    object.Add("server", server).Add("client", client);
    if (identity) {
      // An identity that is present but empty means TLS without verification: "tls":true with
      // "verified":false. The serverIdentity member follows even then, with its fields empty.
      object.Add("tls", true).Add("verified", !identity->Empty());
      object.AddRaw("serverIdentity", IdentityJson(*identity));
    }
    return Line(object);
  }
  Line("connected to " + server + " as " + client +
       (identity ? " over TLS, server " + IdentityText(*identity, "not verified") : ""));
}

void Events::ConnectionClosed(int16_t code, const std::string& errorText) {
  if (style_.quiet) return;
  // Unlike Accepted, the JSON here carries code and error even when the code is 0; the text line
  // leaves them out in that case.
  if (style_.json) return Line(Object("closed").Add("code", int64_t{code}).Add("error", errorText));
  Line("connection closed by the server" +
       (code != 0 ? " (error " + std::to_string(code) + ": " + errorText + ")" : ""));
}

void Events::Reconnecting(const std::string& why, std::chrono::milliseconds delay, bool whyShown) {
  if (style_.quiet) return;
  char seconds[32];
  // Text rounds to a tenth of a second, so 1500 ms reads "1.5 s" and 40 ms reads "0.0 s". JSON
  // keeps the exact milliseconds.
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(delay.count()) / 1000);
  if (style_.json)
    return Line(
        Object("reconnecting").Add("why", why).Add("delayMs", static_cast<int64_t>(delay.count())));
  Line((whyShown ? std::string("connecting") : why + "; connecting") + " again in " + seconds +
       " s");
}

void Events::Sent(int32_t id, bool broadcast, const std::string& server, std::size_t messages,
                  std::size_t bytes, bool dataSet) {
  if (style_.quiet) return;
  if (style_.json)
    return Line(Object("sent")
                    .Add("id", id)
                    .Add("broadcast", broadcast)
                    .Add("server", server)
                    .Add("messages", static_cast<int64_t>(messages))
                    .Add("bytes", static_cast<int64_t>(bytes)));
  // The data set is tested first, so one that took several messages is still called "data set 7".
  // Otherwise three messages with id 7 read "3 messages 7".
  const std::string what = dataSet         ? "data set "
                           : messages == 1 ? "message "
                                           : std::to_string(messages) + " messages ";
  Line("sent " + what + std::to_string(id) + (broadcast ? " (broadcast)" : "") + " to " + server +
       ", " + std::to_string(bytes) + " bytes of text");
}

void Events::Sending(const CMessage& message) {
  if (!style_.verbose) return;
  const std::optional<std::string> frame = FrameOf(message);
  // Without a frame nothing is printed, not even an empty line.
  if (!frame) return;
  if (style_.json)
    return Line(Object("frame")
                    .Add("frame", Shown(*frame))
                    .Add("frameBytes", static_cast<int64_t>(frame->size())));
  Line("frame " + EscapeText(Shown(*frame)) +
       (frame->size() > kFrameShown ? " ... (" + std::to_string(frame->size()) + " bytes)" : ""));
}

void Events::Reply(int32_t rpcId, const std::string& text, const std::shared_ptr<CDataSet>& set) {
  // An absent data set is written as null here, whereas Received leaves the member out.
  if (style_.json) {
    JsonObject object = Object("reply");
    object.Add("rpc", rpcId).Add("text", text);
    if (set)
      AddDataSet(object, "dataset", *set);
    else
      object.AddRaw("dataset", "null");
    return Line(object);
  }
  // The returned text is the command's result, printed as it came (scripts take it as it is).
  std::string out = text;
  if (set) {
    out += "\n" + TableText(*set);
    out.pop_back();
  }
  // Emit is called directly because Line would put the time before the result when timestamps are
  // on.
  Emit(out + '\n', false);
}

// `kind` is the JSON event's name, and "warning" also adds a prefix to the text. A negative
// exitCode means that the command goes on, so "exit" is left out; 0 would be printed. Timestamps
// show in the JSON form alone, through Object.
void Events::ErrorLine(const std::string& kind, int exitCode, const std::string& what,
                       const std::optional<Error>& error) {
  if (style_.json) {
    JsonObject object = Object(kind.c_str());
    object.Add("message", what);
    if (exitCode >= 0) object.Add("exit", int64_t{exitCode});
    if (error)
      object.Add("number", error->Number())
          .Add("source", error->Source())
          .Add("description", error->Description());
    return Emit(object.Text() + '\n', true);
  }
  std::string line = "tolvern: " + std::string(kind == "warning" ? "warning: " : "") + what;
  if (error) line += ": " + Describe(*error);
  Emit(line + '\n', true);
}

void Events::Warning(const std::string& what, const std::optional<Error>& error) {
  ErrorLine("warning", -1, what, error);
}

// Prints and returns: the exit code is reported here, and ending the command is up to the caller.
void Events::Fatal(int exitCode, const std::string& what, const std::optional<Error>& error) {
  ErrorLine("error", exitCode, what, error);
}

}  // namespace tolvern::tool
