// SocketX: the socket component through which the endpoints do all TCP work.
//
// One instance is one socket: a listening socket, a connection (made by ConnectTo or adopted
// with AttachHandle), or a blocking helper used for name and route look-ups. The endpoints make
// instances only through NewSocket(), write settings, call operations and handle the events.
//
// Events are std::function members. They are delivered only from the thread's EventLoop, one at
// a time, never from inside the operation that caused them (no handler runs in the middle of
// Listen, ConnectTo, Write or Disconnect), and never after the instance is destroyed ("released").
// An event whose EventMask bit is clear, or whose handler is unset, is not delivered. A
// tolvern::Error thrown by a handler is returned to the component: it is kept as
// LastHandlerError() and nobody else is told. Any other exception leaves the EventLoop call that
// delivered the event.
//
// Failures raise tolvern::Error with source kSocketErrorSource, a Windows Sockets number (see
// wsa_errors.h) and its description; LastErrorText() then reads the same description.
//
// Ports are 16-bit signed as the endpoints see them: port 50000 reads -15536.
// Addresses are IPv4 text ("127.0.0.1"); a host name is looked up where an address is needed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvern/error.h"
#include "tolvern/socket_state.h"
#include "tolvern/tls.h"
#include "transport/handed_socket.h"

namespace tolvern::transport {

class TlsContext;  // tls_context.h

/// Values of State(): the public socket_state values (state::kConnected is 4).
namespace state = ::tolvern::socket_state;

/// Operation codes of the Done event of a listening instance.
namespace done {
constexpr int32_t kStoppedListening = 3;  ///< listening ended (Disconnect, or a fatal accept error)
constexpr int32_t kListening = 5;         ///< Listen succeeded: connections are now accepted
}  // namespace done

/// Bits of EventMask(): an event is delivered only while its bit is set.
namespace events {
constexpr int32_t kAccept = 1;
constexpr int32_t kDone = 2;
constexpr int32_t kReceive = 4;
constexpr int32_t kConnect = 8;
constexpr int32_t kClose = 16;
constexpr int32_t kSend = 32;
constexpr int32_t kAll = 63;
}  // namespace events

/// PortSharing() values: how a listening instance shares its port with the listeners of the
/// other loops of one server (platform::PortSharingBalances says where the system spreads the
/// connections among them).
namespace share {
constexpr int32_t kNone = 0;   ///< the port is this instance's alone (the default)
constexpr int32_t kFirst = 1;  ///< the first of the loops: binds only a port that nothing holds
                               ///< (10048 otherwise), and lets the loops' later listeners share it
constexpr int32_t kJoin = 2;   ///< shares the port the first of its loops holds
}  // namespace share

/// LookupSetting() values.
namespace lookup {
constexpr int32_t kStream = 0;  ///< ConnectTo opens a TCP connection (the default)
constexpr int32_t kRoute = 1;   ///< ConnectTo only picks the route: a connected UDP socket that
                                ///< sends nothing, after which ActualLocalAddress names the local
                                ///< interface towards the remote address
}  // namespace lookup

constexpr int64_t kDefaultMaxQueueSize = int64_t{256} << 20;  ///< unsent bytes per connection
constexpr int32_t kDefaultMaxReadSize = 1 << 20;              ///< bytes taken by one Read()
/// How long a closed connection may go on handing its queued bytes to the peer.
constexpr std::chrono::milliseconds kDefaultLingerTime{10000};

/// How a connection with KeepAlive on finds a peer that vanished without a word: the system
/// probes it after `idle` without traffic, every `interval`, and drops the connection after
/// `probes` unanswered probes; bytes it never acknowledges drop it after the same time in all
/// (idle + interval x probes). The connection then closes with 10060, as a reset would.
struct KeepAliveTiming {
  std::chrono::seconds idle{60};
  std::chrono::seconds interval{10};
  int32_t probes = 3;
};

class QueueMemory;  // send_queue.h

/// What one instance has moved, for the endpoints' statistics.
struct TrafficCounts {
  int64_t received = 0;  ///< bytes taken from the system since the instance was made
  int64_t sent = 0;      ///< bytes handed to the system since the instance was made
  int64_t queued = 0;    ///< bytes queued now and not yet handed to the system
};

/// The source of every error the component raises.
inline constexpr const char* kSocketErrorSource = "SocketX";

class SocketX {
 public:
  SocketX();
  virtual ~SocketX();
  SocketX(const SocketX&) = delete;
  SocketX& operator=(const SocketX&) = delete;

  // ---- Events ------------------------------------------------------------------------------
  /// A connection reached a listening instance. `handle` names it for AttachHandle during this
  /// event; a connection not attached by the time the handler returns is closed.
  std::function<void(int32_t handle, int16_t code)> Accept;
  /// An operation of a listening instance ended: `operation` is a done:: code.
  std::function<void(int32_t operation, int16_t code)> Done;
  /// Data arrived; Read() takes it. The next Receive comes once Read() has been called: an owner
  /// that does not call Read pauses the connection. The instance then holds at most one read's
  /// worth (MaxReadSize, and no more than one system receive) and reads nothing more, so the
  /// system's buffers fill and TCP holds the peer's sends back. A later Read (from anywhere on the
  /// loop's thread) takes what is held and what the system has, in order, and resumes.
  std::function<void(int16_t code)> Receive;
  /// A ConnectTo attempt ended: 0 connected, otherwise why not (10061 refused, ...).
  std::function<void(int16_t code)> Connect;
  /// The connection ended without Disconnect: 0 the peer closed in order, otherwise the error
  /// (10054 reset, 10053 aborted by the outgoing bound, ...). The OS socket is already given
  /// back and State() reads closed. Data that arrived before is delivered first.
  std::function<void(int16_t code)> Close;
  /// Everything written so far has been handed to the system.
  std::function<void(int16_t code)> Send;
  /// The peer sends no more (its end of stream), after Receive delivered all it sent; while set,
  /// the connection stays open for writing (and reads nothing more) until Disconnect or a
  /// failure's Close, and unset, the end of stream closes it (Close 0). Under the kClose bit.
  std::function<void()> EndOfStream;

  // ---- Operations --------------------------------------------------------------------------
  /// Prepares the instance for a new socket: closes what it holds (no event), clears
  /// ReceivedText and LastErrorText; settings and addresses stay. State becomes closed. An open
  /// connection is closed as by Disconnect, so its queued bytes still drain in the background;
  /// a drain begun before goes on untouched (it no longer belongs to the instance).
  virtual void Create() = 0;
  /// Opens a TCP socket with address reuse on and the settings applied; binds it to
  /// LocalAddress:LocalPort when either is set (empty address means any). Fails 10048 when the
  /// address is in use, 10022 when the instance already holds a socket.
  virtual void Bind() = 0;
  /// Listens on the socket of Bind (binding first if needed). Accept events follow, and
  /// Done(kListening, 0) once the loop runs.
  virtual void Listen() = 0;
  /// Connects to RemoteAddress:RemotePort without waiting (Blocking false): State becomes
  /// connecting and the Connect event tells the outcome. With Blocking true the call returns
  /// connected or raises the error. With LookupSetting kRoute only the route is looked up.
  virtual void ConnectTo() = 0;
  /// As ConnectTo(), after writing RemoteAddress and RemotePort.
  virtual void ConnectTo(const std::string& address, int16_t port) = 0;
  /// Adopts the accepted connection `handle` of an Accept event on this thread: State becomes
  /// connected, RemoteAddress/RemotePort name the peer. Fails 10038 for an unknown handle.
  virtual void AttachHandle(int32_t handle) = 0;
  /// Makes ReceivedText everything that arrived since the last Read, up to MaxReadSize; when
  /// more is waiting another Receive follows. Never waits. An error found here closes the
  /// socket at once and the Close event follows from the loop; so does the end of the stream,
  /// unless EndOfStream is set, which then follows from the loop instead.
  virtual void Read() = 0;
  /// Queues `text` behind what is queued and returns at once; the queue goes out at the end of
  /// the current loop turn, in as few system calls as it can, and Send follows when it has
  /// drained. Fails 10057 when not connected. The bound applies to the backlog, not to the
  /// write: a write of any size is taken while the unsent bytes are within MaxQueueSize. When
  /// they are already past it (after handing the system what it takes at once), the peer is
  /// not keeping up: the connection is aborted (Close 10053 follows) and the call fails with
  /// 10053, queuing nothing. With Blocking true the call sends everything before it returns.
  virtual void Write(std::string_view text) = 0;
  /// Write of the `count` texts at `parts` joined, in one call, without joining them first (a
  /// sender need not build one text of what it already holds in pieces). By default it joins
  /// them and calls Write.
  virtual void WriteParts(const std::string_view* parts, std::size_t count);
  /// Write of bytes [offset, offset + length) of `frame` (clipped at its end), without copying
  /// them: the queue keeps a reference to `frame` until they have been handed to the system, so
  /// a frame written to many connections is held once, and each connection's `queued` counts
  /// the bytes it still owes. `frame` must not change afterwards. Short slices may be copied.
  /// Fails 10014 for a null frame or an offset beyond its end, otherwise as Write. By default
  /// it writes a copy.
  virtual void WriteShared(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                           std::size_t length);
  /// WriteShared of a short write into a chunk that later writes continue (the small broadcasts
  /// of a turn, written one after another into one chunk of fixed size shared by the
  /// recipients): referenced even when short, so that the next write of the same chunk that
  /// continues it extends it, and nothing is copied per recipient. The bytes written must not
  /// change; the bytes after them may be written later, in place (the chunk is never resized,
  /// so nothing in it moves). By default WriteShared.
  virtual void WriteSharedRun(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                              std::size_t length);
  /// WriteShared of bytes that continue the message of this instance's write before (the next
  /// piece of a frame cut into pieces): the outgoing bound is not checked for them, so a message
  /// longer than the bound is taken whole once its first piece was, while the backlog before it
  /// was within the bound. No setting changes. By default WriteShared (an implementation with
  /// an outgoing bound overrides it).
  virtual void WriteSharedContinued(const std::shared_ptr<const std::string>& frame,
                                    std::size_t offset, std::size_t length);
  /// A listening instance asks `place` before each accept where the next connection goes: one
  /// for another thread's loop is accepted onto that loop and handed over (AcceptPlace), with no
  /// Accept event here. Empty: every connection raises Accept here. By default it fails with
  /// 10045.
  virtual void AcceptFor(std::function<AcceptPlace()> place);
  /// Closes at once because one of the owner's bounds was passed: what is queued is dropped
  /// (LingerTime does not apply) and no event is raised; the owner tells its host. Closed
  /// already: nothing happens. By default a Disconnect with LingerTime 0.
  virtual void CloseAtBound();
  /// Closes the socket; the instance is closed at once and may be used again (Create,
  /// ConnectTo, AttachHandle) or released. A connection's queued bytes are not thrown away: the
  /// instance hands them and the socket to a drain on the loop, which sends them, then ends the
  /// sending side (the peer reads the end of stream after the last byte) and discards what the
  /// peer still sends until the peer closes, an error, or LingerTime has passed; then the OS
  /// socket and the bytes' memory are given back. A drain raises no event and keeps nothing
  /// alive: it ends with the thread's loop at the latest. With LingerTime 0 what the system does
  /// not take at once is dropped and the socket is closed at once. Destruction closes the same
  /// way. A connection raises no event for it; a listening instance raises
  /// Done(kStoppedListening, 0) from the loop. Closed already: nothing happens.
  virtual void Disconnect() = 0;

  // ---- Settings and readings ---------------------------------------------------------------
  /// Listening/binding address and port (written before Bind).
  virtual const std::string& LocalAddress() const = 0;
  virtual void LocalAddress(const std::string& address) = 0;
  virtual int16_t LocalPort() const = 0;
  virtual void LocalPort(int16_t port) = 0;
  /// The address and port ConnectTo uses; after AttachHandle, the peer's.
  virtual const std::string& RemoteAddress() const = 0;
  virtual void RemoteAddress(const std::string& address) = 0;
  virtual int16_t RemotePort() const = 0;
  virtual void RemotePort(int16_t port) = 0;
  /// Writing a name while HostLookup is true makes RemoteAddress the first IPv4 address found
  /// for it, or empty text when none is found. The write itself never fails.
  virtual const std::string& HostName() const = 0;
  virtual void HostName(const std::string& name) = 0;
  virtual bool HostLookup() const = 0;
  virtual void HostLookup(bool on) = 0;
  /// The local end of the last socket this instance opened, listened on or connected ("" and 0
  /// before that).
  virtual std::string ActualLocalAddress() const = 0;
  virtual int16_t ActualLocalPort() const = 0;
  /// The text taken by the last Read.
  virtual const std::string& ReceivedText() const = 0;
  /// Hands over the text taken by the last Read and leaves ReceivedText empty, so a receiver
  /// that keeps what arrived holds the component's buffer instead of a copy. By default it
  /// copies ReceivedText.
  virtual std::string TakeReceivedText() { return ReceivedText(); }
  /// The description of the last failure or failed event of this instance ("" after an event
  /// with code 0).
  virtual const std::string& LastErrorText() const = 0;
  /// A state:: value, and its text ("Closed", "Listening", "Connecting", "Connected").
  virtual int32_t State() const = 0;
  virtual std::string StateText() const = 0;
  /// Blocking false (the default): operations never wait and outcomes arrive as events.
  /// Blocking true: ConnectTo and Write finish before they return (look-up helpers).
  virtual bool Blocking() const = 0;
  virtual void Blocking(bool on) = 0;
  /// A lookup:: value.
  virtual int32_t LookupSetting() const = 0;
  virtual void LookupSetting(int32_t setting) = 0;

  // The seven further settings, in the order the endpoints write them. 0 (false) is the system's
  // or the component's default; they apply to a socket already open and to later ones.
  /// 1. TCP_NODELAY: small writes leave at once.
  virtual bool NoDelay() const = 0;
  virtual void NoDelay(bool on) = 0;
  /// 2. SO_KEEPALIVE: the system probes an idle peer, as KeepAliveTimes says.
  virtual bool KeepAlive() const = 0;
  virtual void KeepAlive(bool on) = 0;
  /// 3., 4. The kernel's receive and send buffer sizes in bytes (0: the system's). An accepted
  /// connection inherits them from its listening socket, which is why it skips them.
  virtual int32_t ReceiveBufferSize() const = 0;
  virtual void ReceiveBufferSize(int32_t bytes) = 0;
  virtual int32_t SendBufferSize() const = 0;
  virtual void SendBufferSize(int32_t bytes) = 0;
  /// 5. Seconds that closing may wait for unsent data to leave (SO_LINGER); 0: close at once and
  /// let the system send the rest in the background.
  virtual int32_t Linger() const = 0;
  virtual void Linger(int32_t seconds) = 0;
  /// 6. The most bytes one Read takes (0 or less: kDefaultMaxReadSize).
  virtual int32_t MaxReadSize() const = 0;
  virtual void MaxReadSize(int32_t bytes) = 0;
  /// 7. The bound on unsent bytes (0 or less: kDefaultMaxQueueSize). Reads the bound in force.
  virtual int64_t MaxQueueSize() const = 0;
  virtual void MaxQueueSize(int64_t bytes) = 0;

  /// How long a connection's queued writes may wait for more before they are handed to the
  /// system (0, the default: at the end of the loop turn they were queued in). Writes that
  /// wait are sent together once the delay from the first of them has passed, or at the end
  /// of a turn once 64 KiB wait. By default nothing waits.
  virtual void SendCoalescing(std::chrono::microseconds delay) { (void)delay; }

  /// A share:: value, written before Bind (kNone by default). Sharing fails with 10045 at Bind
  /// where the system cannot share a port.
  int32_t PortSharing() const noexcept { return portSharing_; }
  void PortSharing(int32_t mode) noexcept { portSharing_ = mode; }

  /// The longest a closed connection drains in the background (see Disconnect); 0 drops what
  /// is queued at once, a negative value selects kDefaultLingerTime. Reads the time in force.
  /// Applies to the drains of later closes.
  virtual std::chrono::milliseconds LingerTime() const { return lingerTime_; }
  virtual void LingerTime(std::chrono::milliseconds time) {
    lingerTime_ = time.count() < 0 ? kDefaultLingerTime : time;
  }

  /// The timing of KeepAlive (written before it: KeepAlive applies it to the socket, and so does
  /// each socket the instance opens or adopts while KeepAlive is on).
  virtual const KeepAliveTiming& KeepAliveTimes() const { return keepAliveTimes_; }
  virtual void KeepAliveTimes(const KeepAliveTiming& timing) { keepAliveTimes_ = timing; }

  /// The memory that this instance's unsent bytes hold, added to `total` (shared with other
  /// instances) for as long as they wait: each copied byte, and each frame shared by reference
  /// once however many instances hold it. nullptr (the default): counted nowhere. Bytes handed
  /// to a drain at a close leave the count. By default nothing is counted.
  virtual void CountQueuedMemory(const std::shared_ptr<QueueMemory>& total) { (void)total; }

  /// Connections a listening instance accepted and closed at once because the process had no
  /// descriptor left for them (so that the peer is told and the listen backlog moves, instead of
  /// the peer waiting without a word). By default 0.
  virtual int64_t AcceptsShed() const { return 0; }
  /// TLS on the connections this instance opens or adopts from now on (nullptr: plain TCP, the
  /// default); `serverName` is the name a server's certificate must carry (ConnectTo). A TLS
  /// connection is connected once its handshake is done, within HandshakeTimeout: the Connect
  /// event of ConnectTo comes then, and an adopted connection (AttachHandle) stays connecting,
  /// reading nothing, until a Connect event of its own tells how its handshake ended. A failed
  /// handshake closes the socket and raises Connect(errc::kTlsFailed) with OpenSSL's reason in
  /// LastErrorText; a TLS failure later closes as Close(errc::kTlsFailed). The bytes Read gives
  /// and Write takes, and those Traffic counts, are the plaintext; a blocking instance speaks
  /// plain TCP only (10045). By default TLS is refused with 10045.
  virtual void Tls(const std::shared_ptr<const TlsContext>& context, const std::string& serverName);
  /// The longest a TLS handshake may take (0 or less: 10 s). Applies to later handshakes.
  virtual void HandshakeTimeout(std::chrono::milliseconds limit) { (void)limit; }
  /// The identity in the peer's verified certificate, once a TLS handshake is done; empty
  /// otherwise.
  virtual PeerIdentity Identity() const { return {}; }

  /// What the instance has received and sent so far, and what it has queued now. Reading it
  /// costs nothing worth counting; bytes a drain sends after Disconnect are not counted. By
  /// default all zero.
  virtual TrafficCounts Traffic() const { return {}; }

  // ---- Delivery (shared by every implementation) -------------------------------------------
  /// The EventMask: events:: bits; kAll by default.
  int32_t EventMask() const noexcept { return eventMask_; }
  void EventMask(int32_t mask) noexcept { eventMask_ = mask; }
  /// The last tolvern::Error an event handler threw, if any.
  const std::optional<Error>& LastHandlerError() const noexcept { return lastHandlerError_; }
  void ClearLastHandlerError() noexcept { lastHandlerError_.reset(); }

  /// Deliver one event the way the loop does (implementations call these from the loop; fakes in
  /// tests call them to play the loop). They honour EventMask, keep a tolvern::Error the handler
  /// throws and let any other exception through. Each returns false when the handler destroyed
  /// this instance: the caller must not touch it then.
  bool RaiseAccept(int32_t handle, int16_t code);
  bool RaiseDone(int32_t operation, int16_t code);
  bool RaiseReceive(int16_t code);
  bool RaiseConnect(int16_t code);
  bool RaiseClose(int16_t code);
  bool RaiseSend(int16_t code);
  bool RaiseEndOfStream();

 protected:
  /// Expires when the instance is destroyed; completions of asynchronous work check it.
  std::weak_ptr<void> LifeToken() const noexcept { return life_; }

 private:
  template <class... Args>
  bool Raise(int32_t bit, const std::function<void(Args...)>& handler, Args... args);

  std::shared_ptr<char> life_;
  std::chrono::milliseconds lingerTime_ = kDefaultLingerTime;
  KeepAliveTiming keepAliveTimes_;
  int32_t portSharing_ = share::kNone;
  int32_t eventMask_ = events::kAll;
  std::optional<Error> lastHandlerError_;
};

/// Makes the instances the endpoints use.
using SocketFactory = std::function<std::unique_ptr<SocketX>()>;

/// A new instance from this thread's factory (the Asio implementation unless replaced).
std::unique_ptr<SocketX> NewSocket();
/// Replaces this thread's factory and returns the one before; an empty factory restores the
/// Asio implementation. Tests use it to hand the endpoints a fake socket.
SocketFactory SetSocketFactory(SocketFactory factory);
/// A new instance of the Asio implementation, whatever the factory is.
std::unique_ptr<SocketX> NewAsioSocket();

/// The StateText of a state:: value.
std::string StateTextOf(int32_t value);

/// Which settings an endpoint writes to an instance whose events it handles.
enum class SettingsFor {
  kOwnSocket,  ///< a socket the endpoint opens itself: all nine settings
  kAccepted,   ///< an accepted connection: all but the buffer sizes, which it inherits
};
/// Writes the endpoints' settings in their fixed order: Blocking false, every event, then no
/// delay, keep-alive as `keepAlive` says (its timing first; an idle time of 0 or less: off),
/// the system's buffer sizes (not for an accepted connection), no linger, the default read size,
/// and `maxQueueSize` as the bound on unsent bytes.
void ApplyEndpointSettings(SocketX& socket, SettingsFor kind, int64_t maxQueueSize,
                           const KeepAliveTiming& keepAlive);
/// Keep-alive off: a listening socket's setting.
inline constexpr KeepAliveTiming kNoKeepAlive{std::chrono::seconds(0), std::chrono::seconds(0), 0};

/// Disconnects `socket` if it is open, then releases it. When Disconnect fails, the failure is
/// raised and the instance kept.
void DisconnectAndRelease(std::unique_ptr<SocketX>& socket);
/// The same for a destructor: a failure to disconnect is ignored.
void ReleaseQuietly(std::unique_ptr<SocketX>& socket) noexcept;

/// The computer's name as the system gives it (gethostname): the name that a look-up resolves
/// to this machine. Raises the mapped error if the system cannot tell.
std::string GetThisComputerName();

}  // namespace tolvern::transport
