// CMessage: the record and its frame "<!" + ID "0000#" + flag + text + "!>".
#include "tolvern/message.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "common/numeric_text.h"
#include "common/text.h"
#include "messages/frame_text.h"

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

// Whether `part` lies in `text`'s storage.
bool Within(std::string_view part, const std::string& text) {
  const std::less_equal<const char*> notAfter;
  return notAfter(text.data(), part.data()) && notAfter(part.data(), text.data() + text.capacity());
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
    if (!framed) return ParseParts(false, std::string_view(), std::string());
    const std::string_view head = s.substr(0, kHeadLength);
    const std::string_view body = s.substr(kHeadLength, s.size() - kHeadLength - kFrameEnd.size());
    if (Within(s, text_)) return ParseParts(true, head, std::string(body));
    // The text goes into this record's own storage: a received record reuses its room.
    std::string text = std::move(text_);
    try {
      text.assign(body);
    } catch (...) {
      text_ = std::move(text);
      throw;
    }
    return ParseParts(true, head, std::move(text));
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
  char idField[kIdLength] = {};
  if (framed) {
    idFits = ReadMessageID(head.substr(kFrameStart.size(), kIdLength), id);
    broadcast = ReadBroadcast(head[kHeadLength - 1]);
    head.substr(kFrameStart.size(), kIdLength).copy(idField, kIdLength);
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
    std::copy(idField, idField + kIdLength, arrivedIdField_);
    keptIdField_ = true;
  }
  text_ = std::move(text);
  if (id_ == 1) {
    rpc_ = ParseRPCFromMessage(text_, FromClient());
  } else if (detail::TrimSpaces(text_).size() > kDataSetThreshold &&
             detail::EndsWith(text_, kRowEnd)) {
    dataSet_ = ParseDataSetFromMessage(text_);
  }
  return true;
}

}  // namespace tolvern
