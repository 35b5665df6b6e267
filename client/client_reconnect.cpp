// CClientSocket: reconnecting by itself after a lost connection, with waits that double between
// failed tries.
#include <limits>
#include <optional>

#include "client/client_impl.h"
#include "tolvern/event_loop.h"

namespace tolvern {

void CClientSocket::SetReconnect(std::chrono::milliseconds min, std::chrono::milliseconds max) {
  Traced("CClientSocket.SetReconnect", [&] { impl_->SetReconnect(min, max); });
}

void CClientSocket::Impl::SetReconnect(std::chrono::milliseconds min,
                                       std::chrono::milliseconds max) {
  const std::chrono::milliseconds zero(0);
  if (min < zero || max < zero || min > max || (min == zero && max > zero))
    throw Error::Standard(errc::kInvalidCall);
  reconnectMin_ = min;
  reconnectMax_ = max;
  if (min == zero) {
    StopReconnecting();
    return;
  }
  // A wait already doubled keeps its place between the new times.
  if (reconnectWait_ < min) reconnectWait_ = min;
  if (reconnectWait_ > max) reconnectWait_ = max;
}

void CClientSocket::Impl::HostConnect(const std::string& szServerAddress, int32_t lServerPort) {
  StopReconnecting();
  reconnectAddress_ = szServerAddress;
  reconnectPort_ = lServerPort;
  reconnectTarget_ = true;
  Connect(reconnectAddress_, reconnectPort_);
}

void CClientSocket::Impl::StopReconnecting() noexcept {
  retrying_ = false;
  reconnectWait_ = reconnectMin_;
  reconnectTimer_.Stop();
}

void CClientSocket::Impl::NoteLost() {
  if (reconnectMin_.count() == 0 || !reconnectTarget_ || retrying_) return;
  retrying_ = true;
  reconnectWait_ = reconnectMin_;
  ScheduleTry();
}

void CClientSocket::Impl::NoteAttemptEnded(bool connected) {
  if (!retrying_) return;  // the host's own attempt: it is not retried
  if (connected) {
    StopReconnecting();
    return;
  }
  ScheduleTry();
}

void CClientSocket::Impl::ScheduleTry() {
  const std::chrono::milliseconds wait = reconnectWait_;
  reconnectWait_ = reconnectWait_ > reconnectMax_ / 2 ? reconnectMax_ : reconnectWait_ * 2;
  // A one-shot timer on the thread's loop; the endpoint owns it, so it never outlives `this`.
  reconnectTimer_ = EventLoop::Current().Every(wait, [impl = this] {
    impl->reconnectTimer_.Stop();
    if (const auto self = impl->owner_.weak_from_this().lock()) impl->TryReconnect();
  });
}

void CClientSocket::Impl::TryReconnect() {
  if (!retrying_) return;
  std::optional<Error> failed;
  try {
    Connect(reconnectAddress_, reconnectPort_);
  } catch (const Error& e) {
    failed = e;
  } catch (...) {
    // A host's own exception from a handler that the look-up ran: it leaves the loop call, and
    // the tries go on.
    if (retrying_ && !reconnectTimer_.Active()) ScheduleTry();
    throw;
  }
  // Started: its outcome comes as the instance's Connect event. A handler that the look-up ran
  // may have closed the endpoint or connected it by hand meanwhile: then nothing more is tried.
  if (!failed || !retrying_) return;
  ScheduleTry();
  const int32_t number = failed->Number();
  const bool fits = number >= std::numeric_limits<int16_t>::min() &&
                    number <= std::numeric_limits<int16_t>::max();
  try {
    RaiseEvent(owner_.SocketConnect, static_cast<int16_t>(fits ? number : errc::kInvalidCall),
               failed->Description());
  } catch (const Error&) {
    // As for the component's own Connect event: a library error there is not the host's to see.
  }
}

}  // namespace tolvern
