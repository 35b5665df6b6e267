// The state and the inner working of CClientSocket. client_socket.cpp holds the connection and
// sending, client_receive.cpp the receive path, the stored replies and the calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/reply_store.h"
#include "common/raise_event.h"
#include "memory/large_text.h"
#include "messages/frame_buffer.h"
#include "messages/message_wire.h"
#include "messages/read_pacing.h"
#include "tolvern/client_socket.h"
#include "tolvern/event_loop.h"
#include "tolvern/message.h"
#include "tolvern/rpc.h"
#include "tolvern/statistics.h"
#include "transport/socketx.h"
#include "transport/tls_context.h"

namespace tolvern {

using detail::RaiseEvent;

class CClientSocket::Impl {
 public:
  static constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};
  static constexpr std::chrono::microseconds kDefaultRPCPollTime{200};
  static constexpr std::chrono::microseconds kMaxRPCPollTime{200};

  explicit Impl(CClientSocket& owner) : owner_(owner) {
    buffer_.SetReserveText(&memory::ReserveLargeText);
    buffer_.SetReserveGrowingText(&memory::ReserveGrowingText);
    buffer_.CountInto(&arrivedTally_);
  }
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // ---- Connection and sending (client_socket.cpp) ----
  void Connect(const std::string& szServerAddress, int32_t lServerPort);
  void CloseSocket();
  /// With `owned` (the host's text, given up), a message longer than one packet is sent from
  /// that text, taken over, instead of a copy.
  void SendMessage(int32_t lMessageID, const std::string& szMessageText, bool bBroadcast,
                   std::string* owned = nullptr);
  void SendMessageObject(int32_t lMessageID, const std::shared_ptr<CDataSet>& oDataSet,
                         bool bBroadcast);
  /// Applies at once: a connection whose backlog is already past the new bound is closed
  /// (SocketClose 10053 follows from the loop).
  void SetMaxQueueSize(int64_t bytes);
  void SetMaxPendingSize(int64_t bytes);
  void SetLingerTime(std::chrono::milliseconds time);
  void SetKeepAlive(std::chrono::seconds idle);
  void SetConnectTimeout(std::chrono::milliseconds timeout) noexcept;
  void SetRPCPollTime(std::chrono::microseconds time);
  Statistics GetStatistics() const;

  // ---- Reconnecting (client_reconnect.cpp) ----
  /// The host's Connect: its address and port are the ones reconnected to from now on, and a
  /// pending try is cancelled.
  void HostConnect(const std::string& szServerAddress, int32_t lServerPort);
  void SetReconnect(std::chrono::milliseconds min, std::chrono::milliseconds max);
  /// Cancels a pending try and ends the tries of the loss before (CloseSocket, a host's
  /// Connect, SetReconnect(0, 0)).
  void StopReconnecting() noexcept;

  // ---- Receiving and calls (client_receive.cpp) ----
  /// Builds and sends the request; returns its GUID, made distinct from the GUIDs of the calls
  /// in flight and of the stored replies.
  std::string SendRPCRequest(int32_t lRPCID, const ValueList* values);
  /// Waits in the event loop until the reply for `guid` is stored, then takes it out.
  std::shared_ptr<CRPC> GetRPCReturn(const std::string& guid, int32_t limitSeconds);
  /// Drops the stored replies (a new connection starts over). Messages already read are still
  /// raised.
  void DropReceived();

  std::unique_ptr<transport::SocketX> socket_;  // the connection; absent while idle
  /// Counts the instances socket_ has held: work posted for one names it by this, never by its
  /// address (a new instance may be made where a released one was).
  uint64_t generation_ = 0;
  detail::SharedText serverID_;  // shared with every message received
  std::string clientID_;
  FrameBuffer buffer_;  // the partial-frame buffer
  int64_t maxQueueSize_ = 0;
  int64_t maxPendingSize_ = 0;  // 0: the default
  std::chrono::milliseconds lingerTime_ = transport::kDefaultLingerTime;
  transport::KeepAliveTiming keepAlive_;              // the interval and probes: tests shorten them
  std::shared_ptr<const transport::TlsContext> tls_;  // nullptr: plain TCP
  std::string tlsServerName_;                         // "": the address given to Connect
  std::chrono::milliseconds handshakeTimeout_ = transport::kDefaultHandshakeTimeout;
  PeerIdentity serverIdentity_;  // of the connection now, once its handshake is done

 private:
  // Handlers of the instance's events.
  void OnConnect(int16_t code);
  void OnClose(int16_t code);
  void OnSend(int16_t code);
  void OnReceive(int16_t code);

  /// The attempt of the instance `generation` got no answer within the connect timeout: it is
  /// abandoned and the host is told SocketConnect(10060).
  void OnConnectTimeout(uint64_t generation);
  /// Starts the timer that ends the attempt in socket_ after the connect timeout.
  void StartConnectTimer();
  /// Counts a TLS failure of the connection (its handshake, or a record later).
  void NoteTlsFailure(const std::string& reason);

  /// The connection was lost without the host closing it: with reconnecting on, the first try
  /// is set for reconnectMin_. Called before SocketClose is raised, so that a handler's
  /// CloseSocket or Connect cancels it.
  void NoteLost();
  /// An attempt ended (before SocketConnect is raised): a connection ends the tries, a failed
  /// try sets the next.
  void NoteAttemptEnded(bool connected);
  /// Sets the timer for the next try after reconnectWait_, and doubles the wait up to the most.
  void ScheduleTry();
  /// The timer's try: Connect to the host's address again; a failure that Connect raises is a
  /// failed try too, told with SocketConnect.
  void TryReconnect();

  /// A new instance set up for events, its handlers bound to this endpoint.
  std::unique_ptr<transport::SocketX> NewConnectionInstance();
  /// Reads what arrived and puts the messages it completed in arrived_.
  void ReceiveMessage();
  /// Reads, files the replies and raises the other messages of one arrival.
  void ReadArrival();
  int64_t MaxPendingSize() const noexcept;
  /// Sizes the next read by the messages the last ones completed and the pending room left.
  void PaceReads() noexcept;
  static constexpr int64_t kDefaultMaxPendingSize = int64_t{64} << 20;
  /// Stops reading until the messages waiting to be raised are below half the pending bound.
  void Pause();
  /// Called as a waiting message is raised or dropped: resumes a paused connection once the
  /// waiting messages are below the low-water mark.
  void NoteRaised(int64_t cost);
  /// Replaces the instance (nullptr: none), keeping the old one's traffic in the counts; the
  /// old instance is released without Disconnect (it still hands its queued bytes over).
  /// Work posted for the old one finds a new generation and does nothing.
  void ReplaceSocket(std::unique_ptr<transport::SocketX> instance) noexcept;
  /// Closes because a bound was passed; SocketClose(`code`) follows from the loop.
  void CloseAtBound(int16_t code);
  /// Files a reply, decoded from `textBytes` bytes of message text, in the reply store under
  /// its GUID (457 when one is there); the store drops its oldest late replies at its bounds.
  void StoreReply(const std::shared_ptr<CRPC>& reply, std::size_t textBytes);
  /// Takes the stored reply for `guid` out of the reply store, or nullptr.
  std::shared_ptr<CRPC> TakeRPCResult(const std::string& guid);
  bool GuidInUse(const std::string& guid) const;
  /// Raises the messages of one arrival (after those a host's exception left over from earlier
  /// ones) one after another: a handler that runs the loop sees only later arrivals meanwhile.
  /// A host's own exception leaves the rest to be raised from the loop next and passes on; a
  /// library error is kept and raised once the rest are delivered.
  /// `costs`, when given, holds what each of `messages` costs (MessageCost), in their order.
  void RaiseArrival(std::vector<std::shared_ptr<CMessage>>& messages,
                    const std::vector<int64_t>* costs = nullptr);
  void ScheduleDeferred();
  /// The thread's raises are at their bound: the deferred messages are raised from the loop
  /// once they unwind.
  void RaiseWhenUnwound();

  CClientSocket& owner_;
  ReplyStore results_;                              // replies by GUID, no call took yet
  std::vector<std::string> callsInFlight_;          // GUIDs of waiting calls
  std::vector<std::shared_ptr<CMessage>> arrived_;  // filled by the arrival being read
  FeedTally arrivedTally_;  // buffer_'s count of arrived_: a cost for each, how many have ID 1
  std::vector<std::shared_ptr<CMessage>> deferred_;  // left by a host's exception, not raised yet
  bool deferredScheduled_ = false;
  bool unwindAwaited_ = false;  // RaiseWhenUnwound waits
  int64_t pending_ = 0;         // the cost of the messages read and not raised yet
  bool paused_ = false;         // reading stopped at the pending bound
  bool resumePosted_ = false;
  ReadPacing pacing_;
  // Totals since the endpoint was made (bytesOut_ of the instances released so far), and the
  // totals as they stood when the connection now began.
  Statistics totals_;
  Statistics atStart_;
  int16_t closedAtBound_ = 0;  // of the connection now
  std::chrono::milliseconds connectTimeout_{kDefaultConnectTimeout};
  std::chrono::microseconds rpcPollTime_{kDefaultRPCPollTime};  // see SetRPCPollTime
  Timer connectTimer_;  // ends an attempt that gets no answer
  // Reconnecting: off while reconnectMin_ is 0.
  std::chrono::milliseconds reconnectMin_{0};
  std::chrono::milliseconds reconnectMax_{0};
  std::chrono::milliseconds reconnectWait_{0};  // before the next try
  std::string reconnectAddress_;                // as the host's last Connect gave them
  int32_t reconnectPort_ = 0;
  bool reconnectTarget_ = false;  // a host's Connect named them, and no CloseSocket since
  bool retrying_ = false;         // lost, and no try has connected since
  Timer reconnectTimer_;          // the next try
};

namespace detail {

/// How the library's own files and tests reach a client endpoint's state.
struct ClientAccess {
  static CClientSocket::Impl& Of(CClientSocket& client) noexcept { return *client.impl_; }
};

}  // namespace detail
}  // namespace tolvern
