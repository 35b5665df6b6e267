#include "records.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tolvern/collection.h"
#include "tolvern/error.h"

namespace tolvern::tool {
namespace {

/// Characters a terminal shows for `text` (UTF-8 code points), for lining up table columns.
std::size_t DisplayWidth(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void RightTrim(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

bool AllUtf8(const CDataSet& set) {
  for (const auto& row : set) {
    if (!row) continue;
    for (const auto& column : *row)
      if (!IsUtf8(column->ColumnName()) || !IsUtf8(column->ColumnValue())) return false;
  }
  return true;
}

}  // namespace

std::string EscapeText(std::string_view text) {
  // Most texts need no escape at all: their plain start is copied in one go.
  std::size_t plain = 0;
  for (; plain < text.size(); ++plain) {
    const auto byte = static_cast<unsigned char>(text[plain]);
    if (byte == '\\' || byte < 0x20 || byte == 0x7F) break;
  }
  std::string out(text.substr(0, plain));
  if (plain == text.size()) return out;
  out.reserve(text.size() + 8);
  for (const char c : text.substr(plain)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string DataSetJson(const CDataSet& set) {
  std::string out = "[";
  for (const auto& row : set) {
    if (out.size() > 1) out += ",";
    JsonObject object;
    if (row)
      for (const auto& column : *row) object.AddPlain(column->ColumnName(), column->ColumnValue());
    out += object.Text();
  }
  return out + "]";
}

void AddDataSet(JsonObject& object, std::string_view key, const CDataSet& set) {
  object.AddRaw(key, DataSetJson(set));
  if (AllUtf8(set)) return;
  try {
    object.AddRaw(std::string(key) + "Base64", "\"" + Base64(set.CreateDataSetStream()) + "\"");
  } catch (const Error&) {
    // A set that cannot be written again: the message's text carries its bytes.
  }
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
    for (const auto& name : names) line.push_back(EscapeText(row ? row->GetColumnValue(name) : ""));
    cells.push_back(std::move(line));
  }
  std::vector<std::size_t> widths;
  for (std::size_t c = 0; c < names.size(); ++c) {
    std::size_t width = DisplayWidth(EscapeText(names[c]));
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
  for (const auto& name : names) header.push_back(EscapeText(name));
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

std::string MalformedReason(const CMessage& message) {
  const int32_t id = message.MessageID();
  if (id == 1) return message.RPC() ? "" : "its ID is 1 (a call) but its text is no call record";
  if (id <= 0)
    return "its ID field reads " + std::to_string(id) +
           ", which no host sends (IDs are 1 and 1001 up)";
  if (id <= 1000) return "its ID " + std::to_string(id) + " is reserved (IDs are 1 and 1001 up)";
  const std::string& text = message.Message();
  const std::size_t first = text.find_first_not_of(' ');
  const std::size_t last = text.find_last_not_of(' ');
  const std::size_t trimmed = first == std::string::npos ? 0 : last - first + 1;
  const bool endsLikeDataSet =
      trimmed > 12 && text.size() >= 4 && text.compare(text.size() - 4, 4, "\\R;\\") == 0;
  // The reader takes almost any such text, but a writer never sends a data set without rows
  // as anything but empty text.
  if (endsLikeDataSet && (!message.DataSet() || message.DataSet()->CountRows() == 0))
    return "its text ends like a data set (\"\\R;\\\") but holds no row that reads";
  return "";
}

std::optional<std::string> FrameOf(const CMessage& message) {
  CMessage copy;
  try {
    copy.MessageID(message.MessageID());
  } catch (const Error&) {
    // A reserved ID as it arrived: the frame is the same five-digit field.
    if (message.MessageID() < 0 || message.MessageID() > 99999) return std::nullopt;
    char field[8];
    std::snprintf(field, sizeof field, "%05d", static_cast<int>(message.MessageID()));
    return "<!" + std::string(field) + (message.Broadcast() ? "1" : "0") + message.Message() + "!>";
  }
  copy.Broadcast(message.Broadcast());
  copy.Message(message.Message());
  try {
    return copy.CreateStream();
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace tolvern::tool
