#include "transport/drain.h"

#include <asio/steady_timer.hpp>
#include <memory>
#include <utility>

#include "transport/asio_errors.h"
#include "transport/stream.h"

namespace tolvern::transport {

namespace {

using tcp = asio::ip::tcp;

class Drain final : public BackgroundWork {
 public:
  Drain(LoopCore& core, tcp::socket socket, SendQueue queue, std::unique_ptr<TlsSession> tls)
      : core_(core),
        socket_(std::move(socket)),
        queue_(std::move(queue)),
        tls_(std::move(tls)),
        deadline_(core.io) {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    if (tls_) tls_->Rebind(socket_);
    shutDown_ = queue_.Empty() && !tls_;
  }

  ~Drain() override {
    asio::error_code ec;
    socket_.close(ec);
  }

  void Begin(std::chrono::milliseconds limit) {
    deadline_.expires_after(limit);
    deadline_.async_wait([this, token = Token()](const asio::error_code& ec) {
      if (!token.expired() && !ec) Finish();
    });
    Step();
  }

 private:
  std::weak_ptr<char> Token() const { return life_; }

  /// Sends what the system takes, drops what arrived, and waits for whatever is still to come.
  /// Ends the drain when nothing is: the caller must not touch it after this returns.
  void Step() {
    if (!queue_.Empty()) {
      int64_t sent = 0;
      const int32_t error = tls_ ? tls_->Send(queue_, sent) : SendFrom(socket_, queue_, sent);
      if (error != 0 && error != wsa::kWouldBlock) return Finish();
    }
    bool wantWrite = !queue_.Empty();
    if (queue_.Empty() && !shutDown_) {
      // Over TLS the close notification goes first: the peer reads an orderly end of TLS.
      const TlsStep notified = tls_ ? tls_->Shutdown() : TlsStep::kDone;
      wantWrite = notified == TlsStep::kWantWrite;
      if (!wantWrite) {
        shutDown_ = true;
        asio::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return Finish();
      }
    }
    if (!peerDone_ && !DropArrived()) return Finish();
    if (peerDone_ && shutDown_) return Finish();
    if (wantWrite && !writeArmed_) Await(tcp::socket::wait_write, &Drain::writeArmed_);
    if (!peerDone_ && !readArmed_) Await(tcp::socket::wait_read, &Drain::readArmed_);
  }

  /// Reads and drops what the peer sent. False when the connection failed; sets peerDone_ at the
  /// end of the peer's stream.
  bool DropArrived() {
    // Its own small buffer, not the thread's: a drain may start while the thread is ending (an
    // endpoint released by a static), when the thread's buffer may be gone already.
    char dropped[16 << 10];
    for (;;) {
      asio::error_code ec;
      socket_.read_some(asio::buffer(dropped), ec);
      if (!ec) continue;
      if (WouldBlock(ec)) return true;
      if (ec == asio::error::interrupted) continue;
      if (ec == asio::error::eof) {
        peerDone_ = true;
        return true;
      }
      return false;
    }
  }

  void Await(tcp::socket::wait_type what, bool Drain::*armed) {
    this->*armed = true;
    socket_.async_wait(what, [this, token = Token(), armed](const asio::error_code& ec) {
      if (token.expired()) return;
      this->*armed = false;
      if (ec) return Finish();
      Step();
    });
  }

  /// Closes the socket and releases the drain.
  void Finish() { core_.background.erase(this); }

  LoopCore& core_;
  tcp::socket socket_;
  SendQueue queue_;
  std::unique_ptr<TlsSession> tls_;  // released before the socket
  asio::steady_timer deadline_;
  std::shared_ptr<char> life_ = std::make_shared<char>(0);
  bool shutDown_ = false;  // the sending side is shut down (everything was handed over)
  bool peerDone_ = false;  // the peer's end of stream was read
  bool readArmed_ = false;
  bool writeArmed_ = false;
};

}  // namespace

void StartDrain(LoopCore& core, tcp::socket socket, SendQueue queue,
                std::chrono::milliseconds limit, std::unique_ptr<TlsSession> tls) {
  auto owned = std::make_unique<Drain>(core, std::move(socket), std::move(queue), std::move(tls));
  Drain& drain = *owned;
  core.background.emplace(&drain, std::move(owned));
  drain.Begin(limit);
}

}  // namespace tolvern::transport
