// What the tool prints: one line per event, as readable text or as one JSON object per line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tolvern/datasets.h"
#include "tolvern/error.h"
#include "tolvern/message.h"
#include "tolvern/rpc.h"

namespace tolvern::tool {

/// `text` as a JSON string, quotes included. Bytes that are not valid UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

/// A data set as JSON: an array with one object per row, its columns in order.
std::string DataSetJson(const CDataSet& set);

/// A data set as a text table: a header of every column name (in the order first met; rows have
/// no common schema, so a row without a column shows an empty cell), a rule, one line per row.
/// Each line starts with `indent` and ends with "\n".
std::string TableText(const CDataSet& set, std::string_view indent = "");

/// Builds one JSON object: {"key":value,...} in the order the members are added.
class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view text);
  JsonObject& Add(std::string_view key, const char* text) {
    return Add(key, std::string_view(text));
  }
  JsonObject& Add(std::string_view key, int64_t number);
  JsonObject& Add(std::string_view key, int32_t number) { return Add(key, int64_t{number}); }
  JsonObject& Add(std::string_view key, bool flag);
  /// A member whose value is JSON already (an array, an object, null).
  JsonObject& AddRaw(std::string_view key, std::string_view json);
  std::string Text() const { return body_ + "}"; }

 private:
  std::string body_ = "{";
};

/// Prints the events of a command to stdout and its errors to stderr, in text or JSON, each
/// line flushed at once (the tool's output is often read by another program as it comes).
class Events {
 public:
  Events(bool json, std::ostream& out, std::ostream& err) : json_(json), out_(out), err_(err) {}

  bool Json() const noexcept { return json_; }

  void Listening(const std::string& address, const std::string& port);
  void Accepted(const std::string& client, int16_t code, const std::string& errorText);
  void Closed(const std::string& client);
  /// A received message; `relayed` when the server passed it on to its other clients.
  void Message(const CMessage& message, bool relayed);
  /// A call the server answered with `reply` (or could not: `replyError`).
  void Call(const CRPC& call, const std::string& reply, const std::string& replyError);
  void Connected(const std::string& server, const std::string& client);
  void ConnectionClosed(int16_t code, const std::string& errorText);
  void Sent(int32_t id, bool broadcast, const std::string& server, std::size_t bytes, bool dataSet);
  void Reply(int32_t rpcId, const std::string& text, const std::shared_ptr<CDataSet>& set);
  /// A problem that does not end the command (stderr).
  void Warning(const std::string& what, const std::optional<Error>& error);
  /// The error that ends the command (stderr).
  void Fatal(int exitCode, const std::string& what, const std::optional<Error>& error);

 private:
  void Line(const std::string& line);
  void ErrorLine(const std::string& kind, int exitCode, const std::string& what,
                 const std::optional<Error>& error);

  bool json_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace tolvern::tool
