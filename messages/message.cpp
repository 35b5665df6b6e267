// CMessage: the record and its frame "<!" + ID "0000#" + flag + text + "!>".
#include "tolvern/message.h"

#include <algorithm>
#include <string_view>

#include "common/numeric_text.h"
#include "common/text.h"
#include "messages/frame_text.h"
#include "messages/message_wire.h"

namespace tolvern {
namespace {

using detail::kFrameEnd;
using detail::kFrameStart;
using detail::kHeadLength;
using detail::kIdLength;
using detail::kMinimumFrame;
constexpr std::string_view kRowEnd = "\\R;\\";
// A text longer than this (trimmed) that ends in the row terminator is read as a data set.
constexpr std::size_t kDataSetThreshold = 12;

// The call record of an ID-1 text, or nullptr. Never fails.
std::shared_ptr<CRPC> ParseRPCFromMessage(const std::string& text, const std::string& fromClient) {
  try {
    auto rpc = std::make_shared<CRPC>();
    if (!rpc->ParseRPCStream(text)) return nullptr;
    rpc->RPCSender(fromClient);
    return rpc;
  } catch (...) {
    return nullptr;
  }
}

// The data set of a data set stream, or nullptr. Never fails.
std::shared_ptr<CDataSet> ParseDataSetFromMessage(const std::string& text) {
  try {
    auto dataSet = std::make_shared<CDataSet>();
    if (!dataSet->ParseDataSetStream(text)) return nullptr;
    return dataSet;
  } catch (...) {
    return nullptr;
  }
}

// The ID field as GetNumericText and the integer conversion read it; five plain digits, the
// field as every sender writes it, are read directly.
bool ReadMessageID(std::string_view field, int32_t& id) {
  const bool plain =
      field.size() == kIdLength &&
      std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!plain) return detail::TryNumericTextToInt32(detail::GetNumericText(field), id);
  id = 0;
  for (char c : field) id = id * 10 + (c - '0');
  return true;
}

// The flag as GetNumericText reads one character: only a digit is a number, and any digit but
// 0 is true.
bool ReadBroadcast(char flag) {
  return flag >= '1' && flag <= '9';
}

// What the text of a record just parsed decodes to: a call for ID 1, or a data set.
void DecodeText(detail::MessageFields& fields) {
  if (fields.id == 1) {
    fields.rpc = ParseRPCFromMessage(fields.text, detail::TextOf(fields.fromClient));
  } else if (detail::TrimSpaces(fields.text).size() > kDataSetThreshold &&
             detail::EndsWith(fields.text, kRowEnd)) {
    fields.dataSet = ParseDataSetFromMessage(fields.text);
  }
}

// The steps of ParseStream after the frame's parts are found: `head` is the 8 bytes from "<!"
// to the broadcast flag, `text` what lies between it and "!>".
bool ParseParts(detail::MessageFields& fields, bool framed, std::string_view head,
                std::string&& text) {
  // Everything is read before the reset: `head` may lie in this record's own text.
  int32_t id = 0;
  bool idFits = true;
  bool broadcast = false;
  if (framed) {
    idFits = ReadMessageID(head.substr(kFrameStart.size(), kIdLength), id);
    broadcast = ReadBroadcast(head[kHeadLength - 1]);
  }

  fields.id = 0;
  fields.broadcast = false;
  fields.fromClient.reset();
  fields.text.clear();
  fields.dataSet.reset();
  fields.rpc.reset();
  fields.keptIdField = false;
  if (!framed) return false;
  if (!idFits) throw Error::Standard(errc::kOverflow);

  fields.id = id;
  fields.broadcast = broadcast;
  if (id < 0 || id > detail::kMaxFrameID) {
    // The field cannot be written with this ID again: a relay passes the field on as it came.
    head.substr(kFrameStart.size(), kIdLength).copy(fields.arrivedIdField, kIdLength);
    fields.keptIdField = true;
  }
  fields.text = std::move(text);
  DecodeText(fields);
  return true;
}

}  // namespace

void CMessage::MessageID(int32_t id) {
  detail::CheckMessageID(id);
  fields_.id = id;
}

std::string CMessage::CreateStream() const {
  return Traced("CMessage.CreateStream", [&] {
    return detail::FrameText(fields_.id, fields_.broadcast, fields_.text).Join();
  });
}

bool CMessage::ParseStream(std::string_view szStream) {
  return Traced("CMessage.ParseStream", [&] {
    const std::string_view s = detail::TrimSpaces(szStream);
    const bool framed = s.size() >= kMinimumFrame &&
                        s.substr(0, kFrameStart.size()) == kFrameStart &&
                        detail::EndsWith(s, kFrameEnd);
    std::string text;
    if (framed) text.assign(s.substr(kHeadLength, s.size() - kHeadLength - kFrameEnd.size()));
    return ParseParts(fields_, framed, s.substr(0, framed ? kHeadLength : 0), std::move(text));
  });
}

namespace detail {

bool MessageWire::ParseFrame(CMessage& message, std::string_view head, std::string&& text) {
  return Traced("CMessage.ParseStream", [&] {
    return ParseParts(MessageFields::Of(message), true, head, std::move(text));
  });
}

bool MessageWire::ParseReceived(CMessage& message, std::string_view frame) {
  MessageFields& fields = MessageFields::Of(message);
  const std::string_view field = frame.substr(kFrameStart.size(), kIdLength);
  int32_t id = 0;
  const bool idFits = ReadMessageID(field, id);
  fields.text.assign(frame.data() + kHeadLength, frame.size() - kHeadLength - kFrameEnd.size());
  fields.id = id;
  fields.broadcast = ReadBroadcast(frame[kHeadLength - 1]);
  fields.fromClient.reset();
  fields.dataSet.reset();
  fields.rpc.reset();
  fields.keptIdField = false;
  if (!idFits) {
    fields.id = 0;
    fields.broadcast = false;
    fields.text.clear();
    throw Error::Standard(errc::kOverflow);
  }
  if (id < 0 || id > kMaxFrameID) {
    field.copy(fields.arrivedIdField, kIdLength);
    fields.keptIdField = true;
  }
  DecodeText(fields);
  return true;
}

}  // namespace detail

}  // namespace tolvern
