// CClientSocket: the way in (frames, stored call replies, SocketMSGReceive) and RPC.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "client/client_impl.h"
#include "common/raise_nesting.h"
#include "memory/memory_trim.h"
#include "messages/record_cost.h"
#include "rpc/start_request.h"
#include "tolvern/event_loop.h"
#include "transport/loop_calls.h"

namespace tolvern {
namespace {

constexpr int32_t kRPCMessageID = 1;
constexpr int32_t kDefaultExpireSeconds = 30;
// An arrival of at least this cost (by its messages) is worth returning to the system once raised.
constexpr int64_t kTrimFrom = int64_t{16} << 20;

Error TimeoutError() {
  return Error(errc::kRPCTimeout, "Tolvern.DLL",
               "RPC waiting for results time expired - Tolvern.DLL->CClientSocket.GetRPCReturn()");
}

/// Marks a call as waiting for the reply with its GUID for as long as it lives.
class CallInFlight {
 public:
  CallInFlight(std::vector<std::string>& calls, const std::string& guid)
      : calls_(calls), guid_(guid) {
    calls_.push_back(guid_);
  }
  ~CallInFlight() {
    const auto it = std::find(calls_.begin(), calls_.end(), guid_);
    if (it != calls_.end()) calls_.erase(it);
  }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;

 private:
  std::vector<std::string>& calls_;
  std::string guid_;
};

}  // namespace

// ---- Receiving -----------------------------------------------------------------------------

void CClientSocket::Impl::OnReceive(int16_t code) {
  Traced("CClientSocket.objClientSocket_Receive", [&] {
    if (code != 0) return;
    if (pending_ >= MaxPendingSize()) {
      // Messages wait behind a handler that runs the loop (a call waiting for its reply, say):
      // what arrived stays with the socket, which reads nothing more, and TCP holds the server
      // back until the handlers have raised them.
      Pause();
      return;
    }
    ReadArrival();
  });
}

void CClientSocket::Impl::PaceReads() noexcept {
  if (!socket_) return;
  const int32_t size = pacing_.Next(MaxPendingSize() - pending_);
  const int32_t now = socket_->MaxReadSize();
  if ((now > 0 ? now : transport::kDefaultMaxReadSize) == size) return;
  try {
    socket_->MaxReadSize(size);
  } catch (const Error&) {  // reads keep their size
  }
}

int64_t CClientSocket::Impl::MaxPendingSize() const noexcept {
  return maxPendingSize_ > 0 ? maxPendingSize_ : kDefaultMaxPendingSize;
}

void CClientSocket::Impl::Pause() {
  if (paused_) return;
  paused_ = true;
  ++totals_.pauses;
}

void CClientSocket::Impl::NoteRaised(int64_t cost) {
  pending_ -= cost;
  if (!paused_ || resumePosted_ || pending_ >= MaxPendingSize() / 2) return;
  resumePosted_ = true;
  // Whichever connection is the endpoint's when this runs resumes only if it is paused and its
  // waiting messages are still below the low-water mark (a connection made since may have
  // filled up again, or be paused itself and owed this very resume).
  EventLoop::Current().Post([weak = owner_.weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    Impl& impl = *self->impl_;
    impl.resumePosted_ = false;
    if (!impl.paused_ || !impl.socket_ || impl.pending_ >= impl.MaxPendingSize() / 2) return;
    impl.paused_ = false;
    if (impl.socket_->State() != transport::state::kConnected) return;
    try {
      Traced("CClientSocket.objClientSocket_Receive", [&] { impl.ReadArrival(); });
    } catch (const Error&) {
      // As for the Receive event: a library error here is not the host's to see.
    }
  });
}

void CClientSocket::Impl::ReadArrival() {
  ReceiveMessage();
  // This arrival's messages are its own: a handler that runs the loop reads later arrivals into
  // arrived_ and raises those, never the rest of this one.
  std::vector<std::shared_ptr<CMessage>> arrival;
  arrival.swap(arrived_);
  std::vector<int64_t> costs;  // of each message in `arrival` (buffer_ counted them)
  costs.swap(arrivedTally_.costs);
  const std::size_t idOne = std::exchange(arrivedTally_.idOne, 0);
  // Replies are filed at once, so a waiting call can take its reply as soon as this handler
  // returns; a refused one does not keep the rest of the arrival from being handled. Without a
  // message of ID 1 there is none to file, and the records are not gone over again.
  std::optional<Error> refused;
  int64_t cost = 0;
  std::size_t kept = 0;
  if (idOne == 0) {
    for (const int64_t each : costs) cost += each;
    kept = arrival.size();
  } else {
    for (std::size_t i = 0; i < arrival.size(); ++i) {
      std::shared_ptr<CMessage>& message = arrival[i];
      const std::shared_ptr<CRPC> reply =
          message->MessageID() == kRPCMessageID ? message->RPC() : nullptr;
      if (!reply) {
        cost += costs[i];
        if (kept != i) {
          arrival[kept] = std::move(message);
          costs[kept] = costs[i];
        }
        ++kept;
        continue;
      }
      try {
        StoreReply(reply, message->Message().size());
      } catch (const Error& e) {
        if (!refused) refused = e;
      }
    }
  }
  arrival.resize(kept);
  costs.resize(kept);
  pending_ += cost;
  PaceReads();
  RaiseArrival(arrival, &costs);
  // The storage goes back for the next arrival.
  arrival.clear();
  costs.clear();
  if (arrived_.empty() && arrived_.capacity() < arrival.capacity()) {
    arrived_.swap(arrival);
    if (arrivedTally_.costs.empty()) arrivedTally_.costs.swap(costs);
  }
  if (cost >= kTrimFrom) memory::ReturnFreedMemorySoon();
  if (refused) throw *refused;
}

void CClientSocket::Impl::ReceiveMessage() {
  Traced("CClientSocket.ReceiveMessage", [&] {
    socket_->Read();
    std::string text = socket_->TakeReceivedText();
    const std::size_t bytes = text.size();
    const std::size_t before = arrived_.size();
    totals_.bytesIn += static_cast<int64_t>(bytes);
    try {
      buffer_.FeedOwned(std::move(text), serverID_, arrived_);
    } catch (...) {
      totals_.messagesIn += static_cast<int64_t>(arrived_.size() - before);
      throw;
    }
    pacing_.Note(bytes, arrived_.size() - before);
    totals_.messagesIn += static_cast<int64_t>(arrived_.size() - before);
  });
}

void CClientSocket::Impl::RaiseArrival(std::vector<std::shared_ptr<CMessage>>& messages,
                                       const std::vector<int64_t>* costs) {
  if (!deferred_.empty()) {
    // What a host's exception left of earlier arrivals comes first.
    std::vector<std::shared_ptr<CMessage>> earlier;
    earlier.swap(deferred_);
    earlier.insert(earlier.end(), std::make_move_iterator(messages.begin()),
                   std::make_move_iterator(messages.end()));
    messages.swap(earlier);
    costs = nullptr;  // the records tell
  }
  if (messages.empty()) return;
  if (detail::RaisesAtBound()) {
    // Raises nest as deep as they may on this thread: the messages wait, still counted as
    // pending, and are raised from the loop once the raises in progress unwind.
    deferred_.swap(messages);
    messages.clear();
    RaiseWhenUnwound();
    return;
  }
  const detail::NestedRaise nested;
  std::optional<Error> failed;
  detail::RaiseRun<void(const std::shared_ptr<CMessage>&)> raise;
  for (std::size_t next = 0; next < messages.size(); ++next) {
    NoteRaised(costs ? (*costs)[next] : MessageCost(*messages[next]));
    try {
      raise(owner_.SocketMSGReceive, messages[next]);
    } catch (const Error& e) {
      if (!failed) failed = e;
    } catch (...) {
      // The host's own exception: the rest come next, from the loop, ahead of what was left
      // over meanwhile by later arrivals.
      deferred_.insert(
          deferred_.begin(),
          std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(next + 1)),
          std::make_move_iterator(messages.end()));
      messages.clear();
      ScheduleDeferred();
      throw;
    }
  }
  if (failed) throw *failed;
}

void CClientSocket::Impl::ScheduleDeferred() {
  if (deferred_.empty() || deferredScheduled_) return;
  deferredScheduled_ = true;
  EventLoop::Current().Post([weak = owner_.weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->impl_->deferredScheduled_ = false;
    std::vector<std::shared_ptr<CMessage>> none;
    try {
      self->impl_->RaiseArrival(none);
    } catch (const Error&) {
      // As in the Receive handling: a library error in a handler is not the host's to see.
    }
  });
}

void CClientSocket::Impl::RaiseWhenUnwound() {
  if (unwindAwaited_) return;
  detail::WhenRaisesUnwind([weak = owner_.weak_from_this()]() noexcept {
    const auto self = weak.lock();
    if (!self) return;
    self->impl_->unwindAwaited_ = false;
    try {
      self->impl_->ScheduleDeferred();
    } catch (...) {  // no memory to post: the next arrival raises them first
    }
  });
  unwindAwaited_ = true;
}

void CClientSocket::Impl::DropReceived() {
  results_.Clear();
}

// ---- The reply store -----------------------------------------------------------------------

void CClientSocket::Impl::StoreReply(const std::shared_ptr<CRPC>& reply, std::size_t textBytes) {
  results_.Add(reply, ReplyStore::CostOf(*reply, textBytes), callsInFlight_);
}

std::shared_ptr<CRPC> CClientSocket::Impl::TakeRPCResult(const std::string& guid) {
  if (results_.Empty()) return nullptr;
  return results_.Take(guid);
}

bool CClientSocket::Impl::GuidInUse(const std::string& guid) const {
  if (std::find(callsInFlight_.begin(), callsInFlight_.end(), guid) != callsInFlight_.end())
    return true;
  return results_.Contains(guid);
}

// ---- Calls ---------------------------------------------------------------------------------

std::string CClientSocket::CallRPC(int32_t lRPCID, int32_t lExpireSeconds,
                                   std::shared_ptr<CDataSet>& oReturnDataSet,
                                   const ValueList* values) {
  const std::shared_ptr<CClientSocket> self = shared_from_this();  // the wait runs the loop
  return Traced("CClientSocket.RPC", [&] {
    const int32_t limit = lExpireSeconds > 0 ? lExpireSeconds : kDefaultExpireSeconds;
    // Exactly one value that is a list stands for its elements.
    const ValueList* params = values;
    if (values && values->size() == 1 && values->front().IsList()) params = &values->front().List();
    const std::string guid =
        Traced("CClientSocket.RPC", [&] { return impl_->SendRPCRequest(lRPCID, params); });
    const std::shared_ptr<CRPC> reply = impl_->GetRPCReturn(guid, limit);
    oReturnDataSet = reply->ReturnDataSet();
    return reply->ReturnString();
  });
}

std::string CClientSocket::Impl::SendRPCRequest(int32_t lRPCID, const ValueList* values) {
  CRPC request;
  detail::StartRequest(request, lRPCID,
                       [this](const std::string& guid) { return GuidInUse(guid); });
  if (values) request.SetParamValues(*values);
  SendMessage(kRPCMessageID, request.CreateRPCStream(), false);
  return request.GUID();
}

namespace {

/// A waiting call polls the loop for up to its endpoint's poll time before it sleeps in it. A
/// reply over loopback or a local network comes within tens of microseconds; taking it by
/// polling spares the wake-up of a sleeping thread. The cost is bounded: at most the poll time
/// of processor time per call, however long the call then waits. A machine with one hardware
/// thread never polls (it would hold off the very thread that answers).
std::chrono::microseconds PollBeforeSleep(std::chrono::microseconds setting) {
  static const bool several = std::thread::hardware_concurrency() > 1;
  return several ? setting : std::chrono::microseconds(0);
}
/// The first part of the polling, in which the polls do not yield the processor (most replies
/// on loopback come within it).
constexpr std::chrono::microseconds kPollWithoutYield{50};

}  // namespace

std::shared_ptr<CRPC> CClientSocket::Impl::GetRPCReturn(const std::string& guid,
                                                        int32_t limitSeconds) {
  using Clock = std::chrono::steady_clock;
  const CallInFlight call(callsInFlight_, guid);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limitSeconds);
  // Polls the loop for a short while before sleeping in it (see PollBeforeSleep). The waits
  // leave a Stop() to the host's own loop call, which the call may run inside.
  const Clock::time_point pollFrom = Clock::now();
  const Clock::time_point pollUntil = pollFrom + PollBeforeSleep(rpcPollTime_);
  const Clock::time_point yieldFrom = pollFrom + kPollWithoutYield;
  for (;;) {
    if (std::shared_ptr<CRPC> reply = TakeRPCResult(guid)) return reply;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) throw TimeoutError();
    if (now < pollUntil) {
      Traced("CClientSocket.GetRPCReturn",
             [&] { transport::WaitForOneEvent(std::chrono::milliseconds(0)); });
      // After the first stretch, gives the processor up between polls: the system may have
      // woken the answering thread on this thread's processor, and a poll that never yields
      // would hold it off until the wait sleeps.
      if (now >= yieldFrom) std::this_thread::yield();
      continue;
    }
    // Sleeps in the loop until an event comes (the reply's Receive among them) or time is up.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    Traced("CClientSocket.GetRPCReturn", [&] { transport::WaitForOneEvent(left); });
  }
}

}  // namespace tolvern
