// SocketX over standalone Asio: the instance's settings, state and events. The work is done by
// the parts it is made of: a Listener (listener.h) while it listens, a Stream (stream.h) while it
// connects or is connected, the look-ups (lookups.h) for names and routes, and the platform seam
// (platform.h) for the socket it opens itself.
#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "transport/asio_errors.h"
#include "transport/listener.h"
#include "transport/lookups.h"
#include "transport/loop_core.h"
#include "transport/platform.h"
#include "transport/scope_exit.h"
#include "transport/socketx.h"
#include "transport/stream.h"
#include "transport/tls_session.h"
#include "transport/wsa_errors.h"

namespace tolvern::transport {

namespace {

using tcp = asio::ip::tcp;
using platform::kNoSocket;
using platform::SocketHandle;

int16_t Code16(int32_t number) {
  return static_cast<int16_t>(number);
}

class AsioSocket final : public SocketX, private ListenerOwner, private StreamOwner {
 public:
  AsioSocket() : loop_(CurrentLoopCore()), listener_(loop_, *this), stream_(loop_, *this) {}

  ~AsioSocket() override {
    // Releasing closes as Disconnect does. No event can follow: LifeToken() expires.
    CloseConnection();
  }

  // ---- Operations ----

  void Create() override {
    CloseConnection();
    received_ = std::string();
    stream_.ForgetArrived();
    lastErrorText_.clear();
    actualAddress_.clear();
    actualPort_ = 0;
  }

  void Bind() override {
    if (state_ != state::kClosed || rawSocket_ != kNoSocket) Throw(wsa::kInvalidArgument);
    const SocketHandle socket = NewTcpSocket();
    ScopeExit closeOnFailure([&] {
      if (rawSocket_ != socket) platform::CloseSocket(socket);
    });
    Check(platform::SetAddressReuse(socket));
    if (!localAddress_.empty() || localPort_ != 0) {
      asio::ip::address_v4 address = asio::ip::address_v4::any();
      if (!localAddress_.empty()) Check(ResolveIPv4(localAddress_, address));
      if (PortSharing() != share::kNone) SharePort(socket, address.to_uint());
      Check(platform::BindIPv4(socket, address.to_uint(), static_cast<uint16_t>(localPort_)));
    }
    rawSocket_ = socket;
    CacheLocal(socket);
  }

  void Listen() override {
    if (state_ == state::kListening) return;
    if (state_ != state::kClosed) Throw(wsa::kAlreadyConnected);
    if (rawSocket_ == kNoSocket) Bind();
    const int32_t code = listener_.Start(std::exchange(rawSocket_, kNoSocket));
    if (code != 0) ThrowClosing(code);
    CacheLocal(listener_.Handle());
    state_ = state::kListening;
    PostToLoop([this] {
      NoteEvent(0);
      RaiseDone(done::kListening, 0);
    });
  }

  void ConnectTo(const std::string& address, int16_t port) override {
    remoteAddress_ = address;
    remotePort_ = port;
    ConnectTo();
  }

  void ConnectTo() override {
    if (state_ == state::kConnecting) Throw(wsa::kAlreadyInProgress);
    if (state_ != state::kClosed) Throw(wsa::kAlreadyConnected);
    if (remoteAddress_.empty()) Throw(wsa::kDestinationRequired);
    asio::ip::address_v4 target;
    Check(ResolveIPv4(remoteAddress_, target));
    if (remotePort_ == 0) Throw(wsa::kAddressNotAvailable);
    if (lookupSetting_ == lookup::kRoute) {
      ConnectRoute(target);
      return;
    }
    const tcp::endpoint peer(target, static_cast<uint16_t>(remotePort_));
    if (tls_ && blocking_) Throw(wsa::kNotSupported);
    OpenStream();
    if (tls_) PrepareTls(tlsServerName_);
    if (blocking_) {
      asio::error_code ec;
      stream_.Socket().connect(peer, ec);
      if (ec) ThrowClosing(CodeOf(ec));
      BecomeConnected();
      return;
    }
    state_ = state::kConnecting;
    stream_.Socket().async_connect(
        peer, [this, token = LifeToken(), gen = gen_](const asio::error_code& ec) {
          if (token.expired() || gen != gen_) return;
          if (ec) {
            const int32_t code = CodeOf(ec);
            CloseNow(false);
            NoteEvent(code);
            RaiseConnect(Code16(code));
            return;
          }
          if (pendingTls_) {
            BeginTls();  // Connect follows the handshake
            return;
          }
          BecomeConnected();
          NoteEvent(0);
          RaiseConnect(0);
        });
  }

  void AttachHandle(int32_t handle) override {
    if (state_ != state::kClosed) Throw(wsa::kAlreadyConnected);
    if (tls_ && blocking_) Throw(wsa::kNotSupported);  // a blocking instance speaks plain TCP
    auto it = loop_->pendingAccepts.find(handle);
    if (it == loop_->pendingAccepts.end()) Throw(wsa::kNotSocket);
    CloseNow(false);  // a socket left from Bind, if any
    stream_.Socket() = std::move(it->second.socket);
    const tcp::endpoint peer = it->second.peer;  // also when the peer has reset meanwhile
    loop_->pendingAccepts.erase(it);
    remoteAddress_ = peer.address().to_string();
    remotePort_ = static_cast<int16_t>(peer.port());
    if (tls_) {
      PrepareTls(std::string());
      BeginTls();  // connecting until the handshake is done; Connect tells
      ApplyOptions(stream_.Handle());
      return;
    }
    state_ = state::kConnected;
    stream_.Connected();
    CacheLocal(stream_.Handle());
    ApplyOptions(stream_.Handle());
    probing_ = !tls_;
    probed_ = 0;
    if (!blocking_) stream_.StartReading();
  }

  void Read() override {
    stream_.Take(received_, !blocking_);
    if (probing_ && !received_.empty()) ProbeForTls();
  }

  void Write(std::string_view text) override { WriteParts(&text, 1); }

  void WriteParts(const std::string_view* parts, std::size_t count) override {
    RequireStream();
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += parts[i].size();
    if (total == 0) return;
    if (blocking_) {
      if (const int32_t code = stream_.WriteNow(parts, count)) ThrowClosing(code);
      return;
    }
    RefuseIfBacklogged();
    stream_.Queue(parts, count, total);
  }

  void WriteShared(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                   std::size_t length) override {
    QueueShared(frame, offset, length, false);
  }

  void SendCoalescing(std::chrono::microseconds delay) override { stream_.SendCoalescing(delay); }

  void AcceptFor(std::function<AcceptPlace()> place) override {
    listener_.SetPlacement(std::move(place));
  }
  void WriteSharedRun(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                      std::size_t length) override {
    QueueShared(frame, offset, length, true);
  }
  void WriteSharedContinued(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                            std::size_t length) override {
    QueueShared(frame, offset, length, false, true);
  }

  void Disconnect() override {
    if (state_ == state::kListening) {
      CloseNow(false);
      PostToLoop([this] {
        NoteEvent(0);
        RaiseDone(done::kStoppedListening, 0);
      });
      return;
    }
    CloseConnection();
  }

  // ---- Settings and readings ----

  const std::string& LocalAddress() const override { return localAddress_; }
  void LocalAddress(const std::string& address) override { localAddress_ = address; }
  int16_t LocalPort() const override { return localPort_; }
  void LocalPort(int16_t port) override { localPort_ = port; }
  const std::string& RemoteAddress() const override { return remoteAddress_; }
  void RemoteAddress(const std::string& address) override { remoteAddress_ = address; }
  int16_t RemotePort() const override { return remotePort_; }
  void RemotePort(int16_t port) override { remotePort_ = port; }

  const std::string& HostName() const override { return hostName_; }
  void HostName(const std::string& name) override {
    hostName_ = name;
    if (!hostLookup_) return;
    asio::ip::address_v4 found;
    if (ResolveIPv4(name, found) == 0) {
      remoteAddress_ = found.to_string();
    } else {
      remoteAddress_.clear();
    }
  }
  bool HostLookup() const override { return hostLookup_; }
  void HostLookup(bool on) override { hostLookup_ = on; }

  std::string ActualLocalAddress() const override { return actualAddress_; }
  int16_t ActualLocalPort() const override { return actualPort_; }
  const std::string& ReceivedText() const override { return received_; }
  std::string TakeReceivedText() override { return std::exchange(received_, std::string()); }
  const std::string& LastErrorText() const override { return lastErrorText_; }
  int32_t State() const override { return state_; }
  std::string StateText() const override { return StateTextOf(state_); }
  bool Blocking() const override { return blocking_; }
  void Blocking(bool on) override { blocking_ = on; }
  int32_t LookupSetting() const override { return lookupSetting_; }
  void LookupSetting(int32_t setting) override { lookupSetting_ = setting; }

  bool NoDelay() const override { return noDelay_; }
  void NoDelay(bool on) override {
    noDelay_ = on;
    if (const SocketHandle s = StreamSocket(); s != kNoSocket) {
      Check(platform::SetOption(s, platform::Option::kNoDelay, on ? 1 : 0));
    }
  }
  using SocketX::KeepAliveTimes;
  bool KeepAlive() const override { return keepAlive_; }
  void KeepAlive(bool on) override {
    keepAlive_ = on;
    if (const SocketHandle s = StreamSocket(); s != kNoSocket) Check(SetKeepAlive(s, on));
  }
  void KeepAliveTimes(const KeepAliveTiming& timing) override {
    SocketX::KeepAliveTimes(timing);
    if (const SocketHandle s = StreamSocket(); s != kNoSocket && keepAlive_)
      Check(SetKeepAlive(s, true));
  }
  void CountQueuedMemory(const std::shared_ptr<QueueMemory>& total) override {
    stream_.CountQueuedMemory(total);
  }
  int64_t AcceptsShed() const override { return listener_.Shed(); }
  int32_t ReceiveBufferSize() const override { return receiveBuffer_; }
  void ReceiveBufferSize(int32_t bytes) override {
    receiveBuffer_ = std::max(bytes, 0);
    if (const SocketHandle s = AnySocket(); s != kNoSocket && receiveBuffer_ > 0) {
      Check(platform::SetOption(s, platform::Option::kReceiveBuffer, receiveBuffer_));
    }
  }
  int32_t SendBufferSize() const override { return sendBuffer_; }
  void SendBufferSize(int32_t bytes) override {
    sendBuffer_ = std::max(bytes, 0);
    if (const SocketHandle s = AnySocket(); s != kNoSocket && sendBuffer_ > 0) {
      Check(platform::SetOption(s, platform::Option::kSendBuffer, sendBuffer_));
    }
  }
  int32_t Linger() const override { return linger_; }
  void Linger(int32_t seconds) override { linger_ = std::max(seconds, 0); }
  int32_t MaxReadSize() const override {
    return maxReadSize_ > 0 ? maxReadSize_ : kDefaultMaxReadSize;
  }
  void MaxReadSize(int32_t bytes) override {
    maxReadSize_ = bytes;
    stream_.ReadLimit(static_cast<std::size_t>(MaxReadSize()));
  }
  int64_t MaxQueueSize() const override {
    return maxQueueSize_ > 0 ? maxQueueSize_ : kDefaultMaxQueueSize;
  }
  void MaxQueueSize(int64_t bytes) override { maxQueueSize_ = bytes; }

  TrafficCounts Traffic() const override {
    return {stream_.BytesReceived(), stream_.BytesSent(), stream_.Queued()};
  }

  void Tls(const std::shared_ptr<const TlsContext>& context,
           const std::string& serverName) override {
    tls_ = context;
    tlsServerName_ = serverName;
  }
  void HandshakeTimeout(std::chrono::milliseconds limit) override {
    handshakeTimeout_ = limit.count() > 0 ? limit : kDefaultHandshakeTimeout;
  }
  PeerIdentity Identity() const override { return identity_; }

 private:
  // ---- What the parts report ----

  void ListenerAccepted(int32_t handle) override {
    NoteEvent(0);
    RaiseAccept(handle, 0);
  }

  void ListenerFailed(int32_t code) override {
    CloseNow(false);
    NoteEvent(code);
    RaiseDone(done::kStoppedListening, Code16(code));
  }

  void StreamReceived() override {
    NoteEvent(0);
    RaiseReceive(0);
  }

  void StreamSent() override {
    NoteEvent(0);
    RaiseSend(0);
  }

  void StreamHandshaken(int32_t code) override {
    if (code != 0) return HandshakeFailed();
    identity_ = stream_.Tls()->Identity();
    state_ = state::kConnected;
    stream_.StartReading();
    NoteEvent(0);
    RaiseConnect(0);
  }

  /// The connection ended under us: close at once, then tell the owner from the loop.
  void StreamLost(int32_t code, bool inLoop) override {
    if (stream_.Handshaking()) {  // the socket failed under the handshake: that is how it ends
      stream_.Tls()->Fail("TLS handshake failed: " + WsaDescription(code));
      return HandshakeFailed();
    }
    if (code == errc::kTlsFailed && stream_.Tls()) tlsFailure_ = stream_.Tls()->FailureReason();
    // What the peer sent before it went and nobody has read yet (a write can be the first to
    // find a reset peer) is still delivered, as a last Receive before the Close.
    const bool unread = inLoop && stream_.IsConnected() && stream_.TakeWhatArrived();
    CloseNow(false);
    NoteEvent(code);
    if (inLoop) {
      if (unread) {
        const uint64_t gen = gen_;
        NoteEvent(0);
        if (!RaiseReceive(0) || gen != gen_) return;  // released, or opened anew, meanwhile
        NoteEvent(code);
      }
      RaiseClose(Code16(code));
      return;
    }
    PostToLoop([this, code] {
      NoteEvent(code);
      RaiseClose(Code16(code));
    });
  }

  /// The peer sends no more: the owner that listens for it keeps the connection for writing;
  /// for any other, it ends as a close in order.
  void StreamEnded(bool inLoop) override {
    if (!EndOfStream || (EventMask() & events::kClose) == 0) {
      StreamLost(0, inLoop);
      return;
    }
    if (inLoop) {
      NoteEvent(0);
      RaiseEndOfStream();
      return;
    }
    PostToLoop([this] {
      NoteEvent(0);
      RaiseEndOfStream();
    });
  }

  /// `continues`: the bytes continue the message of the write before, whose backlog check
  /// stands for them.
  void QueueShared(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                   std::size_t length, bool run, bool continues = false) {
    if (!frame || offset > frame->size()) Throw(wsa::kBadAddress);
    length = std::min(length, frame->size() - offset);
    if (blocking_) {
      const std::string_view slice(frame->data() + offset, length);
      WriteParts(&slice, 1);
      return;
    }
    RequireStream();
    if (length == 0) return;
    if (!continues) RefuseIfBacklogged();
    stream_.QueueShared(frame, offset, length, run);
  }

  // ---- TLS ----

  /// A session for the stream's socket, made before it connects so that a failure to make one
  /// raises from the call (ConnectTo, AttachHandle), not from the loop.
  void PrepareTls(const std::string& serverName) {
    identity_ = PeerIdentity();
    tlsFailure_.clear();
    try {
      pendingTls_ = NewTlsSession(*tls_, stream_.Socket(), serverName);
    } catch (...) {
      CloseNow(false);
      throw;
    }
  }

  /// The TCP connection is up: the handshake runs on it, and Connect follows its end.
  void BeginTls() {
    state_ = state::kConnecting;
    stream_.Connected();
    CacheLocal(stream_.Handle());
    stream_.StartTls(std::move(pendingTls_), handshakeTimeout_);
  }

  void HandshakeFailed() {
    tlsFailure_ = stream_.Tls() ? stream_.Tls()->FailureReason() : std::string();
    if (tlsFailure_.empty()) tlsFailure_ = "TLS handshake failed";
    CloseNow(false);
    NoteEvent(errc::kTlsFailed);
    RaiseConnect(Code16(errc::kTlsFailed));
  }

  /// A plain connection whose peer opens with a TLS handshake record (type 22, version 3.x)
  /// cannot carry frames: it is closed at once, as a TLS failure, so that the peer's handshake
  /// fails now instead of at its time limit. No frame starts with these bytes.
  void ProbeForTls() {
    static constexpr unsigned char kRecordStart[] = {0x16, 0x03};
    for (const char c : received_) {
      if (static_cast<unsigned char>(c) != kRecordStart[probed_]) {
        probing_ = false;
        return;
      }
      if (++probed_ == sizeof kRecordStart) break;
    }
    if (probed_ < sizeof kRecordStart) return;  // the rest decides
    probing_ = false;
    received_.clear();
    tlsFailure_ = "the peer began a TLS handshake; this endpoint speaks plain TCP";
    StreamLost(errc::kTlsFailed, false);
  }

  // ---- Failures ----

  [[noreturn]] void Throw(int32_t number) {
    lastErrorText_ = WsaDescription(number);
    throw SocketError(number);
  }
  /// Fails with `number` unless it is 0.
  void Check(int32_t number) {
    if (number != 0) Throw(number);
  }
  /// Gives back whatever socket the instance holds, then fails.
  [[noreturn]] void ThrowClosing(int32_t number) {
    CloseNow(false);
    Throw(number);
  }

  /// Fails unless the instance is a connected stream that can be written.
  void RequireStream() {
    if (routed_) Throw(wsa::kNotSupported);
    if (state_ != state::kConnected) Throw(wsa::kNotConnected);
  }

  /// Refuses more when the backlog is past the bound: the peer does not take what is sent, so
  /// the connection is dropped instead of the memory. What the system takes now is no backlog.
  void RefuseIfBacklogged() {
    if (stream_.Queued() <= MaxQueueSize()) return;
    const int32_t error = stream_.SendQueued();
    if (error != 0 && error != wsa::kWouldBlock) {
      StreamLost(error, false);
      Throw(error);
    }
    if (stream_.Queued() <= MaxQueueSize()) return;
    CloseNow(true);
    lastErrorText_ = WsaDescription(wsa::kConnectionAborted);
    PostToLoop([this] {
      NoteEvent(wsa::kConnectionAborted);
      RaiseClose(Code16(wsa::kConnectionAborted));
    });
    throw SocketError(wsa::kConnectionAborted);
  }

  // ---- Sockets ----

  /// Lets `socket` share its port with the other loops' listeners. The first of them checks
  /// first, with a socket that does not share, that nothing holds the port: another program (or
  /// another server of this one) that shares ports too must not be joined by mistake.
  void SharePort(SocketHandle socket, uint32_t address) {
    if (PortSharing() == share::kFirst) {
      int32_t error = 0;
      const SocketHandle probe = platform::OpenTcpSocket(error);
      if (probe == kNoSocket) Throw(error);
      error = platform::SetAddressReuse(probe);
      if (error == 0) error = platform::BindIPv4(probe, address, static_cast<uint16_t>(localPort_));
      platform::CloseSocket(probe);
      Check(error);
    }
    Check(platform::SetPortSharing(socket));
  }

  /// A new socket with the settings applied.
  SocketHandle NewTcpSocket() {
    int32_t error = 0;
    const SocketHandle socket = platform::OpenTcpSocket(error);
    if (socket == kNoSocket) Throw(error);
    try {
      ApplyOptions(socket);
      if (receiveBuffer_ > 0) {
        Check(platform::SetOption(socket, platform::Option::kReceiveBuffer, receiveBuffer_));
      }
      if (sendBuffer_ > 0) {
        Check(platform::SetOption(socket, platform::Option::kSendBuffer, sendBuffer_));
      }
    } catch (...) {
      platform::CloseSocket(socket);
      throw;
    }
    return socket;
  }

  /// The per-connection options; the buffer sizes are set when the socket is made (an accepted
  /// connection inherits them from its listening socket).
  void ApplyOptions(SocketHandle socket) {
    if (noDelay_) Check(platform::SetOption(socket, platform::Option::kNoDelay, 1));
    if (keepAlive_) Check(SetKeepAlive(socket, true));
  }

  /// Keep-alive on or off as KeepAliveTimes says; bytes never acknowledged end the connection
  /// after as long as the probes take in all.
  int32_t SetKeepAlive(SocketHandle socket, bool on) const {
    if (!on) return platform::ClearKeepAlive(socket);
    const KeepAliveTiming& t = KeepAliveTimes();
    const auto seconds = [](std::chrono::seconds s) {
      return static_cast<int>(std::clamp<int64_t>(s.count(), 1, 32767));
    };
    const int probes = std::max(t.probes, 1);
    const int64_t total = (int64_t{seconds(t.idle)} + int64_t{seconds(t.interval)} * probes) * 1000;
    return platform::SetKeepAliveTimes(socket, seconds(t.idle), seconds(t.interval), probes,
                                       static_cast<int>(std::min<int64_t>(total, INT32_MAX)));
  }

  /// The stream's socket holding the socket of Bind, or a new one.
  void OpenStream() {
    const SocketHandle socket =
        rawSocket_ != kNoSocket ? std::exchange(rawSocket_, kNoSocket) : NewTcpSocket();
    asio::error_code ec;
    stream_.Socket().assign(tcp::v4(), socket, ec);
    if (ec) {
      platform::CloseSocket(socket);
      Throw(CodeOf(ec));
    }
  }

  void ConnectRoute(const asio::ip::address_v4& target) {
    CloseNow(false);  // the TCP socket of Bind is not needed
    Check(LookUpRoute(loop_->io, localAddress_, localPort_, target,
                      static_cast<uint16_t>(remotePort_), actualAddress_, actualPort_));
    routed_ = true;
    state_ = state::kConnected;
  }

  void BecomeConnected() {
    state_ = state::kConnected;
    stream_.Connected();
    CacheLocal(stream_.Handle());
    if (!blocking_) stream_.StartReading();
  }

  void CacheLocal(SocketHandle socket) {
    uint32_t address = 0;
    uint16_t port = 0;
    if (!platform::LocalIPv4(socket, address, port)) return;
    actualAddress_ = asio::ip::address_v4(address).to_string();
    actualPort_ = static_cast<int16_t>(port);
  }

  SocketHandle StreamSocket() { return stream_.IsOpen() ? stream_.Handle() : rawSocket_; }
  SocketHandle AnySocket() { return listener_.IsOpen() ? listener_.Handle() : StreamSocket(); }

  /// Closes without throwing queued bytes away: an open connection hands what the system does
  /// not take at once, and its socket, to a drain (SocketX::Disconnect); with LingerTime 0 the
  /// rest is dropped. Then as CloseNow.
  void CloseConnection() noexcept {
    stream_.HandOff(LingerTime());
    CloseNow(false);
  }

  /// Gives the OS socket back at once and forgets all unsent data. Completions of work started
  /// before see a new generation and do nothing.
  void CloseNow(bool abortive) noexcept {
    stream_.Close(abortive, linger_);
    pendingTls_.reset();
    listener_.Close();
    routed_ = false;
    if (rawSocket_ != kNoSocket) platform::CloseSocket(std::exchange(rawSocket_, kNoSocket));
    ++gen_;
    state_ = state::kClosed;
  }

  /// Runs `fn` from the loop unless the instance is released or closes/reopens before.
  template <class F>
  void PostToLoop(F fn) {
    asio::post(loop_->io, [this, token = LifeToken(), gen = gen_, fn = std::move(fn)] {
      if (token.expired() || gen != gen_) return;
      fn();
    });
  }

  void NoteEvent(int32_t code) {
    lastErrorText_ =
        code == errc::kTlsFailed && !tlsFailure_.empty() ? tlsFailure_ : WsaDescription(code);
  }

  std::shared_ptr<LoopCore> loop_;  // first: the io_context outlives every Asio object below
  Listener listener_;
  Stream stream_;
  SocketHandle rawSocket_ = kNoSocket;  // the socket of Bind until Listen or ConnectTo takes it
  bool routed_ = false;                 // ConnectTo looked up a route: no stream

  uint64_t gen_ = 0;
  int32_t state_ = state::kClosed;
  std::string received_;  // ReceivedText

  std::string localAddress_;
  int16_t localPort_ = 0;
  std::string remoteAddress_;
  int16_t remotePort_ = 0;
  std::string hostName_;
  std::string actualAddress_;
  int16_t actualPort_ = 0;
  std::string lastErrorText_;

  bool blocking_ = false;
  bool hostLookup_ = false;
  int32_t lookupSetting_ = lookup::kStream;
  bool noDelay_ = false;
  bool keepAlive_ = false;
  int32_t receiveBuffer_ = 0;
  int32_t sendBuffer_ = 0;
  int32_t linger_ = 0;
  int32_t maxReadSize_ = 0;
  int64_t maxQueueSize_ = 0;

  std::shared_ptr<const TlsContext> tls_;  // nullptr: plain TCP
  std::string tlsServerName_;
  std::chrono::milliseconds handshakeTimeout_ = kDefaultHandshakeTimeout;
  std::unique_ptr<TlsSession> pendingTls_;  // made by ConnectTo, begun once TCP connects
  PeerIdentity identity_;
  std::string tlsFailure_;  // why TLS failed last: LastErrorText of its event
  bool probing_ = false;    // a plain adopted connection not yet past its first two bytes
  std::size_t probed_ = 0;
};

}  // namespace

std::unique_ptr<SocketX> NewAsioSocket() {
  return std::make_unique<AsioSocket>();
}

}  // namespace tolvern::transport
