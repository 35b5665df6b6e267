// A message record and its frame: "<!", five-digit ID, broadcast flag, text, "!>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tolvern/datasets.h"
#include "tolvern/export.h"
#include "tolvern/rpc.h"

namespace tolvern {

namespace detail {
struct MessageWire;
}

/// One unit of traffic: a message ID, a broadcast flag and a text. On the receiving side it also
/// carries the ID of the connection end it came from and what its text decodes to.
class TOLVERN_API CMessage {
 public:
  /// An empty record: ID 0 (set one before sending), not a broadcast, empty text.
  CMessage() = default;

  /// The data set decoded from the text by ParseStream, or nullptr.
  std::shared_ptr<CDataSet> DataSet() const noexcept { return dataSet_; }
  /// The call record decoded from the text of a message with ID 1, or nullptr.
  std::shared_ptr<CRPC> RPC() const noexcept { return rpc_; }
  /// On the receiving side, the ID of the connection end it came from: the client ID at the
  /// server, the server ID at a client. Not part of the frame.
  const std::string& FromClient() const noexcept { return fromClient_ ? *fromClient_ : NoText(); }
  void FromClient(const std::string& id) {
    fromClient_ = id.empty() ? nullptr : std::make_shared<const std::string>(id);
  }
  /// The message ID: 1 for a call, 1001 and up for the hosts' own messages.
  int32_t MessageID() const noexcept { return id_; }
  /// Accepts 1 and 1001 up; anything else raises -2147171503 and keeps the previous ID.
  void MessageID(int32_t id);
  /// Whether the message is meant for all clients: the server relays a client's broadcast to
  /// its other clients.
  bool Broadcast() const noexcept { return broadcast_; }
  void Broadcast(bool broadcast) noexcept { broadcast_ = broadcast; }
  /// The message text. A text that is to travel must not contain "!>", the frame end.
  const std::string& Message() const noexcept { return text_; }
  void Message(const std::string& text) { text_ = text; }
  void Message(std::string&& text) noexcept { text_ = std::move(text); }

  /// The frame of this record. Raises 6 for an ID that does not fit the five-digit field
  /// (negative or above 99999), so no frame can read back as another message.
  std::string CreateStream() const;
  /// Resets the record, then reads one frame (surrounding spaces allowed). False for text that
  /// is not a frame; an ID-1 text is decoded into RPC(), a data set stream into DataSet().
  bool ParseStream(std::string_view szStream);

 private:
  friend struct detail::MessageWire;  // the receivers and the relay (messages/message_wire.h)
  static const std::string& NoText() noexcept {
    static const std::string empty;
    return empty;
  }
  // ParseStream of the frame `head` + `text` + "!>", where `head` is the 8 bytes from "<!" to
  // the broadcast flag; takes over `text`'s storage instead of copying it (a receiver joining
  // a large frame builds the text once).
  bool ParseFrame(std::string_view head, std::string&& text);
  // The steps of ParseStream after the frame's parts are found.
  bool ParseParts(bool framed, std::string_view head, std::string&& text);

  std::shared_ptr<CDataSet> dataSet_;
  std::shared_ptr<CRPC> rpc_;
  // Shared by every message of one connection, so that stamping a message costs no copy.
  std::shared_ptr<const std::string> fromClient_;
  std::string text_;
  int32_t id_ = 0;
  bool broadcast_ = false;
  // The ID field as it arrived, kept only for an ID the five-digit field cannot be written
  // with again (such as "1e+05"), so that a relay passes the frame on as it came.
  bool keptIdField_ = false;
  char arrivedIdField_[5] = {};
};

}  // namespace tolvern
