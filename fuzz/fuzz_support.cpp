/*
 * Checks the library's stream readers and writers against a plain second implementation of the
 * same text formats. The reference readers turn text into simple value structs, Snapshot turns
 * library objects into the same structs, and the equality operators compare the two. For the way
 * back, the write checks take what a writer produced, compare data set and RPC text with a naive
 * join, parse it again and compare snapshots. A mismatch or an unexpected error ends in Finding,
 * with Describe supplying readable values. Nothing is kept between calls, so the checks can run in
 * any order.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "common/numeric_text.h"
#include "tolvern/error.h"

namespace tolvern::fuzz {
namespace {

constexpr std::string_view kField = "\\F;\\";
constexpr std::string_view kColumnEnd = "\\C;\\";
constexpr std::string_view kRowEnd = "\\R;\\";
// Counts characters after outer spaces are trimmed. The shortest whole stream that reaches it is a
// one-letter name with an empty value: 1 + 4 + 4 + 4 = 13 with the field, column and row
// terminators.
constexpr std::size_t kDataSetMinimum = 13;
constexpr std::string_view kRpcSeparator = "{\\,\\}";
constexpr std::string_view kParamSeparator = "\\,\\";

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Folds ASCII letters only, whatever the locale, so bytes from 0x80 up compare exactly.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Shows control bytes and backslashes so a report can be pasted into a test.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and take
  // part in the range tests with the wrong value.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

bool IsAllowedRefusal(const Error& e) {
  return e.Number() == errc::kInvalidCall || e.Number() == errc::kOverflow;
}

}  // namespace

// The abort is what makes the fuzzer record the input as a crash. Since this never returns, a
// function with a result may end in a call to it without a return statement. The precision
// arguments are needed because a string_view need not end in a null byte.
[[noreturn]] void Finding(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "finding: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty())
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A field added to the struct must be added to both ties, or differences in it go unnoticed; the
// same holds for MessageValue.
bool RpcValue::operator==(const RpcValue& o) const {
  return std::tie(id, guid, params, dataSet, returnString) ==
         std::tie(o.id, o.guid, o.params, o.dataSet, o.returnString);
}

bool MessageValue::operator==(const MessageValue& o) const {
  return std::tie(id, broadcast, text, fromClient, rpc, dataSet) ==
         std::tie(o.id, o.broadcast, o.text, o.fromClient, o.rpc, o.dataSet);
}

// Keeps row and column order, so two sets with the same columns in another order compare as
// different.
Table Snapshot(const CDataSet& set) {
  Table table;
  for (const auto& row : set) {
    Require(row != nullptr, "a parsed data set holds an absent row");
    Row columns;
    for (const auto& column : *row)
      columns.emplace_back(column->ColumnName(), column->ColumnValue());
    table.push_back(std::move(columns));
  }
  return table;
}

RpcValue Snapshot(const CRPC& rpc) {
  RpcValue value;
  value.id = rpc.RPCID();
  value.guid = rpc.GUID();
  // The optional stays empty when the record has no parameter list, which keeps "absent" distinct
  // from an empty list in comparisons.
  if (auto params = rpc.ParamValues()) value.params.emplace(params->begin(), params->end());
  if (auto set = rpc.ReturnDataSet()) value.dataSet = Snapshot(*set);
  value.returnString = rpc.ReturnString();
  return value;
}

MessageValue Snapshot(const CMessage& message) {
  MessageValue value;
  value.id = message.MessageID();
  value.broadcast = message.Broadcast();
  value.text = message.Message();
  value.fromClient = message.FromClient();
  if (auto rpc = message.RPC()) value.rpc = Snapshot(*rpc);
  if (auto set = message.DataSet()) value.dataSet = Snapshot(*set);
  return value;
}

std::string Describe(const Table& table) {
  std::string out = "[";
  for (const auto& row : table) {
    out += "{";
    for (const auto& [name, value] : row) out += Quote(name) + "=" + Quote(value) + " ";
    out += "}";
  }
  return out + "]";
}

std::string Describe(const RpcValue& rpc) {
  std::string out = "{id " + std::to_string(rpc.id) + ", guid " + Quote(rpc.guid) + ", params ";
  if (rpc.params) {
    out += "[";
    for (const auto& p : *rpc.params) out += Quote(p) + " ";
    out += "]";
  } else {
    out += "absent";
  }
  out += ", data set " + (rpc.dataSet ? Describe(*rpc.dataSet) : std::string("absent"));
  return out + ", return " + Quote(rpc.returnString) + "}";
}

std::string Describe(const MessageValue& m) {
  std::string out = "{id " + std::to_string(m.id) + ", broadcast " + (m.broadcast ? "1" : "0") +
                    ", text " + Quote(m.text) + ", from " + Quote(m.fromClient);
  out += ", rpc " + (m.rpc ? Describe(*m.rpc) : std::string("absent"));
  out += ", data set " + (m.dataSet ? Describe(*m.dataSet) : std::string("absent"));
  return out + "}";
}

// Scans left to right without overlaps and returns one piece more than the separators found:
// "a!>b!>" split at "!>" gives "a", "b" and "". The pieces are views into the text, which must
// outlive them. The separator must not be empty, or the scan would never advance.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i + separator.size() <= text.size();) {
    if (text.substr(i, separator.size()) == separator) {
      pieces.push_back(text.substr(start, i - start));
      i += separator.size();
      start = i;
    } else {
      ++i;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// Strips spaces only; tabs, line breaks and null bytes count as content.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Returns nullopt when the text is no data set at all, but an empty table when it is one whose
// rows were all skipped.
std::optional<Table> ReferenceDataSet(std::string_view stream) {
  if (Trim(stream).size() < kDataSetMinimum) return std::nullopt;
  // Tested on the untrimmed text: a space behind the last row terminator makes the whole stream
  // unreadable, although the length test above ignores it.
  if (!EndsWith(stream, kRowEnd)) return std::nullopt;
  Table table;
  const auto rowPieces = Split(stream, kRowEnd);
  for (std::size_t r = 0; r + 1 < rowPieces.size(); ++r) {
    // The same minimum now applies to a row without its terminator, so names and values need 5
    // characters beside one field and one column separator. A row of name "ab" and value "cde" has
    // 2 + 4 + 3 + 4 = 13 and is read; with value "cd" it has 12 and is skipped.
    if (Trim(rowPieces[r]).size() < kDataSetMinimum) continue;
    Row row;
    const auto columnPieces = Split(rowPieces[r], kColumnEnd);
    for (std::size_t c = 0; c + 1 < columnPieces.size(); ++c) {
      const auto parts = Split(columnPieces[c], kField);
      // A bad column is dropped alone and the rest of its row survives. The name is trimmed only
      // for this test and stored with its spaces.
      if (parts.size() != 2 || Trim(parts[0]).empty()) continue;
      bool present = false;
      // The first column of a name wins; a later "CITY" behind "City" is ignored, value included.
      for (const auto& column : row) present = present || SameIgnoringCase(column.first, parts[0]);
      if (!present) row.emplace_back(std::string(parts[0]), std::string(parts[1]));
    }
    if (!row.empty()) table.push_back(std::move(row));
  }
  return table;
}

// Sets overflowed only when the call number does not fit, so a caller can tell that case from text
// that is no record.
std::optional<RpcValue> ReferenceRpc(std::string_view stream, bool& overflowed) {
  overflowed = false;
  if (Trim(stream).empty()) return std::nullopt;
  const auto fields = Split(stream, kRpcSeparator);
  // Five fields each end in a separator, so a split gives six pieces. The sixth is whatever
  // follows the last separator and is not looked at.
  if (fields.size() != 6) return std::nullopt;
  RpcValue rpc;
  overflowed = !detail::TryNumericTextToInt32(detail::GetNumericText(fields[0]), rpc.id);
  if (overflowed) return std::nullopt;
  rpc.guid = std::string(fields[1]);
  if (!fields[2].empty()) {
    const auto entries = Split(fields[2], kParamSeparator);
    // Entries in front of a separator are kept even when blank; only the one behind the last
    // separator must be non-blank to count.
    std::vector<std::string> params(entries.begin(), entries.end() - 1);
    if (!Trim(entries.back()).empty()) params.emplace_back(entries.back());
    if (!params.empty()) rpc.params = std::move(params);
  }
  // A field that is no data set leaves this empty without failing the record.
  rpc.dataSet = ReferenceDataSet(fields[3]);
  rpc.returnString = std::string(fields[4]);
  return rpc;
}

std::optional<MessageValue> ReferenceMessage(std::string_view frame, bool& overflowed) {
  overflowed = false;
  const std::string_view s = Trim(frame);
  // Ten is the frame with empty text: 2 for the opening, 5 for the ID, 1 for the broadcast flag, 2
  // for the closing. It also guarantees that body[5] below exists.
  if (s.size() < 10 || s.substr(0, 2) != "<!" || !EndsWith(s, "!>")) return std::nullopt;
  // For "<!010011hi!>" the body is "010011hi": ID field "01001", flag "1", text "hi".
  const std::string_view body = s.substr(2, s.size() - 4);
  MessageValue m;
  overflowed = !detail::TryNumericTextToInt32(detail::GetNumericText(body.substr(0, 5)), m.id);
  if (overflowed) return std::nullopt;
  m.broadcast = body[5] >= '1' && body[5] <= '9';
  m.text = std::string(body.substr(6));
  // ID 1 marks a call, so its text is never tried as a data set, even when it ends like one. The
  // raw text stays in the message in both cases.
  if (m.id == 1) {
    bool callNumberOverflowed = false;  // the message still parses, without a call record
    m.rpc = ReferenceRpc(m.text, callNumberOverflowed);
  } else if (Trim(m.text).size() > 12 && EndsWith(m.text, kRowEnd)) {
    m.dataSet = ReferenceDataSet(m.text);
  }
  return m;
}

namespace {

// The texts the writers produce when they do not refuse: everything joined, nothing checked,
// and a row that the reader would skip for its length given one more column terminator.
std::string JoinRow(const Row& row) {
  std::string piece;
  for (const auto& [name, value] : row)
    piece.append(name).append(kField).append(value).append(kColumnEnd);
  // Name "a" with value "b" gives 1 + 4 + 1 + 4 = 10, too short to be read back; one more
  // terminator makes it 14. The reader sees the addition as an empty column piece and drops it.
  if (!row.empty() && Trim(piece).size() < kDataSetMinimum) piece.append(kColumnEnd);
  return piece;
}

std::string Join(const Table& table) {
  std::string stream;
  for (const auto& row : table)
    if (!row.empty()) stream.append(JoinRow(row)).append(kRowEnd);
  return stream;
}

std::string Join(const RpcValue& rpc) {
  std::string params;
  // Each parameter gets a separator behind it, the last one too, so a blank last parameter is
  // still read back.
  if (rpc.params)
    for (const auto& p : *rpc.params) params.append(p).append(kParamSeparator);
  const std::string fields[] = {std::to_string(rpc.id), rpc.guid, params,
                                rpc.dataSet ? Join(*rpc.dataSet) : std::string(), rpc.returnString};
  std::string stream;
  for (const auto& field : fields) stream.append(field).append(kRpcSeparator);
  return stream;
}

}  // namespace

Table ExpectedAfterWriting(const Table& table) {
  Table kept;
  for (const auto& row : table)
    if (!row.empty()) kept.push_back(row);  // rows without columns are not written
  return kept;
}

namespace {

// The writer's text, or nullopt when it refuses with error 5 or 6; any other error is a finding.
template <class Write>
std::optional<std::string> WrittenOrRefused(Write&& write, std::string_view writer) {
  try {
    return write();
  } catch (const Error& e) {
    // A refusal is a valid answer and makes the caller skip its check, while any other error
    // number aborts here.
    Require(IsAllowedRefusal(e), std::string(writer) + " raised an unexpected error", e.what());
    return std::nullopt;
  }
}

// Parses what a writer wrote: raising is a finding.
template <class Parse>
bool ParseWritten(Parse&& parse, std::string_view reader) {
  try {
    return parse();
  } catch (const Error& e) {
    Finding(std::string(reader) + " raised on a written text", e.what());
  }
}

}  // namespace

void CheckDataSetWritesBack(const CDataSet& set) {
  const auto stream =
      WrittenOrRefused([&] { return set.CreateDataSetStream(); }, "CreateDataSetStream");
  if (!stream) return;
  const Table written = Snapshot(set);
  Require(*stream == Join(written), "CreateDataSetStream wrote other than the plain joined text",
          Quote(*stream));
  const Table expected = ExpectedAfterWriting(written);
  CDataSet back;
  const bool parsed =
      ParseWritten([&] { return back.ParseDataSetStream(*stream); }, "ParseDataSetStream");
  // A set without written rows gives an empty text, which the reader must refuse; the comparison
  // below then expects an empty table.
  Require(parsed == (Trim(*stream).size() >= kDataSetMinimum),
          "a written data set stream parses against the reader's minimum", Quote(*stream));
  Require(Snapshot(back) == expected, "a written data set reads back differently",
          "stream " + Quote(*stream) + "\nexpected " + Describe(expected) + "\ngot " +
              Describe(Snapshot(back)));
}

void CheckRpcWritesBack(const CRPC& rpc) {
  const auto stream = WrittenOrRefused([&] { return rpc.CreateRPCStream(); }, "CreateRPCStream");
  if (!stream) return;
  RpcValue expected = Snapshot(rpc);
  Require(*stream == Join(expected), "CreateRPCStream wrote other than the plain joined text",
          Quote(*stream));
  // The data set field reads back as a set when its text passes the reader's minimum, even
  // if every row in it is too short to be read.
  if (expected.dataSet) {
    if (Trim(Join(*expected.dataSet)).size() >= kDataSetMinimum)
      expected.dataSet = ExpectedAfterWriting(*expected.dataSet);
    else
      expected.dataSet.reset();
  }
  CRPC back;
  Require(ParseWritten([&] { return back.ParseRPCStream(*stream); }, "ParseRPCStream"),
          "a written RPC stream does not parse", Quote(*stream));
  // Expected was adjusted above to what the reader can return, so this compares the record after a
  // round trip and not its original data set field.
  Require(Snapshot(back) == expected, "a written RPC record reads back differently",
          "stream " + Quote(*stream) + "\nexpected " + Describe(expected) + "\ngot " +
              Describe(Snapshot(back)));
}

// Relies on the round trip alone: unlike the two checks above, it does not compare the frame with
// a joined text.
void CheckMessageWritesBack(const CMessage& message) {
  const auto frame = WrittenOrRefused([&] { return message.CreateStream(); }, "CreateStream");
  if (!frame) return;
  CMessage back;
  Require(ParseWritten([&] { return back.ParseStream(*frame); }, "ParseStream"),
          "a written frame does not parse", Quote(*frame));
  MessageValue expected = Snapshot(message);
  expected.fromClient.clear();  // not part of the frame
  Require(Snapshot(back) == expected, "a written message reads back differently",
          "frame " + Quote(*frame) + "\nexpected " + Describe(expected) + "\ngot " +
              Describe(Snapshot(back)));
}

// Returns false and leaves input untouched when the two header bytes are missing. The events and
// the stream point into data, so they are valid only as long as it is.
bool SplitEventInput(const uint8_t* data, std::size_t size, EventInput& input) {
  if (size < 2) return false;
  // Selector 0 gives limit 0; the others give 10 to 264, so no nonzero limit is below the shortest
  // frame of 10 bytes.
  input.limit = data[0] == 0 ? 0 : 9 + static_cast<int64_t>(data[0]);
  // Clipped to the bytes present. With 7 bytes starting 5, 2, the limit is 14, the next 2 bytes
  // are events and the last 3 are the stream.
  input.eventCount = std::min<std::size_t>(data[1], size - 2);
  input.events = data + 2;
  input.stream = std::string_view(reinterpret_cast<const char*>(data + 2 + input.eventCount),
                                  size - 2 - input.eventCount);
  return true;
}

}  // namespace tolvern::fuzz
