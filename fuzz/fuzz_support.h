// Shared by the fuzz targets: plain-value snapshots of the records, naive reference readers
// written as plainly as the formats' rules read (split, trim, compare; no shortcuts), and the
// write-back checks. A disagreement is a finding: it is printed and the process aborts, so
// libFuzzer keeps the input as a crash artifact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvern/datasets.h"
#include "tolvern/message.h"
#include "tolvern/rpc.h"

namespace tolvern::fuzz {

// ---- Findings ----

/// Prints "finding: <what>" (and `detail` when given) and aborts.
[[noreturn]] void Finding(std::string_view what, std::string_view detail = {});

/// Aborts with a finding unless `condition` holds.
inline void Require(bool condition, std::string_view what, std::string_view detail = {}) {
  if (!condition) Finding(what, detail);
}

// ---- Snapshots ----

using Row = std::vector<std::pair<std::string, std::string>>;  // (name, value) in order
using Table = std::vector<Row>;

struct RpcValue {
  int32_t id = 0;
  std::string guid;
  std::optional<std::vector<std::string>> params;  // nullopt: absent
  std::optional<Table> dataSet;                    // nullopt: absent
  std::string returnString;
  bool operator==(const RpcValue& o) const;
};

struct MessageValue {
  int32_t id = 0;
  bool broadcast = false;
  std::string text;
  std::string fromClient;
  std::optional<RpcValue> rpc;
  std::optional<Table> dataSet;
  bool operator==(const MessageValue& o) const;
};

Table Snapshot(const CDataSet& set);
RpcValue Snapshot(const CRPC& rpc);
MessageValue Snapshot(const CMessage& message);

/// A readable form for finding reports.
std::string Describe(const Table& table);
std::string Describe(const RpcValue& rpc);
std::string Describe(const MessageValue& message);

// ---- Reference readers ----

/// The pieces between the occurrences of `separator`, scanning from the left; n occurrences
/// give n + 1 pieces, empty ones included.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);

/// `text` without leading and trailing spaces.
std::string_view Trim(std::string_view text);

/// ParseDataSetStream into an empty set: nullopt for false, else the rows read.
std::optional<Table> ReferenceDataSet(std::string_view stream);

/// ParseRPCStream into a fresh record: nullopt for false, and also where the call number
/// overflows (ParseRPCStream raises error 6), which sets `overflowed`.
std::optional<RpcValue> ReferenceRpc(std::string_view stream, bool& overflowed);

/// ParseStream into a fresh record: nullopt for false, and also where the ID overflows
/// (ParseStream raises error 6), which sets `overflowed`.
std::optional<MessageValue> ReferenceMessage(std::string_view frame, bool& overflowed);

// ---- Inputs ----

/// The shape of an input that plays arrivals: [limit selector] [event count k] [k events]
/// stream... A limit selector of 0 means the default buffer limit, n means 9 + n bytes.
struct EventInput {
  int64_t limit = 0;
  const uint8_t* events = nullptr;
  std::size_t eventCount = 0;
  std::string_view stream;
  std::size_t taken = 0;  // bytes of the stream handed out so far

  /// The next `length` bytes of the stream (fewer at its end).
  std::string_view Next(std::size_t length) {
    const std::string_view bytes = stream.substr(taken, length);
    taken += bytes.size();
    return bytes;
  }
  /// The bytes of the stream not handed out yet.
  std::string_view Rest() { return Next(stream.size()); }
};

/// Splits an input as above; false when it is too short to hold the two leading bytes.
bool SplitEventInput(const uint8_t* data, std::size_t size, EventInput& input);

// ---- Write-back checks ----

/// What a parsed set reads back as after CreateDataSetStream: its rows that hold columns, as
/// they are (a row shorter than the reader's minimum is written with one more column terminator,
/// so it reads back too). Nothing else may change.
Table ExpectedAfterWriting(const Table& table);

/// Writes the set back: unless the writer refuses with error 5 or 6, it must write the plain
/// joined text, and that must parse into the same rows (less those under the reader's minimum).
void CheckDataSetWritesBack(const CDataSet& set);

/// Writes the record back and parses the stream into a new record: it must give the same
/// record (a data set as above; one whose whole text is under the reader's minimum comes back
/// absent), unless the writer refuses with error 5 or 6.
void CheckRpcWritesBack(const CRPC& rpc);

/// Writes the record's frame and parses it into a new record: it must give the same record,
/// decoded RPC and data set included, unless the writer refuses with error 5 or 6.
void CheckMessageWritesBack(const CMessage& message);

}  // namespace tolvern::fuzz
