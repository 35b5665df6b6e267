/// @file
/// A message record and its frame: "<!", five-digit ID, broadcast flag, text, "!>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tolvern/datasets.h"
#include "tolvern/detail/message_fields.h"
#include "tolvern/export.h"
#include "tolvern/rpc.h"

namespace tolvern {

/// One unit of traffic: a message ID, a broadcast flag and a text. On the receiving side it also
/// carries the ID of the connection end it came from and what its text decodes to.
///
/// Threads: a plain record without locks. Any thread may use it, one thread at a time; several
/// may read it at once while none changes it. A message an endpoint raises (SocketMSGReceive)
/// is the host's once the handler has returned, and may then go to another thread. Errors:
/// only what the comments name, and std::bad_alloc for want of memory.
class TOLVERN_API CMessage {
 public:
  /// An empty record: ID 0 (set one before sending), not a broadcast, empty text.
  CMessage() = default;

  /// The data set decoded from the text by ParseStream, or nullptr.
  std::shared_ptr<CDataSet> DataSet() const noexcept { return fields_.dataSet; }
  /// The call record decoded from the text of a message with ID 1, or nullptr.
  std::shared_ptr<CRPC> RPC() const noexcept { return fields_.rpc; }
  ///@{
  /// On the receiving side, the ID of the connection end it came from: the client ID at the
  /// server, the server ID at a client. Not part of the frame. Read and written; raises nothing.
  const std::string& FromClient() const noexcept {
    return fields_.fromClient ? *fields_.fromClient : detail::MessageFields::NoText();
  }
  void FromClient(const std::string& id) {
    fields_.fromClient = id.empty() ? nullptr : std::make_shared<const std::string>(id);
  }
  ///@}
  /// The message ID: 1 for a call, 1001 and up for the hosts' own messages.
  int32_t MessageID() const noexcept { return fields_.id; }
  /// Accepts 1 and 1001 up; anything else raises errc::kReservedMessageID (-2147171503, source
  /// "Tolvern.DLL", no suffix) and keeps the previous ID. An ID above 99999 is taken, but no
  /// frame can carry it (CreateStream raises 6).
  void MessageID(int32_t id);
  ///@{
  /// Whether the message is meant for all clients: the server relays a client's broadcast to
  /// its other clients. Read and written; raises nothing.
  bool Broadcast() const noexcept { return fields_.broadcast; }
  void Broadcast(bool broadcast) noexcept { fields_.broadcast = broadcast; }
  ///@}
  ///@{
  /// The message text, read and written; raises nothing. A text that is to travel must not
  /// contain "!>", the frame end (the endpoints' sends refuse it with 5).
  const std::string& Message() const noexcept { return fields_.text; }
  void Message(const std::string& text) { fields_.text = text; }
  void Message(std::string&& text) noexcept { fields_.text = std::move(text); }
  ///@}

  /// The frame of this record, its text written as it is. Raises errc::kOverflow (6) with the
  /// suffix " - Tolvern.DLL->CMessage.CreateStream()" for an ID that does not fit the five-digit
  /// field (negative or above 99999), so no frame can read back as another message.
  std::string CreateStream() const;
  /// Resets the record, then reads one frame (surrounding spaces allowed). False for text that
  /// is not a frame: malformed text is no error. An ID-1 text is decoded into RPC(), a data set
  /// stream into DataSet(); a text that does not decode leaves them nullptr and raises nothing.
  /// Raises errc::kOverflow (6) with the suffix " - Tolvern.DLL->CMessage.ParseStream()" for an
  /// ID field that does not fit 32 bits ("9e+990"), the record then left reset.
  bool ParseStream(std::string_view szStream);

 private:
  friend struct detail::MessageFields;  // how the library's receivers reach the fields
  detail::MessageFields fields_;
};

}  // namespace tolvern
