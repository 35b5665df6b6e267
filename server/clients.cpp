#include "server/clients.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "memory/large_text.h"
#include "messages/message_wire.h"
#include "messages/packet_size.h"
#include "server/server_impl.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

namespace tolvern {

namespace {

// Broadcast frames this short share the batch buffer, which holds this much.
constexpr std::size_t kBatchedFrame = 4 << 10;
constexpr std::size_t kBatchSize = 64 << 10;

}  // namespace

bool IsConnectionLostError(int32_t number) noexcept {
  namespace wsa = transport::wsa;
  switch (number) {
    case wsa::kNetworkDown:
    case wsa::kNetworkUnreachable:
    case wsa::kNetworkReset:
    case wsa::kConnectionAborted:
    case wsa::kConnectionReset:
    case wsa::kNotConnected:
    case wsa::kShutDown:
    case wsa::kTimedOut:
    case wsa::kHostDown:
    case wsa::kHostUnreachable:
    case 10091:  // WSASYSNOTREADY
      return true;
    default:
      return false;
  }
}

const std::shared_ptr<CClient>& CClients::Add(std::shared_ptr<CClient> ClientConnection,
                                              const std::string& ClientID) {
  colClients_.Add(std::move(ClientConnection), ClientID);
  return colClients_.Item(colClients_.Count());
}

const std::shared_ptr<CClient>& CClients::Item(const std::string& ClientID) const {
  return colClients_.Item(ClientID);
}

void CClients::Remove(const std::string& ClientID) {
  colClients_.Remove(ClientID);
}

bool CClients::Registered(const std::string& ClientID) const {
  return !detail::TrimSpaces(ClientID).empty() && colClients_.Contains(ClientID);
}

std::shared_ptr<CClient> CClients::GetClientByID(const std::string& ClientID) const {
  if (detail::TrimSpaces(ClientID).empty()) return nullptr;
  try {
    return colClients_.Item(ClientID);
  } catch (const Error&) {
    return nullptr;
  }
}

void CClients::SendMessage(const CMessage& oMessage, const std::string& szTargetClientID) {
  Traced("CClients.SendMessage", [&] {
    const detail::FrameText frame = Traced("CMessage.CreateStream", [&] {
      // A received frame whose ID the field cannot hold again goes on with the field it came in.
      const std::string_view arrivedId = detail::MessageWire::ArrivedIdField(oMessage);
      if (!arrivedId.empty())
        return detail::FrameText(arrivedId, oMessage.Broadcast(), oMessage.Message());
      return detail::FrameText(oMessage.MessageID(), oMessage.Broadcast(), oMessage.Message());
    });
    (void)SendFrame(frame, oMessage.FromClient(), szTargetClientID);
  });
}

int32_t CClients::SendMessage(int32_t lMessageID, bool bBroadcast, std::string_view szMessageText,
                              const std::string& szTargetClientID, std::string* owned) {
  return Traced("CClients.SendMessage", [&] {
    const detail::FrameText frame = Traced("CMessage.CreateStream", [&] {
      return detail::FrameText(lMessageID, bBroadcast, szMessageText);
    });
    return SendFrame(frame, std::string(), szTargetClientID, owned);
  });
}

int32_t CClients::SendFrame(const detail::FrameText& frame, const std::string& sender,
                            const std::string& szTargetClientID, std::string* owned) {
  const std::size_t size = static_cast<std::size_t>(mglobal::GetMaxPacketSize());
  if (!detail::TrimSpaces(szTargetClientID).empty()) {
    int32_t sent = 0;
    try {
      if (frame.Size() <= size) {
        // One piece: it goes out straight from the message's text.
        const std::shared_ptr<CClient> target = GetClientByID(szTargetClientID);
        if (!target || target->GetSocketState() != transport::state::kConnected) return 0;
        auto& connection = detail::ServerAccess::Of(*target);
        if (!connection.SendFramePiece(frame.Slice(0, size))) return 0;
        ++connection.counts.messagesOut;
        return 1;
      }
      detail::ForEachLongFramePiece(
          frame, owned, size, &memory::ReserveLargeText,
          [&](const auto& text, std::size_t at, std::size_t length, bool first) {
            const std::shared_ptr<CClient> target = GetClientByID(szTargetClientID);
            if (!target) return;
            auto& connection = detail::ServerAccess::Of(*target);
            if (connection.SendShared(text, at, length, false, first) && first) {
              ++connection.counts.messagesOut;
              sent = 1;
            }
          });
    } catch (const Error& e) {
      if (!IsConnectionLostError(e.Number())) throw;
    }
    return sent;
  }

  // One frame for every recipient, built once and shared by their queues (each counts what it
  // still owes); the pieces are slices of it. A short frame that goes in one piece is written
  // at the end of the buffer the other short broadcasts went into: a recipient's slices of
  // consecutive broadcasts are then one piece of its queue, extended, not copied. Sending runs
  // no host code, so the registry cannot change during the loops below.
  std::shared_ptr<const std::string> whole;
  std::size_t base = 0;  // where the frame starts in `whole`
  const bool batched = frame.Size() <= kBatchedFrame && frame.Size() <= size;
  if (batched) {
    if (!batch_ || kBatchSize - batchUsed_ < frame.Size()) {
      batch_ = std::make_shared<std::string>(kBatchSize, '\0');  // never resized after this
      batchUsed_ = 0;
    }
    base = batchUsed_;
    const detail::FrameSlice all = frame.Slice(0, frame.Size());
    for (std::size_t i = 0; i < all.count; ++i) {
      std::char_traits<char>::copy(batch_->data() + batchUsed_, all.parts[i].data(),
                                   all.parts[i].size());
      batchUsed_ += all.parts[i].size();
    }
    whole = batch_;
  }
  std::vector<bool> lost;  // recipients whose send failed, by position; made on a first loss
  int32_t sent = 0;
  const auto deliver = [&](const std::shared_ptr<const std::string>& text, std::size_t at,
                           std::size_t length, bool first) {
    std::size_t position = 0;
    for (const std::shared_ptr<CClient>& client : colClients_) {
      const std::size_t here = position++;
      if (!client || (!lost.empty() && lost[here])) continue;  // a null entry a host put in
      auto& connection = detail::ServerAccess::Of(*client);
      // A connection's ID is never an empty shared text (ShareText makes "" nullptr): a host's
      // own broadcast (no sender) skips only connections without an ID, read without a load.
      if (sender.empty() ? !connection.clientId : detail::TextOf(connection.clientId) == sender)
        continue;
      try {
        // Nothing is queued to a connection that is not connected.
        if (!connection.SendShared(text, at, length, batched, first)) continue;
        if (first) {
          ++connection.counts.messagesOut;
          ++sent;
        }
      } catch (const Error& e) {
        if (!IsConnectionLostError(e.Number())) throw;
        // The rest of this frame would only be garbage to the peer: skip it from now on.
        if (lost.empty()) lost.resize(static_cast<std::size_t>(colClients_.Count()));
        lost[here] = true;
      }
    }
  };
  if (batched) {
    deliver(whole, base, frame.Size(), true);
  } else {
    detail::ForEachLongFramePiece(frame, owned, size, &memory::ReserveLargeText, deliver);
  }
  return sent;
}

}  // namespace tolvern
