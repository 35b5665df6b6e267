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

}  // namespace

void CMessage::MessageID(int32_t id) {
  if (id != 1 && id < 1001)
    throw Error(errc::kReservedMessageID, "Tolvern.DLL",
                "System message ID is reserved from 1 to 1000.  The system message ID you have "
                "entered has not yet been implemented");
  id_ = id;
}

std::string CMessage::CreateStream() const {
  return Traced("CMessage.CreateStream",
                [&] { return detail::FrameText(id_, broadcast_, text_).Join(); });
}

bool CMessage::ParseStream(std::string_view szStream) {
  return Traced("CMessage.ParseStream", [&] {
    const std::string_view s = detail::TrimSpaces(szStream);
    const bool framed = s.size() >= kMinimumFrame &&
                        s.substr(0, kFrameStart.size()) == kFrameStart &&
                        detail::EndsWith(s, kFrameEnd);
    std::string text;
    if (framed) text.assign(s.substr(kHeadLength, s.size() - kHeadLength - kFrameEnd.size()));
    return ParseParts(framed, s.substr(0, framed ? kHeadLength : 0), std::move(text));
  });
}

bool CMessage::ParseFrame(std::string_view head, std::string&& text) {
  return Traced("CMessage.ParseStream", [&] { return ParseParts(true, head, std::move(text)); });
}

bool CMessage::ParseParts(bool framed, std::string_view head, std::string&& text) {
  // Everything is read before the reset: `head` may lie in this record's own text.
  int32_t id = 0;
  bool idFits = true;
  bool broadcast = false;
  if (framed) {
    idFits = ReadMessageID(head.substr(kFrameStart.size(), kIdLength), id);
    broadcast = ReadBroadcast(head[kHeadLength - 1]);
  }

  id_ = 0;
  broadcast_ = false;
  fromClient_.reset();
  text_.clear();
  dataSet_.reset();
  rpc_.reset();
  keptIdField_ = false;
  if (!framed) return false;
  if (!idFits) throw Error::Standard(errc::kOverflow);

  id_ = id;
  broadcast_ = broadcast;
  if (id < 0 || id > detail::kMaxFrameID) {
    // The field cannot be written with this ID again: a relay passes the field on as it came.
    head.substr(kFrameStart.size(), kIdLength).copy(arrivedIdField_, kIdLength);
    keptIdField_ = true;
  }
  text_ = std::move(text);
  detail::MessageWire::DecodeText(*this);
  return true;
}

namespace detail {

void MessageWire::DecodeText(CMessage& message) {
  if (message.id_ == 1) {
    message.rpc_ = ParseRPCFromMessage(message.text_, message.FromClient());
  } else if (TrimSpaces(message.text_).size() > kDataSetThreshold &&
             EndsWith(message.text_, kRowEnd)) {
    message.dataSet_ = ParseDataSetFromMessage(message.text_);
  }
}

bool MessageWire::ParseReceived(CMessage& message, std::string_view frame) {
  const std::string_view field = frame.substr(kFrameStart.size(), kIdLength);
  int32_t id = 0;
  const bool idFits = ReadMessageID(field, id);
  message.text_.assign(frame.data() + kHeadLength, frame.size() - kHeadLength - kFrameEnd.size());
  message.id_ = id;
  message.broadcast_ = ReadBroadcast(frame[kHeadLength - 1]);
  message.fromClient_.reset();
  message.dataSet_.reset();
  message.rpc_.reset();
  message.keptIdField_ = false;
  if (!idFits) {
    message.id_ = 0;
    message.broadcast_ = false;
    message.text_.clear();
    throw Error::Standard(errc::kOverflow);
  }
  if (id < 0 || id > kMaxFrameID) {
    field.copy(message.arrivedIdField_, kIdLength);
    message.keptIdField_ = true;
  }
  DecodeText(message);
  return true;
}

}  // namespace detail

}  // namespace tolvern
