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

#include "transport/loop_core.h"
#include "transport/send_queue.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

namespace tolvern::transport {

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr std::size_t kScratchSize = 256 << 10;  // one receive system call at most
constexpr int kMaxIovecs = 256;                  // pieces handed to one sendmsg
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

/// Hands queued bytes to the system on `fd`, many pieces per call, until the queue is empty (0),
/// the system takes no more (EAGAIN) or the connection fails (its errno). Never waits. Adds
/// what the system took to `sent`.
int SendFrom(int fd, SendQueue& queue, int64_t& sent) {
  while (!queue.Empty()) {
    iovec iov[kMaxIovecs];
    int count = 0;
    std::size_t offered = 0;
    queue.Gather(kMaxIovecs, [&](const char* data, std::size_t size) {
      iov[count].iov_base = const_cast<char*>(data);
      iov[count].iov_len = size;
      offered += size;
      ++count;
    });
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return EAGAIN;
      return errno;
    }
    queue.Consume(static_cast<std::size_t>(n));
    sent += n;
    if (static_cast<std::size_t>(n) < offered) return EAGAIN;  // the system is full
  }
  return 0;
}

/// A closed connection handing what it had queued to the peer (SocketX::Disconnect): it sends
/// the rest as the peer takes it, then ends the sending side and waits for the peer to close,
/// reading and dropping what the peer still sends (a socket closed with unread data resets the
/// connection, and a reset can throw away bytes not yet delivered). It ends at the end of
/// stream, an error or the time limit, and then closes the socket. Raises no event. Owned by
/// the loop core: ending removes it, and a loop that goes first releases it.
class Drain final : public BackgroundWork {
 public:
  /// Starts draining `socket`, whose sending side is already shut down when `queue` is empty.
  static void Start(LoopCore& core, tcp::socket socket, SendQueue queue,
                    std::chrono::milliseconds limit) {
    std::unique_ptr<Drain> owned(new Drain(core, std::move(socket), std::move(queue)));
    Drain& drain = *owned;
    core.background.emplace(&drain, std::move(owned));
    drain.deadline_.expires_after(limit);
    drain.deadline_.async_wait([&drain, token = drain.Token()](const asio::error_code& ec) {
      if (!token.expired() && !ec) drain.Finish();
    });
    drain.Step();
  }

  ~Drain() override {
    asio::error_code ec;
    socket_.close(ec);
  }

 private:
  Drain(LoopCore& core, tcp::socket socket, SendQueue queue)
      : core_(core), socket_(std::move(socket)), queue_(std::move(queue)), deadline_(core.io) {
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    shutDown_ = queue_.Empty();
  }

  std::weak_ptr<char> Token() const { return life_; }

  /// Sends what the system takes, drops what arrived, and waits for whatever is still to come.
  /// Ends the drain when nothing is: the caller must not touch it after this returns.
  void Step() {
    if (!queue_.Empty()) {
      int64_t sent = 0;
      const int error = SendFrom(socket_.native_handle(), queue_, sent);
      if (error != 0 && error != EAGAIN) return Finish();
    }
    if (queue_.Empty() && !shutDown_) {
      shutDown_ = true;
      asio::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return Finish();
    }
    if (!peerDone_ && !DropArrived()) return Finish();
    if (peerDone_ && shutDown_) return Finish();
    if (!queue_.Empty() && !writeArmed_) Await(tcp::socket::wait_write, &Drain::writeArmed_);
    if (!peerDone_ && !readArmed_) Await(tcp::socket::wait_read, &Drain::readArmed_);
  }

  /// Reads and drops what the peer sent. False when the connection failed; sets peerDone_ at
  /// the end of the peer's stream.
  bool DropArrived() {
    // Its own small buffer, not the thread's: a drain may start while the thread is ending
    // (an endpoint released by a static), when the thread's buffer may be gone already.
    char dropped[16 << 10];
    for (;;) {
      asio::error_code ec;
      socket_.read_some(asio::buffer(dropped), ec);
      if (!ec) continue;
      if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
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
  asio::steady_timer deadline_;
  std::shared_ptr<char> life_ = std::make_shared<char>(0);
  bool shutDown_ = false;  // the sending side is shut down (everything was handed over)
  bool peerDone_ = false;  // the peer's end of stream was read
  bool readArmed_ = false;
  bool writeArmed_ = false;
};

class AsioSocket final : public SocketX, private TurnEndWork {
 public:
  AsioSocket() : loop_(CurrentLoopCore()), socket_(loop_->io) {}

  ~AsioSocket() override {
    // Releasing closes as Disconnect does. No event can follow: LifeToken() expires.
    CloseConnection();
  }

  // ---- Operations ----

  void Create() override {
    CloseConnection();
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
    RequireStream();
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
    RefuseIfBacklogged();
    queue_.Append(parts, count, total);
    ScheduleFlush();
  }

  void WriteShared(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                   std::size_t length) override {
    if (!frame || offset > frame->size()) Throw(wsa::kBadAddress);
    length = std::min(length, frame->size() - offset);
    if (blocking_) {
      const std::string_view slice(frame->data() + offset, length);
      WriteParts(&slice, 1);
      return;
    }
    RequireStream();
    if (length == 0) return;
    RefuseIfBacklogged();
    queue_.AppendShared(frame, offset, length);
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

  TrafficCounts Traffic() const override { return {bytesReceived_, bytesSent_, queue_.Bytes()}; }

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

  /// Fails unless the instance is a connected stream that can be written.
  void RequireStream() {
    if (route_) Throw(wsa::kNotSupported);
    if (state_ != state::kConnected) Throw(wsa::kNotConnected);
  }

  /// Refuses more when the backlog is past the bound: the peer does not take what is sent, so
  /// the connection is dropped instead of the memory. What the system takes now is no backlog.
  void RefuseIfBacklogged() {
    if (queue_.Bytes() <= MaxQueueSize()) return;
    const int error = SendQueued();
    if (error != 0 && error != EAGAIN) {
      const int32_t code = WsaFromErrno(error);
      LostConnection(code, false);
      Throw(code);
    }
    if (queue_.Bytes() <= MaxQueueSize()) return;
    CloseNow(true);
    lastErrorText_ = WsaDescription(wsa::kConnectionAborted);
    PostToLoop([this] {
      NoteEvent(wsa::kConnectionAborted);
      RaiseClose(Code16(wsa::kConnectionAborted));
    });
    throw SocketError(wsa::kConnectionAborted);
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

  /// Closes without throwing queued bytes away: an open connection hands what the system does
  /// not take at once, and its socket, to a Drain (SocketX::Disconnect); with LingerTime 0 the
  /// rest is dropped. Then as CloseNow.
  void CloseConnection() noexcept {
    if (IsOpenStream()) {
      const int error = queue_.Empty() ? 0 : SendQueued();
      const std::chrono::milliseconds limit = LingerTime();
      if (limit.count() > 0 && (error == 0 || error == EAGAIN)) {
        try {
          asio::error_code ec;
          socket_.cancel(ec);  // this instance's waits end; the drain makes its own
          // With nothing left to send the peer reads the end of stream now, without the loop.
          if (queue_.Empty()) socket_.shutdown(tcp::socket::shutdown_send, ec);
          if (!ec) Drain::Start(*loop_, std::move(socket_), std::move(queue_), limit);
        } catch (...) {
          // No memory for the drain: close as with LingerTime 0.
        }
      }
    }
    CloseNow(false);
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
    queue_.Clear();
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
      bytesReceived_ += n;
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
        bytesReceived_ += n;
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
        bytesReceived_ += n;
        inbox_.append(Scratch(), static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // nothing more now, the end of the stream, or the error
      }
    }
    return !inbox_.empty();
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

  /// SendFrom for this connection.
  int SendQueued() {
    return SendFrom(socket_.native_handle(), queue_, bytesSent_);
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

  std::string inbox_;     // taken by the readiness receive, not yet Read
  std::string received_;  // ReceivedText
  SendQueue queue_;       // unsent bytes
  int64_t bytesReceived_ = 0;
  int64_t bytesSent_ = 0;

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
