/*
 * Turns the events of a command into lines of text or JSON. EscapeText and JsonString make foreign
 * text fit on one line, and the table, data set and JsonObject code builds on them. An Events
 * method first checks quiet or verbose where that applies, then builds either a JsonObject begun
 * by Object or a readable string, and hands it to Line, which writes and flushes it. Text replies
 * and errors bypass Line: Reply writes to out_ itself, and ErrorLine writes to err_. The methods
 * share the style and the two streams, which are held by reference and must outlive the Events
 * object.
 */
#include "output.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "tolvern/collection.h"

namespace tolvern::tool {
namespace {

/// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view s) {
  // Plain char may be signed, so a byte such as 0xE2 would compare as negative without the cast.
  // The caller must pass at least one byte, because byte(0) is read before any size check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start two-byte forms of codes below 0x80.
  // That is why the overlong test below needs to look at lengths 3 and 4 only.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this test keeps the loop below from
  // reading past the view.
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC the lead gives 0x2, then 0x82, then
    // 0x20AC.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 AF decodes to 0x2F, which is overlong, ED
  // A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000, past the last code point.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) return 0;
  return length;
}

/// Characters a terminal shows for `text` (UTF-8 code points), for lining up table columns.
std::size_t DisplayWidth(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, so counting all other bytes counts code points: C3
  // A9 counts as 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void RightTrim(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

std::string Describe(const Error& e) {
  return "error " + std::to_string(e.Number()) + " (" + e.Source() + "): " + e.Description();
}

/// The escape of a backslash, a line break or a tab, the same in JSON and in text output;
/// nullptr for any other character.
const char* ShortEscape(char c) {
  // The double quote is not here because the two outputs differ on it: JsonString must escape it
  // and does so itself, while EscapeText leaves it as it is.
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

// The backslash is escaped too, so that a backslash followed by "n" in the data prints as "\\n"
// and cannot be taken for a real line break, which prints as "\n". Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 text readable.
std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (const char* escape = ShortEscape(c)) {
      out += escape;
    } else if (byte < 0x20 || byte == 0x7F) {
      // The escape takes four characters and the terminator, for example "\x1b". The byte is
      // unsigned, so it never prints more than two hex digits.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  // The loop header has no increment because a step may consume one byte or a whole UTF-8
  // sequence; each path moves i itself.
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (const char* escape = ShortEscape(text[i])) {
      out += escape;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text.substr(i));
      if (length == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      out.append(text.substr(i, length));
      i += length;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

// A null row becomes "{}", so the array has as many entries as the set has rows.
std::string DataSetJson(const CDataSet& set) {
  std::string out = "[";
  for (const auto& row : set) {
    // More than the opening "[" means that a row has been written already, so a comma is due.
    if (out.size() > 1) out += ",";
    JsonObject object;
    if (row)
      for (const auto& column : *row) object.Add(column->ColumnName(), column->ColumnValue());
    out += object.Text();
  }
  return out + "]";
}

// Works in passes: collect the column names over all rows, escape the cells, measure the columns,
// then print. The widths depend on every row, so no line can be formatted before all the cells are
// known.
std::string TableText(const CDataSet& set, std::string_view indent) {
  std::vector<std::string> names;
  // The collection answers whether a name is known, while the vector keeps the order. The spelling
  // met first becomes the header: "Id" in one row and "ID" in a later one share the column "Id".
  Collection<std::size_t> known;  // the names met so far, without regard to case
  for (const auto& row : set) {
    if (!row) continue;
    for (const auto& column : *row) {
      if (known.Contains(column->ColumnName())) continue;
      known.Add(names.size(), column->ColumnName());
      names.push_back(column->ColumnName());
    }
  }
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : set) {
    std::vector<std::string> line;
    // Every line gets one cell per name, even for a null row, so line[c] and widths[c] below are
    // valid for every column.
    for (const auto& name : names) line.push_back(EscapeText(row ? row->GetColumnValue(name) : ""));
    cells.push_back(std::move(line));
  }
  std::vector<std::size_t> widths;
  for (std::size_t c = 0; c < names.size(); ++c) {
    // Widths are taken from the escaped text because that is what gets printed: a tab takes up two
    // characters as "\t".
    std::size_t width = DisplayWidth(EscapeText(names[c]));
    for (const auto& line : cells) width = std::max(width, DisplayWidth(line[c]));
    widths.push_back(width);
  }
  auto format = [&](const std::vector<std::string>& line) {
    std::string text(indent);
    for (std::size_t c = 0; c < line.size(); ++c) {
      if (c > 0) text += " | ";
      text += line[c];
      // The subtraction is unsigned and cannot wrap, since each width is the maximum over the
      // header and all cells of that column. Lines passed to format must therefore come from the
      // header or from cells.
      text.append(widths[c] - DisplayWidth(line[c]), ' ');
    }
    // Removes the padding behind the last column, which would otherwise leave blanks at the end of
    // shorter lines.
    RightTrim(text);
    return text + "\n";
  };
  std::vector<std::string> header;
  for (const auto& name : names) header.push_back(EscapeText(name));
  std::string out = format(header);
  std::string rule(indent);
  for (std::size_t c = 0; c < widths.size(); ++c) {
    // This joint is as wide as the " | " between cells, so each "+" stands under a bar. Widths 2
    // and 3 give "---+----" less its outer dashes: "--", "-+-", "---".
    if (c > 0) rule += "-+-";
    rule.append(widths[c], '-');
  }
  out += rule + "\n";
  for (const auto& line : cells) out += format(line);
  return out;
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view text) {
  return AddRaw(key, JsonString(text));
}

JsonObject& JsonObject::Add(std::string_view key, int64_t number) {
  return AddRaw(key, std::to_string(number));
}

JsonObject& JsonObject::Add(std::string_view key, bool flag) {
  return AddRaw(key, flag ? "true" : "false");
}

// The key is escaped but the value goes in unchecked, so the caller must pass complete JSON. body_
// holds the object without its closing brace, which Text adds to a copy; members can therefore
// still be added after Text was called. A key added twice appears twice.
JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
  if (body_.size() > 1) body_ += ",";
  body_ += JsonString(key);
  body_ += ":";
  body_ += json;
  return *this;
}

// The ID is judged first, and only messages numbered 1001 or higher reach the test of the text.
// The reason is worded to follow a comma in the line that Received prints.
std::string MalformedReason(const CMessage& message) {
  const int32_t id = message.MessageID();
  // A call is judged by its record alone; how its text ends plays no part.
  if (id == 1) return message.RPC() ? "" : "its ID is 1 (a call) but its text is no call record";
  if (id <= 0)
    return "its ID field reads " + std::to_string(id) +
           ", which no host sends (IDs are 1 and 1001 up)";
  if (id <= 1000) return "its ID " + std::to_string(id) + " is reserved (IDs are 1 and 1001 up)";
  const std::string& text = message.Message();
  // Both searches give npos for an empty or all-blank text, which counts as length 0. For "  ab "
  // first is 2 and last is 3, so trimmed is 2.
  const std::size_t first = text.find_first_not_of(' ');
  const std::size_t last = text.find_last_not_of(' ');
  const std::size_t trimmed = first == std::string::npos ? 0 : last - first + 1;
  // Leading and trailing blanks do not count towards the length, but the ending is compared on the
  // untrimmed text, so a blank after it means no match.
  const bool endsLikeDataSet =
      trimmed > 12 && text.size() >= 4 && text.compare(text.size() - 4, 4, "\\R;\\") == 0;
  // The reader takes almost any such text, but a writer never sends a data set without rows
  // as anything but empty text.
  if (endsLikeDataSet && (!message.DataSet() || message.DataSet()->CountRows() == 0))
    return "its text ends like a data set (\"\\R;\\\") but holds no row that reads";
  return "";
}

// ---- Events ----------------------------------------------------------------------------------

namespace {

// Counted before escaping, so the printed text can be longer. The full size is reported next to a
// frame that is cut.
constexpr std::size_t kFrameShown = 4096;  // bytes of a frame that -v prints

/// The local time as 2025-01-31T14:05:09.123+01:00.
std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder of the milliseconds since the epoch is the part within the current second, which
  // strftime cannot print.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // localtime returns a pointer to storage it reuses, so the result is copied.
  const std::tm local = *std::localtime(&seconds);  // the tool has one thread
  char date[32];
  char zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char out[64];
  std::string offset = zone;
  // "%z" gives "+0100"; a colon at index 3 makes it "+01:00". A zone text of another length is
  // left as it is.
  if (offset.size() == 5) offset.insert(3, ":");
  std::snprintf(out, sizeof out, "%s.%03d%s", date, static_cast<int>(millis), offset.c_str());
  return out;
}

/// The frame a received record writes, or nullopt for an ID no frame can carry.
std::optional<std::string> FrameOf(const CMessage& message) {
  // The frame is rebuilt through the setters of a fresh message, which leaves the received one
  // untouched. A setter that refuses the ID leads to the frame being put together by hand below.
  CMessage copy;
  try {
    copy.MessageID(message.MessageID());
  } catch (const Error&) {
    // A reserved ID as it arrived: the frame is the same five-digit field.
    if (message.MessageID() < 0 || message.MessageID() > 99999) return std::nullopt;
    // Five digits and the terminator fit because larger IDs have returned already. ID 7 without
    // broadcast and with the text "hi" gives "<!000070hi!>".
    char field[8];
    std::snprintf(field, sizeof field, "%05d", static_cast<int>(message.MessageID()));
    return "<!" + std::string(field) + (message.Broadcast() ? "1" : "0") + message.Message() + "!>";
  }
  copy.Broadcast(message.Broadcast());
  copy.Message(message.Message());
  try {
    // A message that cannot be written as a frame is no error for the output: the callers just
    // leave the frame out.
    return copy.CreateStream();
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Cuts by bytes and adds no mark of its own. Callers compare the size with kFrameShown, or print
// it, to tell that something is left out; a frame of exactly 4096 bytes is shown whole.
std::string Shown(const std::string& frame) {
  if (frame.size() <= kFrameShown) return frame;
  return frame.substr(0, kFrameShown);
}

// Calls without a parameter list give an empty string. Call and CallArrived pass true for
// `escaped`, so that a parameter with a line break cannot split their line.
std::string Values(const CRPC& call, const char* separator, bool escaped) {
  std::string values;
  if (const auto params = call.ParamValues())
    for (const auto& value : *params)
      values += (values.empty() ? "" : separator) + (escaped ? EscapeText(value) : value);
  return values;
}

// The result is complete JSON for AddRaw; a call without a parameter list gives "[]".
std::string ValuesJson(const CRPC& call) {
  std::string list = "[";
  if (const auto params = call.ParamValues())
    for (const auto& value : *params) list += (list.size() > 1 ? "," : "") + JsonString(value);
  return list + "]";
}

}  // namespace

// Callers add their members to the returned object, so "event" comes first and "time", when asked
// for, second.
JsonObject Events::Object(const char* event) const {
  JsonObject object;
  object.Add("event", event);
  if (style_.timestamps) object.Add("time", Now());
  return object;
}

void Events::Line(const std::string& text) {
  // JSON events already carry their time from Object; a prefix here would make the line invalid
  // JSON. A text of several lines, such as a table, gets the time on its first line only.
  if (!style_.json && style_.timestamps) out_ << Now() << ' ';
  out_ << text << '\n';
  out_.flush();
}

void Events::Listening(const std::string& address, const std::string& port,
                       std::optional<long long> capacity) {
  if (style_.quiet) return;
  if (style_.json) {
    JsonObject object = Object("listening");
    // stol throws when the port is not a number, so JSON output needs a decimal port here, not a
    // service name.
    object.Add("address", address).Add("port", static_cast<int64_t>(std::stol(port)));
    // Add takes int64_t, int32_t or bool, so other integer types are cast to make the choice
    // clear. An unknown capacity leaves the member out.
    if (capacity) object.Add("connections", static_cast<int64_t>(*capacity));
    return Line(object);
  }
  Line("listening on " + address + ":" + port +
       (capacity ? ", room for " + std::to_string(*capacity) + " connections" : ""));
}

namespace {

/// A number of bytes as the statistics line shows it: "512 B", "3.5 KiB", "1.2 MiB", "2.0 GiB".
std::string Bytes(int64_t bytes) {
  const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 3584 is divided once and prints as "3.5 KiB". The second condition stops at the last unit, so
  // 2048 TiB stays "2048.0 TiB".
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

std::string InOut(int64_t messagesIn, int64_t bytesIn, int64_t messagesOut, int64_t bytesOut) {
  return "in " + std::to_string(messagesIn) + " (" + Bytes(bytesIn) + "), out " +
         std::to_string(messagesOut) + " (" + Bytes(bytesOut) + ")";
}

}  // namespace

void Events::Cluster(const std::string& state, const std::string& hub, const std::string& cluster,
                     const std::string& detail) {
  if (style_.quiet) return;
  if (style_.json) {
    JsonObject object = Object("cluster");
    object.Add("state", state).Add("hub", hub).Add("cluster", cluster);
    // The detail means different things by state, so its key changes as well: a Redis URL while
    // joining, a reason otherwise.
    object.Add(state == "joining" ? "redis" : "reason", detail);
    return Line(object);
  }
  if (state == "joining")
    return Line("joining cluster " + EscapeText(cluster) + " as hub " + EscapeText(hub) +
                " through " + EscapeText(detail));
  Line("cluster " + state + ": hub " + EscapeText(hub) + " of " + EscapeText(cluster) + " (" +
       EscapeText(detail) + ")");
}

// The counts are written in the order given. In JSON each name becomes a key next to "event" and
// "up", so a count should not use those names.
void Events::ClusterStats(bool up, const std::vector<std::pair<std::string, int64_t>>& counts) {
  if (style_.json) {
    JsonObject object = Object("cluster-stats");
    object.Add("up", up);
    for (const auto& [name, value] : counts) object.Add(name, value);
    return Line(object);
  }
  std::string line = std::string("cluster stats: ") + (up ? "up" : "down");
  for (const auto& [name, value] : counts) line += ", " + name + " " + std::to_string(value);
  Line(line);
}

// Prints a result rather than progress, so quiet is not checked. The text form is the client and
// the hub with one blank between them.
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
    // The array is built as text and added with AddRaw below; Add would quote it as a string. The
    // whole report thus stays one JSON line, while the text form prints a line per connection.
    std::string connections = "[";
    for (const ConnectionStatistics& c : stats.connections) {
      JsonObject one;
      one.Add("client", c.id)
          .Add("connected", c.connected)
          .Add("messages_in", c.messagesIn)
          .Add("bytes_in", c.bytesIn)
          .Add("messages_out", c.messagesOut)
          .Add("bytes_out", c.bytesOut)
          .Add("frames_dropped", c.framesDropped)
          .Add("frames_oversized", c.framesOversized)
          .Add("closed_at_bound", int64_t{c.closedAtBound})
          .Add("pending_bytes", c.pendingBytes)
          .Add("held_bytes", c.heldBytes)
          .Add("queued_bytes", c.queuedBytes)
          .Add("paused", c.readingPaused)
          .Add("pauses", c.pauses);
      connections += (connections.size() > 1 ? "," : "") + one.Text();
    }
    connections += "]";
    JsonObject object = Object("stats");
    object.Add("messages_in", stats.messagesIn)
        .Add("bytes_in", stats.bytesIn)
        .Add("messages_out", stats.messagesOut)
        .Add("bytes_out", stats.bytesOut)
        .Add("frames_dropped", stats.framesDropped)
        .Add("frames_oversized", stats.framesOversized)
        .Add("closed_at_queue_bound", stats.closedAtQueueBound)
        .Add("closed_at_buffer_bound", stats.closedAtBufferBound)
        .Add("pauses", stats.pauses)
        .Add("pending_bytes", stats.pendingBytes)
        .Add("held_bytes", stats.heldBytes)
        .Add("queued_bytes", stats.queuedBytes)
        .Add("paused_connections", int64_t{stats.pausedConnections})
        .AddRaw("connections", connections);
    return Line(object);
  }
  Line("stats: " + std::to_string(stats.connections.size()) + " connections (" +
       std::to_string(stats.pausedConnections) + " paused), " +
       InOut(stats.messagesIn, stats.bytesIn, stats.messagesOut, stats.bytesOut) + ", dropped " +
       std::to_string(stats.framesDropped) + " unparseable and " +
       std::to_string(stats.framesOversized) + " oversized, closed at a bound " +
       std::to_string(stats.closedAtQueueBound) + " (queue) and " +
       std::to_string(stats.closedAtBufferBound) + " (buffer), pending " +
       Bytes(stats.pendingBytes) + ", held " + Bytes(stats.heldBytes) + ", queued " +
       Bytes(stats.queuedBytes));
  for (const ConnectionStatistics& c : stats.connections) {
    std::string line = "  " + EscapeText(c.id) + (c.connected ? "" : " (closed)") + ": " +
                       InOut(c.messagesIn, c.bytesIn, c.messagesOut, c.bytesOut) + ", pending " +
                       Bytes(c.pendingBytes) + ", held " + Bytes(c.heldBytes) + ", queued " +
                       Bytes(c.queuedBytes);
    if (c.readingPaused) line += ", reading paused";
    // The text line gives one sum where JSON keeps two figures: 2 dropped and 1 oversized frames
    // print as ", dropped 3".
    if (c.framesDropped + c.framesOversized > 0)
      line += ", dropped " + std::to_string(c.framesDropped + c.framesOversized);
    if (c.closedAtBound != 0)
      line += ", closed at a bound (" + std::to_string(c.closedAtBound) + ")";
    Line(line);
  }
}

void Events::Accepted(const std::string& client, int16_t code, const std::string& errorText) {
  if (style_.quiet) return;
  if (style_.json) {
    JsonObject object = Object("accept");
    object.Add("client", client);
    // Code 0 stands for success, and then both members are left out.
    if (code != 0) object.Add("code", int64_t{code}).Add("error", errorText);
    return Line(object);
  }
  Line("accept " + client +
       (code != 0 ? " (error " + std::to_string(code) + ": " + errorText + ")" : ""));
}

void Events::Closed(const std::string& client) {
  if (style_.quiet) return;
  if (style_.json) return Line(Object("close").Add("client", client));
  Line("close " + client);
}

// Message passes an empty reason and Malformed a filled one; that alone decides between the two
// forms of the line.
void Events::Received(const CMessage& message, bool relayed, const char* event,
                      const std::string& reason) {
  // A malformed message is shown by its text only, so its data set is not even asked for.
  const std::shared_ptr<CDataSet> set = reason.empty() ? message.DataSet() : nullptr;
  const std::optional<std::string> frame = style_.verbose ? FrameOf(message) : std::nullopt;
  if (style_.json) {
    JsonObject object = Object(event);
    object.Add("id", message.MessageID())
        .Add("broadcast", message.Broadcast())
        .Add("from", message.FromClient())
        .Add("text", message.Message());
    if (!reason.empty()) object.Add("reason", reason);
    // JSON notes a relay whether or not the message is a broadcast; the text line below names it
    // only within the broadcast note.
    if (relayed) object.Add("relayed", true);
    if (set) object.AddRaw("dataset", DataSetJson(*set));
    if (frame)
      object.Add("frame", Shown(*frame)).Add("frameBytes", static_cast<int64_t>(frame->size()));
    return Line(object);
  }
  std::string line = std::string(reason.empty() ? "" : "malformed ") + "message " +
                     std::to_string(message.MessageID()) + " from " + message.FromClient();
  if (message.Broadcast()) line += relayed ? " (broadcast, relayed)" : " (broadcast)";
  if (!reason.empty()) line += ", " + reason;
  if (set) {
    line += ": data set of " + std::to_string(set->CountRows()) + " rows\n" + TableText(*set, "  ");
    // TableText ends every line with a line break and Line adds one more, so the last is removed
    // to avoid an empty line. There is always one to remove, as the header line is printed even
    // for a set without columns.
    line.pop_back();
  } else {
    line += ": " + EscapeText(message.Message());
  }
  if (frame) {
    line += "\n  frame " + EscapeText(Shown(*frame));
    // A frame of 5000 bytes shows its first 4096, then " ... (5000 bytes)".
    if (frame->size() > kFrameShown) line += " ... (" + std::to_string(frame->size()) + " bytes)";
  }
  Line(line);
}

void Events::Message(const CMessage& message, bool relayed) {
  Received(message, relayed, "message", "");
}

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

// Reports the call before its outcome is known, so a verbose log can hold two lines for one call:
// this one and the one from Call.
void Events::CallArrived(const CRPC& call, const std::string& how) {
  if (!style_.verbose) return;
  if (style_.json)
    return Line(Object("call-arrived")
                    .Add("rpc", call.RPCID())
                    .Add("from", call.RPCSender())
                    .AddRaw("params", ValuesJson(call))
                    .Add("how", how));
  Line("call " + std::to_string(call.RPCID()) + " from " + call.RPCSender() + " (" +
       Values(call, ", ", true) + ") arrived: " + how);
}

void Events::Call(const CRPC& call, const std::string& reply, const std::string& replyError) {
  if (style_.json) {
    JsonObject object = Object("call");
    object.Add("rpc", call.RPCID())
        .Add("from", call.RPCSender())
        .AddRaw("params", ValuesJson(call));
    // The error text decides, not the reply: an empty reply with no error still counts as
    // answered.
    if (replyError.empty())
      object.Add("reply", reply);
    else
      object.Add("error", replyError);
    return Line(object);
  }
  Line("call " + std::to_string(call.RPCID()) + " from " + call.RPCSender() + " (" +
       Values(call, ", ", true) + ") " +
       (replyError.empty() ? "replied: " + EscapeText(reply) : "not answered: " + replyError));
}

void Events::Connected(const std::string& server, const std::string& client) {
  if (style_.quiet) return;
  if (style_.json) return Line(Object("connected").Add("server", server).Add("client", client));
  Line("connected to " + server + " as " + client);
}

void Events::ConnectionClosed(int16_t code, const std::string& errorText) {
  if (style_.quiet) return;
  // Unlike Accepted, the JSON form has the code and the error even when the code is 0.
  if (style_.json) return Line(Object("closed").Add("code", int64_t{code}).Add("error", errorText));
  Line("connection closed by the server" +
       (code != 0 ? " (error " + std::to_string(code) + ": " + errorText + ")" : ""));
}

void Events::Reconnecting(const std::string& why, std::chrono::milliseconds delay) {
  if (style_.quiet) return;
  char seconds[32];
  // The text rounds to tenths of a second, 1500 ms being "1.5", while JSON gets the exact
  // milliseconds.
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(delay.count()) / 1000);
  if (style_.json)
    return Line(
        Object("reconnecting").Add("why", why).Add("delayMs", static_cast<int64_t>(delay.count())));
  Line(why + "; connecting again in " + seconds + " s");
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
  // The ID follows directly: one message gives "sent message 1001", three give "sent 3 messages
  // 1001". A data set is named as such whatever number of messages it took.
  const std::string what = dataSet         ? "data set "
                           : messages == 1 ? "message "
                                           : std::to_string(messages) + " messages ";
  Line("sent " + what + std::to_string(id) + (broadcast ? " (broadcast)" : "") + " to " + server +
       ", " + std::to_string(bytes) + " bytes of text");
}

void Events::Sending(const CMessage& message) {
  if (!style_.verbose) return;
  const std::optional<std::string> frame = FrameOf(message);
  // A message that has no frame form prints nothing here.
  if (!frame) return;
  if (style_.json)
    return Line(Object("frame")
                    .Add("frame", Shown(*frame))
                    .Add("frameBytes", static_cast<int64_t>(frame->size())));
  Line("frame " + EscapeText(Shown(*frame)) +
       (frame->size() > kFrameShown ? " ... (" + std::to_string(frame->size()) + " bytes)" : ""));
}

void Events::Reply(int32_t rpcId, const std::string& text, const std::shared_ptr<CDataSet>& set) {
  if (style_.json)
    return Line(Object("reply")
                    .Add("rpc", rpcId)
                    .Add("text", text)
                    .AddRaw("dataset", set ? DataSetJson(*set) : "null"));
  // The returned text is the command's result, printed as it came (scripts take it as it is).
  std::string out = text;
  // The table starts on its own line below the text. Its last line break is dropped because one is
  // written after the whole result.
  if (set) {
    out += "\n" + TableText(*set);
    out.pop_back();
  }
  // Going around Line keeps the timestamp out of the result, even when timestamps are on.
  out_ << out << '\n';
  out_.flush();
}

// `kind` is the event name in JSON; in text only a warning is labelled. A negative exit code means
// that the command goes on, and the "exit" member is left out. Text errors carry no time, JSON
// ones do when timestamps are on.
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
    err_ << object.Text() << '\n';
  } else {
    err_ << "tolvern: " << (kind == "warning" ? "warning: " : "") << what;
    if (error) err_ << ": " << Describe(*error);
    err_ << '\n';
  }
  err_.flush();
}

void Events::Warning(const std::string& what, const std::optional<Error>& error) {
  // -1 marks that there is no exit code, since 0 would be printed as one.
  ErrorLine("warning", -1, what, error);
}

void Events::Fatal(int exitCode, const std::string& what, const std::optional<Error>& error) {
  ErrorLine("error", exitCode, what, error);
}

}  // namespace tolvern::tool
