// SocketX over standalone Asio. Asio tells when a socket is readable or writable; the reads and
// writes themselves are plain non-blocking system calls made here, into one scratch buffer per
// thread, so an idle connection holds no buffer at all.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/large_text.h"
#include "transport/loop_core.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

namespace tolvern::transport {

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr std::size_t kScratchSize = 256 << 10;     // one receive system call at most
constexpr std::size_t kOwnPieceSize = 64 << 10;     // writes this long are queued as they are
constexpr std::size_t kCoalesceLimit = 1 << 20;     // the largest piece small writes share
constexpr std::size_t kLargeShareLimit = 32 << 20;  // the largest piece long writes share
constexpr std::size_t kFirstPieceReserve = 256;     // the first piece small writes share
constexpr int kMaxIovecs = 64;                      // pieces handed to one sendmsg
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

/// The thread's receive buffer: every socket of the thread reads into it, then keeps only what
/// arrived. Made on first use so threads that never read do not pay for it.
char* Scratch() {
  thread_local std::unique_ptr<char[]> buffer(new char[kScratchSize]);
  return buffer.get();
}

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

/// Looks `name` up as an IPv4 address: numeric text as it is, otherwise through the resolver.
/// Returns 0 or the Windows Sockets number of the failure.
int32_t ResolveIPv4(const std::string& name, in_addr* out) {
  if (::inet_pton(AF_INET, name.c_str(), out) == 1) return 0;
  if (name.empty()) return wsa::kHostNotFound;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return WsaFromAddrInfo(rc);
  int32_t result = wsa::kHostNotFound;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      std::memcpy(&sa, a->ai_addr, sizeof sa);
      *out = sa.sin_addr;
      result = 0;
      break;
    }
  }
  ::freeaddrinfo(found);
  return result;
}

asio::ip::address_v4 ToAsio(const in_addr& a) {
  return asio::ip::address_v4(ntohl(a.s_addr));
}

int32_t CodeOf(const asio::error_code& ec) {
  if (!ec) return 0;
  if (ec.category() == asio::system_category()) return WsaFromErrno(ec.value());
  return wsa::kSystemCallFailure;
}

int16_t Code16(int32_t number) {
  return static_cast<int16_t>(number);
}

bool IsTransientAcceptError(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
#ifdef ENONET
    case ENONET:
#endif
      return true;
    default:
      return false;
  }
}

bool IsResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

class AsioSocket final : public SocketX, private TurnEndWork {
 public:
  AsioSocket() : loop_(CurrentLoopCore()), socket_(loop_->io) {}

  ~AsioSocket() override {
    // Releasing: best-effort flush, then close. No event can follow: LifeToken() expires.
    if (state_ == state::kConnected && !route_) SendQueued();
    CloseNow(false);
  }

  // ---- Operations ----

  void Create() override {
    CloseNow(false);
    received_ = std::string();
    inbox_ = std::string();
    lastErrorText_.clear();
    actualAddress_.clear();
    actualPort_ = 0;
  }

  void Bind() override {
    if (state_ != state::kClosed || rawFd_ >= 0) Throw(wsa::kInvalidArgument);
    const int fd = NewTcpFd();
    ScopeExit closeOnFailure([&] {
      if (rawFd_ != fd) ::close(fd);
    });
    const int one = 1;
    SetOption(fd, SOL_SOCKET, SO_REUSEADDR, one);
    if (!localAddress_.empty() || localPort_ != 0) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(localPort_));
      sa.sin_addr.s_addr = htonl(INADDR_ANY);
      if (!localAddress_.empty()) {
        if (const int32_t rc = ResolveIPv4(localAddress_, &sa.sin_addr)) Throw(rc);
      }
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) ThrowErrno();
    }
    rawFd_ = fd;
    CacheLocal(fd);
  }

  void Listen() override {
    if (state_ == state::kListening) return;
    if (state_ != state::kClosed) Throw(wsa::kAlreadyConnected);
    if (rawFd_ < 0) Bind();
    acceptor_.emplace(loop_->io);
    asio::error_code ec;
    acceptor_->assign(tcp::v4(), rawFd_, ec);
    if (ec) ThrowClosing(CodeOf(ec));
    rawFd_ = -1;
    acceptor_->listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) ThrowClosing(CodeOf(ec));
    CacheLocal(acceptor_->native_handle());
    state_ = state::kListening;
    ArmAccept();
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
    in_addr target{};
    if (const int32_t rc = ResolveIPv4(remoteAddress_, &target)) Throw(rc);
    if (remotePort_ == 0) Throw(wsa::kAddressNotAvailable);
    if (lookupSetting_ == lookup::kRoute) {
      ConnectRoute(udp::endpoint(ToAsio(target), static_cast<uint16_t>(remotePort_)));
      return;
    }
    const tcp::endpoint peer(ToAsio(target), static_cast<uint16_t>(remotePort_));
    OpenStream();
    if (blocking_) {
      asio::error_code ec;
      socket_.connect(peer, ec);
      if (ec) ThrowClosing(CodeOf(ec));
      BecomeConnected();
      return;
    }
    state_ = state::kConnecting;
    socket_.async_connect(peer,
                          [this, token = LifeToken(), gen = gen_](const asio::error_code& ec) {
                            if (token.expired() || gen != gen_) return;
                            if (ec) {
                              const int32_t code = CodeOf(ec);
                              CloseNow(false);
                              NoteEvent(code);
                              RaiseConnect(Code16(code));
                              return;
                            }
                            BecomeConnected();
                            NoteEvent(0);
                            RaiseConnect(0);
                          });
  }

  void AttachHandle(int32_t handle) override {
    if (state_ != state::kClosed) Throw(wsa::kAlreadyConnected);
    auto it = loop_->pendingAccepts.find(handle);
    if (it == loop_->pendingAccepts.end()) Throw(wsa::kNotSocket);
    CloseNow(false);  // a socket left from Bind, if any
    socket_ = std::move(it->second.socket);
    const tcp::endpoint peer = it->second.peer;  // also when the peer has reset meanwhile
    loop_->pendingAccepts.erase(it);
    remoteAddress_ = peer.address().to_string();
    remotePort_ = static_cast<int16_t>(peer.port());
    state_ = state::kConnected;
    CacheLocal(socket_.native_handle());
    ApplyOptions(socket_.native_handle());
    if (!blocking_) ArmRead();
  }

  void Read() override {
    received_ = std::move(inbox_);
    inbox_ = std::string();
    const bool kernelMayHoldMore = kernelMayHoldMore_;
    kernelMayHoldMore_ = false;
    if (!IsOpenStream()) return;
    if (received_.empty() || kernelMayHoldMore) Drain();
    if (IsOpenStream() && !blocking_) ScheduleArm();
  }

  void Write(std::string_view text) override { WriteParts(&text, 1); }

  void WriteParts(const std::string_view* parts, std::size_t count) override {
    if (route_) Throw(wsa::kNotSupported);
    if (state_ != state::kConnected) Throw(wsa::kNotConnected);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += parts[i].size();
    if (total == 0) return;
    if (blocking_) {
      std::vector<asio::const_buffer> buffers;
      for (std::size_t i = 0; i < count; ++i)
        buffers.emplace_back(parts[i].data(), parts[i].size());
      asio::error_code ec;
      asio::write(socket_, buffers, ec);
      if (ec) ThrowClosing(CodeOf(ec));
      return;
    }
    if (queued_ + static_cast<int64_t>(total) > MaxQueueSize()) {
      // The peer does not take what is sent: drop the connection instead of the memory.
      CloseNow(true);
      lastErrorText_ = WsaDescription(wsa::kConnectionAborted);
      PostToLoop([this] {
        NoteEvent(wsa::kConnectionAborted);
        RaiseClose(Code16(wsa::kConnectionAborted));
      });
      throw SocketError(wsa::kConnectionAborted);
    }
    Enqueue(parts, count, total);
    ScheduleFlush();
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
    if (state_ == state::kConnected && !route_) SendQueued();
    CloseNow(false);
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
    in_addr found{};
    char text[INET_ADDRSTRLEN] = {};
    if (ResolveIPv4(name, &found) == 0 && ::inet_ntop(AF_INET, &found, text, sizeof text)) {
      remoteAddress_ = text;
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
    if (const int fd = StreamFd(); fd >= 0) SetOption(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
  }
  bool KeepAlive() const override { return keepAlive_; }
  void KeepAlive(bool on) override {
    keepAlive_ = on;
    if (const int fd = StreamFd(); fd >= 0) SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
  }
  int32_t ReceiveBufferSize() const override { return receiveBuffer_; }
  void ReceiveBufferSize(int32_t bytes) override {
    receiveBuffer_ = std::max(bytes, 0);
    if (const int fd = AnyFd(); fd >= 0 && receiveBuffer_ > 0) {
      SetOption(fd, SOL_SOCKET, SO_RCVBUF, receiveBuffer_);
    }
  }
  int32_t SendBufferSize() const override { return sendBuffer_; }
  void SendBufferSize(int32_t bytes) override {
    sendBuffer_ = std::max(bytes, 0);
    if (const int fd = AnyFd(); fd >= 0 && sendBuffer_ > 0) {
      SetOption(fd, SOL_SOCKET, SO_SNDBUF, sendBuffer_);
    }
  }
  int32_t Linger() const override { return linger_; }
  void Linger(int32_t seconds) override { linger_ = std::max(seconds, 0); }
  int32_t MaxReadSize() const override {
    return maxReadSize_ > 0 ? maxReadSize_ : kDefaultMaxReadSize;
  }
  void MaxReadSize(int32_t bytes) override { maxReadSize_ = bytes; }
  int64_t MaxQueueSize() const override {
    return maxQueueSize_ > 0 ? maxQueueSize_ : kDefaultMaxQueueSize;
  }
  void MaxQueueSize(int64_t bytes) override { maxQueueSize_ = bytes; }

 private:
  // ---- Failures ----

  [[noreturn]] void Throw(int32_t number) {
    lastErrorText_ = WsaDescription(number);
    throw SocketError(number);
  }
  [[noreturn]] void ThrowErrno() { Throw(WsaFromErrno(errno)); }
  /// Gives back whatever socket the instance holds, then fails.
  [[noreturn]] void ThrowClosing(int32_t number) {
    CloseNow(false);
    Throw(number);
  }

  void SetOption(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) ThrowErrno();
  }

  // ---- Sockets ----

  int NewTcpFd() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ThrowErrno();
    try {
#ifdef SO_NOSIGPIPE
      SetOption(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
      ApplyOptions(fd);
      if (receiveBuffer_ > 0) SetOption(fd, SOL_SOCKET, SO_RCVBUF, receiveBuffer_);
      if (sendBuffer_ > 0) SetOption(fd, SOL_SOCKET, SO_SNDBUF, sendBuffer_);
    } catch (...) {
      ::close(fd);
      throw;
    }
    return fd;
  }

  /// The per-connection options; the buffer sizes are set when the socket is made (an accepted
  /// connection inherits them from its listening socket).
  void ApplyOptions(int fd) {
    if (noDelay_) SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (keepAlive_) SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  }

  /// socket_ holding the socket of Bind, or a new one.
  void OpenStream() {
    const int fd = rawFd_ >= 0 ? rawFd_ : NewTcpFd();
    rawFd_ = -1;
    asio::error_code ec;
    socket_.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      Throw(CodeOf(ec));
    }
  }

  void ConnectRoute(const udp::endpoint& peer) {
    CloseNow(false);  // the TCP socket of Bind is not needed
    route_.emplace(loop_->io);
    asio::error_code ec;
    route_->open(udp::v4(), ec);
    if (!ec && (!localAddress_.empty() || localPort_ != 0)) {
      in_addr local{};
      local.s_addr = htonl(INADDR_ANY);
      if (!localAddress_.empty()) {
        if (const int32_t rc = ResolveIPv4(localAddress_, &local)) ThrowClosing(rc);
      }
      route_->bind(udp::endpoint(ToAsio(local), static_cast<uint16_t>(localPort_)), ec);
    }
    if (!ec) route_->connect(peer, ec);  // a datagram socket's connect sends nothing
    if (ec) ThrowClosing(CodeOf(ec));
    state_ = state::kConnected;
    CacheLocal(route_->native_handle());
  }

  void BecomeConnected() {
    state_ = state::kConnected;
    CacheLocal(socket_.native_handle());
    if (!blocking_) ArmRead();
  }

  void CacheLocal(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET) {
      return;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text)) actualAddress_ = text;
    actualPort_ = static_cast<int16_t>(ntohs(sa.sin_port));
  }

  bool IsOpenStream() const {
    return state_ == state::kConnected && !route_;
  }
  int StreamFd() {
    return socket_.is_open() ? socket_.native_handle() : rawFd_;
  }
  int AnyFd() {
    if (acceptor_ && acceptor_->is_open()) return acceptor_->native_handle();
    return StreamFd();
  }

  /// Gives the OS socket back at once and forgets all unsent data. Completions of work started
  /// before see a new generation and do nothing.
  void CloseNow(bool abortive) noexcept {
    asio::error_code ec;
    if (socket_.is_open()) {
      if (abortive || linger_ > 0) {
        ::linger l{1, abortive ? 0 : linger_};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      socket_.close(ec);
    }
    if (acceptor_) {
      acceptor_->close(ec);
      acceptor_.reset();
    }
    if (route_) {
      route_->close(ec);
      route_.reset();
    }
    if (retry_) retry_->cancel();
    if (rawFd_ >= 0) {
      ::close(rawFd_);
      rawFd_ = -1;
    }
    ++gen_;
    state_ = state::kClosed;
    readArmed_ = writeArmed_ = false;
    flushWanted_ = armWanted_ = turnEndPosted_ = false;
    earlyResult_ = 0;
    kernelMayHoldMore_ = false;
    pieces_.clear();
    pieces_.shrink_to_fit();
    head_ = headOffset_ = 0;
    queued_ = 0;
    backSharing_ = Sharing::kNone;
    nextPieceReserve_ = kFirstPieceReserve;
    nextLargeReserve_ = 0;
  }

  /// The connection ended under us: close at once, then tell the owner from the loop.
  void LostConnection(int32_t code, bool inLoop) {
    // What the peer sent before it went and nobody has read yet (a write can be the first to
    // find a reset peer) is still delivered, as a last Receive before the Close.
    const bool unread = inLoop && IsOpenStream() && TakeWhatArrived();
    CloseNow(false);
    lastErrorText_ = WsaDescription(code);
    if (inLoop) {
      if (unread) {
        const uint64_t gen = gen_;
        NoteEvent(0);
        if (!RaiseReceive(0) || gen != gen_) return;  // released, or opened anew, meanwhile
        lastErrorText_ = WsaDescription(code);
      }
      RaiseClose(Code16(code));
      return;
    }
    PostToLoop([this, code] {
      NoteEvent(code);
      RaiseClose(Code16(code));
    });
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
    lastErrorText_ = WsaDescription(code);
  }

  // ---- Listening ----

  void ArmAccept() {
    // The accept writes the peer's address here; the handler owns it, so it outlives the
    // operation even when this instance is released first.
    auto from = std::make_shared<tcp::endpoint>();
    tcp::endpoint& written = *from;
    acceptor_->async_accept(
        written, [this, token = LifeToken(), gen = gen_, from = std::move(from)](
                     const asio::error_code& ec, tcp::socket peer) {
          if (token.expired() || gen != gen_) return;
          if (ec) {
            OnAcceptError(ec);
            return;
          }
          ArmAccept();  // keep accepting, also while the handler below runs the loop
          const int32_t handle = static_cast<int32_t>(peer.native_handle());
          const std::shared_ptr<LoopCore> core = loop_;  // the handler may release this instance
          core->pendingAccepts.insert_or_assign(handle,
                                                LoopCore::PendingAccept{std::move(peer), *from});
          ScopeExit closeUnattached([&core, handle] { core->pendingAccepts.erase(handle); });
          NoteEvent(0);
          RaiseAccept(handle, 0);
        });
  }

  void OnAcceptError(const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    const bool system = ec.category() == asio::system_category();
    if (system && IsTransientAcceptError(ec.value())) {
      ArmAccept();  // that one connection failed; the listener is fine
      return;
    }
    if (system && IsResourceShortage(ec.value())) {
      // The pending connection stays queued; try again once descriptors may have been freed.
      if (!retry_) retry_.emplace(loop_->io);
      retry_->expires_after(kAcceptBackOff);
      retry_->async_wait([this, token = LifeToken(), gen = gen_](const asio::error_code& e) {
        if (token.expired() || gen != gen_ || e) return;
        ArmAccept();
      });
      return;
    }
    const int32_t code = CodeOf(ec);
    CloseNow(false);
    NoteEvent(code);
    RaiseDone(done::kStoppedListening, Code16(code));
  }

  // ---- Receiving ----

  void ArmRead() {
    if (readArmed_ || !IsOpenStream()) return;
    AwaitReady(tcp::socket::wait_read, &AsioSocket::readArmed_, &AsioSocket::OnReadable);
  }

  /// Waits until the socket is ready for `what`, then runs `then`; `armed` is set meanwhile.
  void AwaitReady(tcp::socket::wait_type what, bool AsioSocket::*armed,
                  void (AsioSocket::*then)()) {
    this->*armed = true;
    socket_.async_wait(
        what, [this, token = LifeToken(), gen = gen_, armed, then](const asio::error_code& ec) {
          if (token.expired() || gen != gen_) return;
          this->*armed = false;
          if (!ec) (this->*then)();
        });
  }

  /// One receive per readiness: it takes the usual small arrival whole and tells data from the
  /// end of the stream. The next wait starts once the owner has read (Read re-arms).
  void OnReadable() {
    const std::size_t want = std::min(kScratchSize, static_cast<std::size_t>(MaxReadSize()));
    ssize_t n;
    do {
      n = ::recv(socket_.native_handle(), Scratch(), want, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      kernelMayHoldMore_ = static_cast<std::size_t>(n) == want;
      // More is likely waiting: room for the whole read now, not regrown as Read drains it.
      if (kernelMayHoldMore_ && inbox_.empty()) inbox_.reserve(MaxReadSize());
      inbox_.append(Scratch(), static_cast<std::size_t>(n));
      ScopeExit rearm([this, token = LifeToken()] {
        if (!token.expired() && inbox_.empty()) ScheduleArm();
      });
      NoteEvent(0);
      RaiseReceive(0);
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ArmRead();
      return;
    }
    LostConnection(n == 0 ? 0 : WsaFromErrno(errno), true);
  }

  /// Appends what the kernel holds to received_, up to MaxReadSize.
  void Drain() {
    const std::size_t cap = static_cast<std::size_t>(MaxReadSize());
    const int fd = socket_.native_handle();
    while (received_.size() < cap) {
      const std::size_t want = std::min(kScratchSize, cap - received_.size());
      const ssize_t n = ::recv(fd, Scratch(), want, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(Scratch(), static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < want) return;  // the kernel is empty for now
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      LostConnection(n == 0 ? 0 : WsaFromErrno(errno), false);
      return;
    }
  }

  /// Moves what the system holds for this connection into inbox_ without waiting, up to
  /// MaxReadSize. True when inbox_ then holds anything.
  bool TakeWhatArrived() {
    const std::size_t cap = static_cast<std::size_t>(MaxReadSize());
    const int fd = socket_.native_handle();
    while (inbox_.size() < cap) {
      const ssize_t n =
          ::recv(fd, Scratch(), std::min(kScratchSize, cap - inbox_.size()), MSG_DONTWAIT);
      if (n > 0) {
        inbox_.append(Scratch(), static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // nothing more now, the end of the stream, or the error
      }
    }
    return !inbox_.empty();
  }

  // ---- Sending ----

  /// Queues one write of `total` bytes given as `count` parts.
  void Enqueue(const std::string_view* parts, std::size_t count, std::size_t total) {
    const Sharing kind = total < kOwnPieceSize ? Sharing::kSmall : Sharing::kLarge;
    // Writes fill the last piece up to its capacity and then start a new one, twice as large
    // up to a limit: queued bytes are copied once, never regrown. Small writes share pieces of
    // up to 1 MiB, long ones (a large message cut into packets) pieces of up to 32 MiB, which
    // are given huge pages where the system has them.
    std::string* piece = nullptr;
    if (backSharing_ == kind && head_ < pieces_.size() &&
        pieces_.back().capacity() - pieces_.back().size() >= total) {
      piece = &pieces_.back();
    } else {
      if (head_ > 32 && head_ * 2 > pieces_.size()) {  // drop the sent pieces from the front
        pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
      backSharing_ = kind;
      piece = &pieces_.emplace_back();
      if (kind == Sharing::kSmall) {
        piece->reserve(std::max(nextPieceReserve_, total));
        nextPieceReserve_ = std::min(nextPieceReserve_ * 2, kCoalesceLimit);
      } else {
        const std::size_t room = std::max(nextLargeReserve_, total);
        ReserveLargeText(*piece, room);
        nextLargeReserve_ = std::min(room * 2, kLargeShareLimit);
      }
    }
    for (std::size_t i = 0; i < count; ++i) piece->append(parts[i]);
    queued_ += static_cast<int64_t>(total);
  }

  // ---- The end of a turn ----
  //
  // Writes go out, and the wait for more data starts, once the handler running now has returned:
  // the EventLoop does both before it takes its next event (AtTurnEnd), so a reply leaves
  // before anything else is looked at; the handler posted here does what is left when the loop
  // is run some other way, and raises Send.

  void ScheduleFlush() {
    if (writeArmed_) return;
    flushWanted_ = true;
    ScheduleTurnEnd();
  }

  void ScheduleArm() {
    if (readArmed_ || armWanted_) return;
    armWanted_ = true;
    ScheduleTurnEnd();
  }

  void ScheduleTurnEnd() {
    if (!listedForTurnEnd_) {
      listedForTurnEnd_ = true;
      std::vector<LoopCore::TurnEndEntry>& list = loop_->turnEnd;
      // A loop run only through Asio never empties the list: keep it to the live instances.
      if (list.size() >= loop_->pruneTurnEndAt) {
        list.erase(
            std::remove_if(list.begin(), list.end(),
                           [](const LoopCore::TurnEndEntry& e) { return e.alive.expired(); }),
            list.end());
        loop_->pruneTurnEndAt = std::max<std::size_t>(64, list.size() * 2);
      }
      list.push_back({this, LifeToken()});
    }
    if (turnEndPosted_) return;
    turnEndPosted_ = true;
    asio::post(loop_->io, [this, token = LifeToken(), gen = gen_] {
      if (token.expired() || gen != gen_) return;
      turnEndPosted_ = false;
      StartWaitingToRead();
      if (flushWanted_) {
        flushWanted_ = false;
        Flush();
      }
    });
  }

  void AtTurnEnd() override {
    listedForTurnEnd_ = false;
    if (!IsOpenStream()) return;
    if (flushWanted_ && !writeArmed_ && earlyResult_ == 0) earlyResult_ = SendQueued();
    StartWaitingToRead();
  }

  void StartWaitingToRead() {
    if (!armWanted_) return;
    armWanted_ = false;
    ArmRead();
  }

  void Flush() {
    // What AtTurnEnd found stands: a full system buffer or a failed connection.
    const int early = std::exchange(earlyResult_, 0);
    const int error = early != 0 ? early : SendQueued();
    if (error == EAGAIN) {
      AwaitReady(tcp::socket::wait_write, &AsioSocket::writeArmed_, &AsioSocket::Flush);
      return;
    }
    if (error != 0) {
      LostConnection(WsaFromErrno(error), true);
      return;
    }
    NoteEvent(0);
    RaiseSend(0);
  }

  /// Hands queued bytes to the system, many pieces per call, until the queue is empty (0), the
  /// system takes no more (EAGAIN) or the connection fails (its errno). Never waits.
  int SendQueued() {
    const int fd = socket_.native_handle();
    while (head_ < pieces_.size()) {
      iovec iov[kMaxIovecs];
      int count = 0;
      std::size_t offered = 0;
      for (std::size_t i = head_; i < pieces_.size() && count < kMaxIovecs; ++i, ++count) {
        const std::size_t offset = i == head_ ? headOffset_ : 0;
        iov[count].iov_base = const_cast<char*>(pieces_[i].data() + offset);
        iov[count].iov_len = pieces_[i].size() - offset;
        offered += iov[count].iov_len;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
      const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return EAGAIN;
        return errno;
      }
      Consume(static_cast<std::size_t>(sent));
      if (static_cast<std::size_t>(sent) < offered) return EAGAIN;  // the system is full
    }
    return 0;
  }

  void Consume(std::size_t n) {
    queued_ -= static_cast<int64_t>(n);
    while (n > 0) {
      const std::size_t left = pieces_[head_].size() - headOffset_;
      if (n < left) {
        headOffset_ += n;
        return;
      }
      n -= left;
      pieces_[head_] = std::string();  // give a sent piece's memory back now
      ++head_;
      headOffset_ = 0;
    }
    if (head_ == pieces_.size()) {
      pieces_.clear();
      if (pieces_.capacity() > 16) pieces_.shrink_to_fit();
      head_ = 0;
      backSharing_ = Sharing::kNone;
      nextPieceReserve_ = kFirstPieceReserve;
      nextLargeReserve_ = 0;
    }
  }

  std::shared_ptr<LoopCore> loop_;  // first: the io_context outlives every Asio object below
  tcp::socket socket_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<udp::socket> route_;
  std::optional<asio::steady_timer> retry_;
  int rawFd_ = -1;  // the socket of Bind until Listen or ConnectTo takes it

  uint64_t gen_ = 0;
  int32_t state_ = state::kClosed;
  bool readArmed_ = false;
  bool writeArmed_ = false;
  bool kernelMayHoldMore_ = false;
  bool flushWanted_ = false;       // writes queued that the turn's end hands to the system
  bool armWanted_ = false;         // the turn's end starts the wait for more data
  bool turnEndPosted_ = false;     // the handler that finishes the turn is posted
  bool listedForTurnEnd_ = false;  // in loop_->turnEnd
  int earlyResult_ = 0;            // what AtTurnEnd's send found, for Flush: 0, EAGAIN or an errno

  std::string inbox_;                // taken by the readiness receive, not yet Read
  std::string received_;             // ReceivedText
  std::vector<std::string> pieces_;  // unsent text; pieces_[head_] from headOffset_ goes next
  std::size_t head_ = 0;
  std::size_t headOffset_ = 0;
  int64_t queued_ = 0;
  enum class Sharing { kNone, kSmall, kLarge };
  Sharing backSharing_ = Sharing::kNone;               // which writes the last piece takes
  std::size_t nextPieceReserve_ = kFirstPieceReserve;  // the next small-write piece's capacity
  std::size_t nextLargeReserve_ = 0;                   // the next long-write piece's capacity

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
};

}  // namespace

std::unique_ptr<SocketX> NewAsioSocket() {
  return std::make_unique<AsioSocket>();
}

}  // namespace tolvern::transport
