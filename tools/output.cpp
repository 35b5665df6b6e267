#include "output.h"

#include <algorithm>
#include <cstdio>

#include "tolvern/collection.h"

namespace tolvern::tool {
namespace {

/// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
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
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) return 0;
  return length;
}

/// Characters a terminal shows for `text` (UTF-8 code points), for lining up table columns.
std::size_t DisplayWidth(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

/// A cell on one line: line breaks and tabs shown as \n, \r and \t.
std::string CellText(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

void RightTrim(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

std::string Describe(const Error& e) {
  return "error " + std::to_string(e.Number()) + " (" + e.Source() + "): " + e.Description();
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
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

std::string DataSetJson(const CDataSet& set) {
  std::string out = "[";
  for (const auto& row : set) {
    if (out.size() > 1) out += ",";
    JsonObject object;
    if (row)
      for (const auto& column : *row) object.Add(column->ColumnName(), column->ColumnValue());
    out += object.Text();
  }
  return out + "]";
}

std::string TableText(const CDataSet& set, std::string_view indent) {
  std::vector<std::string> names;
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
    for (const auto& name : names) line.push_back(CellText(row ? row->GetColumnValue(name) : ""));
    cells.push_back(std::move(line));
  }
  std::vector<std::size_t> widths;
  for (std::size_t c = 0; c < names.size(); ++c) {
    std::size_t width = DisplayWidth(CellText(names[c]));
    for (const auto& line : cells) width = std::max(width, DisplayWidth(line[c]));
    widths.push_back(width);
  }
  auto format = [&](const std::vector<std::string>& line) {
    std::string text(indent);
    for (std::size_t c = 0; c < line.size(); ++c) {
      if (c > 0) text += " | ";
      text += line[c];
      text.append(widths[c] - DisplayWidth(line[c]), ' ');
    }
    RightTrim(text);
    return text + "\n";
  };
  std::vector<std::string> header;
  for (const auto& name : names) header.push_back(CellText(name));
  std::string out = format(header);
  std::string rule(indent);
  for (std::size_t c = 0; c < widths.size(); ++c) {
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

JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
  if (body_.size() > 1) body_ += ",";
  body_ += JsonString(key);
  body_ += ":";
  body_ += json;
  return *this;
}

// ---- Events ----------------------------------------------------------------------------------

void Events::Line(const std::string& line) {
  out_ << line << '\n';
  out_.flush();
}

void Events::Listening(const std::string& address, const std::string& port) {
  if (json_)
    return Line(JsonObject()
                    .Add("event", "listening")
                    .Add("address", address)
                    .Add("port", static_cast<int64_t>(std::stol(port)))
                    .Text());
  Line("listening on " + address + ":" + port);
}

void Events::Accepted(const std::string& client, int16_t code, const std::string& errorText) {
  if (json_) {
    JsonObject object;
    object.Add("event", "accept").Add("client", client);
    if (code != 0) object.Add("code", int64_t{code}).Add("error", errorText);
    return Line(object.Text());
  }
  Line("accept " + client +
       (code != 0 ? " (error " + std::to_string(code) + ": " + errorText + ")" : ""));
}

void Events::Closed(const std::string& client) {
  if (json_) return Line(JsonObject().Add("event", "close").Add("client", client).Text());
  Line("close " + client);
}

void Events::Message(const CMessage& message, bool relayed) {
  const std::shared_ptr<CDataSet> set = message.DataSet();
  if (json_) {
    JsonObject object;
    object.Add("event", "message")
        .Add("id", message.MessageID())
        .Add("broadcast", message.Broadcast())
        .Add("from", message.FromClient())
        .Add("text", message.Message());
    if (relayed) object.Add("relayed", true);
    if (set) object.AddRaw("dataset", DataSetJson(*set));
    return Line(object.Text());
  }
  std::string line =
      "message " + std::to_string(message.MessageID()) + " from " + message.FromClient();
  if (message.Broadcast()) line += relayed ? " (broadcast, relayed)" : " (broadcast)";
  if (set) {
    line += ": data set of " + std::to_string(set->CountRows()) + " rows\n" + TableText(*set, "  ");
    line.pop_back();
    return Line(line);
  }
  Line(line + ": " + message.Message());
}

void Events::Call(const CRPC& call, const std::string& reply, const std::string& replyError) {
  const auto params = call.ParamValues();
  if (json_) {
    std::string list = "[";
    if (params)
      for (const auto& value : *params) list += (list.size() > 1 ? "," : "") + JsonString(value);
    JsonObject object;
    object.Add("event", "call")
        .Add("rpc", call.RPCID())
        .Add("from", call.RPCSender())
        .AddRaw("params", list + "]");
    if (replyError.empty())
      object.Add("reply", reply);
    else
      object.Add("error", replyError);
    return Line(object.Text());
  }
  std::string values;
  if (params)
    for (const auto& value : *params) values += (values.empty() ? "" : ", ") + value;
  Line("call " + std::to_string(call.RPCID()) + " from " + call.RPCSender() + " (" + values + ") " +
       (replyError.empty() ? "replied: " + reply : "not answered: " + replyError));
}

void Events::Connected(const std::string& server, const std::string& client) {
  if (json_)
    return Line(
        JsonObject().Add("event", "connected").Add("server", server).Add("client", client).Text());
  Line("connected to " + server + " as " + client);
}

void Events::ConnectionClosed(int16_t code, const std::string& errorText) {
  if (json_)
    return Line(JsonObject()
                    .Add("event", "closed")
                    .Add("code", int64_t{code})
                    .Add("error", errorText)
                    .Text());
  Line("connection closed by the server" +
       (code != 0 ? " (error " + std::to_string(code) + ": " + errorText + ")" : ""));
}

void Events::Sent(int32_t id, bool broadcast, const std::string& server, std::size_t bytes,
                  bool dataSet) {
  if (json_)
    return Line(JsonObject()
                    .Add("event", "sent")
                    .Add("id", id)
                    .Add("broadcast", broadcast)
                    .Add("server", server)
                    .Add("bytes", static_cast<int64_t>(bytes))
                    .Text());
  Line(std::string("sent ") + (dataSet ? "data set " : "message ") + std::to_string(id) +
       (broadcast ? " (broadcast)" : "") + " to " + server + ", " + std::to_string(bytes) +
       " bytes of text");
}

void Events::Reply(int32_t rpcId, const std::string& text, const std::shared_ptr<CDataSet>& set) {
  if (json_)
    return Line(JsonObject()
                    .Add("event", "reply")
                    .Add("rpc", rpcId)
                    .Add("text", text)
                    .AddRaw("dataset", set ? DataSetJson(*set) : "null")
                    .Text());
  std::string out = text;
  if (set) {
    out += "\n" + TableText(*set);
    out.pop_back();
  }
  Line(out);
}

void Events::ErrorLine(const std::string& kind, int exitCode, const std::string& what,
                       const std::optional<Error>& error) {
  if (json_) {
    JsonObject object;
    object.Add("event", kind).Add("message", what);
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
  ErrorLine("warning", -1, what, error);
}

void Events::Fatal(int exitCode, const std::string& what, const std::optional<Error>& error) {
  ErrorLine("error", exitCode, what, error);
}

}  // namespace tolvern::tool
