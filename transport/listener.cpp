#include "transport/listener.h"

#include <chrono>
#include <utility>

#include "transport/asio_errors.h"
#include "transport/handed_socket_impl.h"
#include "transport/scope_exit.h"

namespace tolvern::transport {

namespace {
using tcp = asio::ip::tcp;
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);
}  // namespace

Listener::Listener(std::shared_ptr<LoopCore> core, ListenerOwner& owner)
    : core_(std::move(core)), owner_(owner) {}

Listener::~Listener() {
  Close();
}

int32_t Listener::Start(platform::SocketHandle bound) {
  acceptor_.emplace(core_->io);
  asio::error_code ec;
  acceptor_->assign(tcp::v4(), bound, ec);
  if (ec) {
    platform::CloseSocket(bound);
    acceptor_.reset();
    return CodeOf(ec);
  }
  acceptor_->listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    Close();
    return CodeOf(ec);
  }
  // One descriptor kept in reserve, for ShedOne.
  int32_t error = 0;
  spare_ = platform::OpenTcpSocket(error);
  ArmAccept();
  return 0;
}

platform::SocketHandle Listener::Handle() {
  return IsOpen() ? static_cast<platform::SocketHandle>(acceptor_->native_handle())
                  : platform::kNoSocket;
}

void Listener::Close() noexcept {
  ++gen_;
  if (retry_) retry_->cancel();
  platform::CloseSocket(std::exchange(spare_, platform::kNoSocket));
  if (acceptor_) {
    asio::error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
  }
}

void Listener::ArmAccept() {
  // The accept writes the peer's address here; the handler owns it, so it outlives the operation
  // even when the listener goes first.
  auto from = std::make_shared<tcp::endpoint>();
  tcp::endpoint& written = *from;
  AcceptPlace place = place_ ? place_() : AcceptPlace{};
  if (place.core && place.core != core_) {
    ArmAcceptFor(std::move(place), std::move(from));
    return;
  }
  acceptor_->async_accept(written, [this, token = std::weak_ptr<char>(life_), gen = gen_,
                                    from = std::move(from)](const asio::error_code& ec,
                                                            tcp::socket peer) {
    if (token.expired() || gen != gen_) return;
    if (ec) {
      OnAcceptError(ec);
      return;
    }
    ArmAccept();  // keep accepting, also while the owner's handler runs the loop
    if (spare_ == platform::kNoSocket) {  // lost at a shortage: taken again once there is room
      int32_t error = 0;
      spare_ = platform::OpenTcpSocket(error);
    }
    platform::KeepFromChildren(static_cast<platform::SocketHandle>(peer.native_handle()));
    const auto handle = static_cast<int32_t>(peer.native_handle());
    const std::shared_ptr<LoopCore> core = core_;  // the owner may release the listener
    core->pendingAccepts.insert_or_assign(handle, LoopCore::PendingAccept{std::move(peer), *from});
    ScopeExit closeUnattached([&core, handle] { core->pendingAccepts.erase(handle); });
    owner_.ListenerAccepted(handle);
  });
}

void Listener::ArmAcceptFor(AcceptPlace place, std::shared_ptr<tcp::endpoint> from) {
  // The socket is made on the other loop's io_context (registered with its reactor, or its
  // completion port on Windows), so it can be used from that loop's thread alone.
  tcp::endpoint& written = *from;
  const asio::any_io_executor target = place.core->io.get_executor();
  acceptor_->async_accept(
      target, written,
      [this, token = std::weak_ptr<char>(life_), gen = gen_, from = std::move(from),
       place = std::move(place)](const asio::error_code& ec, tcp::socket peer) mutable {
        if (token.expired() || gen != gen_) return;
        if (ec) {
          OnAcceptError(ec);
          return;
        }
        ArmAccept();
        platform::KeepFromChildren(static_cast<platform::SocketHandle>(peer.native_handle()));
        auto impl = std::make_unique<HandedSocketImpl>(
            HandedSocketImpl{place.core, LoopCore::PendingAccept{std::move(peer), *from}});
        if (place.hand) place.hand(HandedSocket(std::move(impl)));
      });
}

void Listener::OnAcceptError(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  const bool system = ec.category() == asio::system_category();
  if (system && platform::IsTransientAcceptError(ec.value())) {
    ArmAccept();  // that one connection failed; the listener is fine
    return;
  }
  if (system && platform::IsResourceShortage(ec.value())) {
    if (ShedOne()) {
      ArmAccept();
      return;
    }
    // The pending connection stays queued; try again once descriptors may have been freed.
    if (!retry_) retry_.emplace(core_->io);
    retry_->expires_after(kAcceptBackOff);
    retry_->async_wait(
        [this, token = std::weak_ptr<char>(life_), gen = gen_](const asio::error_code& e) {
          if (token.expired() || gen != gen_ || e) return;
          ArmAccept();
        });
    return;
  }
  owner_.ListenerFailed(CodeOf(ec));
}

bool Listener::ShedOne() noexcept {
  if (spare_ == platform::kNoSocket) return false;
  platform::CloseSocket(std::exchange(spare_, platform::kNoSocket));
  try {
    asio::error_code ec;
    acceptor_->non_blocking(true, ec);  // the waiting peer may have gone meanwhile
    tcp::socket peer(core_->io);
    acceptor_->accept(peer, ec);
    if (!ec) {
      peer.close(ec);
      ++shed_;
    }
  } catch (...) {  // no memory for the socket object: the retry below waits instead
    return false;
  }
  int32_t error = 0;
  spare_ = platform::OpenTcpSocket(error);
  return true;
}

}  // namespace tolvern::transport
