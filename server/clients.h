// CClients: a server endpoint's registry of accepted connections, in registration order, each
// under its client ID (compared without regard to case), and the sending of a message's frame to
// one of them or to all, cut into pieces no longer than the thread's maximum packet size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "messages/frame_text.h"
#include "tolvern/collection.h"
#include "tolvern/message.h"
#include "tolvern/server_socket.h"

namespace tolvern {

class CClients {
 public:
  using Clients = CServerSocket::Clients;

  /// Registers `ClientConnection` under `ClientID`; raises 457 when the ID is registered.
  const std::shared_ptr<CClient>& Add(std::shared_ptr<CClient> ClientConnection,
                                      const std::string& ClientID);
  /// The connection under `ClientID`; raises 5 when there is none.
  const std::shared_ptr<CClient>& Item(const std::string& ClientID) const;
  int32_t Count() const noexcept { return colClients_.Count(); }
  /// Unregisters the connection under `ClientID`; raises 5 when there is none.
  void Remove(const std::string& ClientID);
  Clients::const_iterator begin() const { return colClients_.begin(); }
  Clients::const_iterator end() const { return colClients_.end(); }

  /// Sends the frame of `oMessage` to the connection `szTargetClientID`, or, when that is blank,
  /// to every connected connection except the message's sender (its FromClient). A broadcast's
  /// frame is built once and shared by all the recipients' queues. A recipient whose send fails
  /// with a network error is skipped for the rest of the message; a targeted send ends silently
  /// on one.
  void SendMessage(const CMessage& oMessage, const std::string& szTargetClientID = std::string());
  /// The same for a message given by its parts (the server endpoint's own messages, whose
  /// sender is empty): the text is sent without a record made of it. Returns how many
  /// connections it was handed to.
  /// With `owned` (the host's text, given up, which `szMessageText` views), a frame longer
  /// than one packet is sent from that text, taken over, instead of a copy.
  int32_t SendMessage(int32_t lMessageID, bool bBroadcast, std::string_view szMessageText,
                      const std::string& szTargetClientID, std::string* owned = nullptr);
  /// Whether a connection is registered under `ClientID` (a blank ID is none).
  bool Registered(const std::string& ClientID) const;

  /// The collection itself, not a copy.
  Clients& GetPrivateCollection() noexcept { return colClients_; }

 private:
  /// Returns how many connections the frame's first piece was handed to.
  int32_t SendFrame(const detail::FrameText& frame, const std::string& sender,
                    const std::string& szTargetClientID, std::string* owned = nullptr);
  /// The connection under `ClientID`, or nullptr for a blank or unregistered ID.
  std::shared_ptr<CClient> GetClientByID(const std::string& ClientID) const;

  Clients colClients_;
  /// The buffer that short broadcasts are written into one after another and that their
  /// recipients' queues share (see SendFrame): a chunk of fixed capacity, made at its full size
  /// and only written in place after that, so its bytes never move while a queue holds a slice
  /// of them. `batchUsed_` bytes of it are written. A full one is left to the queues that still
  /// reference it.
  std::shared_ptr<std::string> batch_;
  std::size_t batchUsed_ = 0;
};

/// True for the Windows Sockets numbers that end a send to a connection silently: the network or
/// the peer went away.
bool IsConnectionLostError(int32_t number) noexcept;

}  // namespace tolvern
