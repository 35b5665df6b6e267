/// @file
/// The server endpoint: listens on one address and port, accepts any number of connections,
/// queues what they send until the host calls RaiseMessages, relays broadcasts, sends to one
/// connection or to all, and answers remote procedure calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tolvern/collection.h"
#include "tolvern/datasets.h"
#include "tolvern/export.h"
#include "tolvern/message.h"
#include "tolvern/rpc.h"
#include "tolvern/socket_state.h"
#include "tolvern/statistics.h"
#include "tolvern/tls.h"

// SendMessage stays SendMessage here where <windows.h> is included too.
#include "tolvern/detail/windows_names.h"

namespace tolvern {

class ServerRelay;  // tolvern/relay.h

namespace detail {
struct ServerAccess;
struct ServerShared;
}  // namespace detail

/// One accepted connection of a server endpoint, registered under its client ID: the remote
/// address, ":", and the remote port as a signed 16-bit number (port 50000 gives -15536).
/// Made by the endpoint for each accepted connection; the host meets them in GetAllClients().
/// Releasing the last reference closes the connection. Use it, and release it, on the thread of
/// its endpoint.
class TOLVERN_API CClient {
 public:
  /// Closes the connection.
  ~CClient();
  CClient(const CClient&) = delete;
  CClient& operator=(const CClient&) = delete;

  /// Bytes of the partial frame waiting for the rest of its frame. Raises nothing.
  int32_t GetMessageBufferSize() const;
  /// Takes over the accepted socket `lSocketHandle` and forms the client ID from its peer (the
  /// endpoint does this for each connection it accepts). Raises, with the suffix
  /// " - Tolvern.DLL->CClient.AcceptSocket()", errc::kObjectNotSet (91) after CloseSocket,
  /// errc::kAlreadyConnected (10056) when the connection holds a socket already, and
  /// errc::kNotSocket (10038) for a handle that is no accepted connection waiting.
  void AcceptSocket(int32_t lSocketHandle);
  /// Closes the connection; it stays registered (with state 0) until the next sweep. A
  /// connection is also closed when its endpoint closes, listens anew or goes, even while a
  /// host still holds it. Raises nothing but for want of memory.
  void CloseSocket();
  /// The client ID ("" before AcceptSocket).
  const std::string& GetClientID() const noexcept;
  /// Sends `szMessage` unchanged while connected; otherwise does nothing. Raises, with the suffix
  /// " - Tolvern.DLL->CClient.SendMessage()", errc::kConnectionAborted (10053) when the
  /// connection's unsent backlog is already past SetMaxQueueSize (the connection is closed then,
  /// and SocketClientClose follows with 10053), or the socket's error (10054, ...) when sending
  /// that backlog finds the peer gone.
  void SendMessage(std::string_view szMessage);
#if defined(_WIN32)
  /// SendMessage under the names <windows.h> gives it.
  void SendMessageA(std::string_view szMessage) {
    SendMessage(szMessage);
  }
  void SendMessageW(std::string_view szMessage) {
    SendMessage(szMessage);
  }
#endif
  /// socket_state::kNone (0) after CloseSocket, otherwise the socket's state (socket_state:
  /// kClosed 1, kConnected 4, ...). Raises nothing.
  int32_t GetSocketState() const;
  /// The socket's state as text ("Connected", "Closed", ...); errc::kObjectNotSet (91) with the
  /// suffix " - Tolvern.DLL->CClient.GetSocketStateString()" after CloseSocket.
  std::string GetSocketStateString() const;
  /// What the client's verified certificate names (its subject's common name and its DNS and
  /// URI subject alternative names), known by SocketAccept: a host that authorises by identity
  /// closes the connection there. Empty without TLS, or when the client sent no certificate
  /// or the endpoint does not verify client certificates (TlsSettings::caFile unset). Raises
  /// nothing.
  const PeerIdentity& GetPeerIdentity() const noexcept;

 private:
  friend struct detail::ServerAccess;  // the endpoint makes connections and reaches their state
  friend struct detail::ServerShared;  // which lists the endpoint's connections
  struct TOLVERN_INTERNAL Impl;
  explicit CClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The server endpoint. Made with Create(); everything runs on the thread that made it, driven
/// by that thread's EventLoop: use it, its connections and its settings there, and drop its
/// last reference there. Events are raised synchronously; a handler may call back into the
/// endpoint, close it, or drop the host's last reference to it.
///
/// What a handler throws: SocketMSGReceive and SocketRPCReceive run inside RaiseMessages, which
/// passes it on. SocketAccept, SocketConnect, SocketClose and SocketClientClose come from the
/// loop as socket events: a tolvern::Error ending one is kept by the socket component (the host
/// is not told), any other exception leaves the loop call that delivered it. SocketMSGQueued is
/// no socket event: what it throws, a RaiseMessages' error included, leaves the loop call.
class TOLVERN_API CServerSocket : public std::enable_shared_from_this<CServerSocket> {
 public:
  /// The registry's collection of connections, under their client IDs (GetAllClients()).
  using Clients = Collection<std::shared_ptr<CClient>>;

  /// A new, idle endpoint on the calling thread: not listening, no connections. Raises nothing
  /// but for want of memory.
  static std::shared_ptr<CServerSocket> Create();
  /// Stops listening and closes the connections; this endpoint's messages still queued go.
  ~CServerSocket();
  CServerSocket(const CServerSocket&) = delete;
  CServerSocket& operator=(const CServerSocket&) = delete;

  // ---- Events ----
  /// The listening socket is listening (ErrorCode 0) or failed to start.
  std::function<void(int16_t ErrorCode, const std::string& ErrorString)> SocketConnect;
  /// The listening socket stopped listening.
  std::function<void(int16_t ErrorCode, const std::string& ErrorString)> SocketClose;
  /// A connection was accepted and registered under RemoteClientID. With TLS, once its
  /// handshake is done: a client whose handshake fails (or whose certificate does not verify)
  /// never comes here.
  std::function<void(const std::string& RemoteClientID, int16_t ErrorCode,
                     const std::string& ErrorString)>
      SocketAccept;
  /// One of the endpoint's connections closed: the peer left (ErrorCode 0), reset it (10054),
  /// or a bound ended it (10053, ...). A peer that ends its sending side (a half-close, as
  /// `nc -q` and `socat -t` do) still gets what is sent to it: its connection closes, with
  /// ErrorCode 0, once the host has raised its messages and what was queued for it has left, or
  /// once the linger time (SetLingerTime) has passed. The close always comes after every message
  /// the connection sent before it: from the loop at once when none of them waits, otherwise
  /// from the RaiseMessages that raises the last of them, right after it. Not raised for closes
  /// the host or the endpoint made (CloseSocket, CloseServerSocket, Listen). The connection
  /// stays in GetAllClients(), not connected, until it is swept. Optional.
  std::function<void(const std::string& RemoteClientID, int16_t ErrorCode,
                     const std::string& ErrorString)>
      SocketClientClose;
  /// A received message (raised by RaiseMessages).
  std::function<void(const std::shared_ptr<CMessage>& oMessage)> SocketMSGReceive;
  /// A received call request, its RPCSender set to the asking connection (raised by
  /// RaiseMessages). Answer it with ReplyRPC.
  std::function<void(const std::shared_ptr<CRPC>& oRPC)> SocketRPCReceive;
  /// Messages arrived on this endpoint's connections and wait for RaiseMessages. Raised from
  /// the loop soon after they are queued, once however many came in the meantime; nothing is
  /// raised while it is unset. A host that wants each message as soon as it arrives calls
  /// RaiseMessages from it instead of from a timer.
  std::function<void()> SocketMSGQueued;

  // ---- Operations ----
  /// The IPv4 address `szName` looks up to, or "" (the look-up never fails). It lets the loop
  /// handle what is ready meanwhile (EventLoop::Poll): what a function run there throws leaves
  /// this call as it would leave Poll.
  std::string GetTCPAddrByName(const std::string& szName);
  /// Starts listening anew: a blank address means this computer's own address, a port of 0 or
  /// less means 1678. Drops this endpoint's messages still queued and its connections first.
  /// SocketConnect(0, ...) follows from the loop. Raises, each with the suffix
  /// " - Tolvern.DLL->CServerSocket.Listen()":
  /// - errc::kOverflow (6) for a port above 32767;
  /// - errc::kInvalidCall (5, source "CServerSocket", "TCP/IP Address Must Be In
  ///   ###.###.###.### Format.") for a blank address when this computer's name does not look up
  ///   (the endpoint is idle then), and the system's error when it cannot tell the name, with
  ///   " - Tolvern.DLL->MGlobal.GetThisComputerName()" before;
  /// - errc::kObjectNotSet (91) when a handler run during that look-up (it lets the loop handle
  ///   what is ready) closed the endpoint;
  /// - the socket's error, source "SocketX": errc::kAddressInUse (10048, the port is taken),
  ///   errc::kAddressNotAvailable (10049, not an address of this computer),
  ///   errc::kAccessDenied (10013), errc::kHostNotFound (11001, a name that does not look up),
  ///   errc::kTooManyOpenSockets (10024), ...
  void Listen(const std::string& szServerAddress = std::string(), int32_t lServerPort = 0);
  /// Stops listening, closes this endpoint's connections and drops their messages still
  /// queued (those a running RaiseMessages has taken are still raised). SocketClose follows
  /// from the loop. Raises nothing but for want of memory.
  void CloseServerSocket();
  /// Sends the call record's stream back to the connection that asked (its RPCSender), as
  /// SendMessage with ID 1 to that connection. Raises errc::kObjectNotSet (91) for nullptr and
  /// errc::kReplyWithoutSender (-2147171500, source "Tolvern.DLL") for a record whose RPCSender
  /// is blank, each ending in " - Tolvern.DLL->CServerSocket.ReplyRPC()"; then, with that suffix
  /// appended, CRPC::CreateRPCStream's errors (5 for a field that would not read back, 91) and
  /// SendMessage's (5 for a returned text holding "!>"). A sender that has gone, or an endpoint
  /// that is not listening, gets nothing and raises nothing.
  void ReplyRPC(const std::shared_ptr<CRPC>& oRPC);
  /// Sends the data set's stream (empty text for nullptr) as SendMessage does. Raises the errors
  /// of CDataSet::CreateDataSetStream (5, 91; also while not listening) and of SendMessage, each
  /// with " - Tolvern.DLL->CServerSocket.SendMessageObject()" appended.
  void SendMessageObject(int32_t lMessageID, const std::shared_ptr<CDataSet>& oDataSet,
                         const std::string& szTargetClientID = std::string());
  ///@{
  /// Sends a message to the connection `szTargetClientID` (matched without regard to case), or
  /// to every connection when it is blank; to a client ID not registered here, through the
  /// relay (SetRelay) when there is one, else to nobody. Does nothing and raises nothing while
  /// not listening. Otherwise raises, with the suffix " -
  /// Tolvern.DLL->CServerSocket.SendMessage()": errc::kReservedMessageID (-2147171503) for an ID
  /// from 2 to 1000 or of 0 or less; errc::kInvalidCall (5) for a text holding "!>";
  /// errc::kOverflow (6) for an ID above 99999 (after " - Tolvern.DLL->CMessage.CreateStream() -
  /// Tolvern.DLL->CClients.SendMessage()" unless it was for the relay); and what the relay raises.
  /// A failure of one connection is not raised: a connection that has gone is skipped, one whose
  /// backlog is past SetMaxQueueSize is closed (SocketClientClose 10053).
  void SendMessage(int32_t lMessageID, const std::string& szMessageText,
                   const std::string& szTargetClientID = std::string());
  /// The same for a text the host gives up: a message longer than one packet is sent from the
  /// text itself, taken over (it is left empty) and shared by every recipient, instead of from
  /// a copy. A shorter one, one that is not sent (not listening, or an error raised before it
  /// was queued), or one that the hubs' relay passes on leaves the text as it was. Raises as the
  /// copying form.
  void SendMessage(int32_t lMessageID, std::string&& szMessageText,
                   const std::string& szTargetClientID = std::string());
  ///@}
#if defined(_WIN32)
  /// SendMessage under the names <windows.h> gives it.
  void SendMessageA(int32_t lMessageID, const std::string& szMessageText,
                    const std::string& szTargetClientID = std::string()) {
    SendMessage(lMessageID, szMessageText, szTargetClientID);
  }
  void SendMessageW(int32_t lMessageID, const std::string& szMessageText,
                    const std::string& szTargetClientID = std::string()) {
    SendMessage(lMessageID, szMessageText, szTargetClientID);
  }
  void SendMessageA(int32_t lMessageID, std::string&& szMessageText,
                    const std::string& szTargetClientID = std::string()) {
    SendMessage(lMessageID, std::move(szMessageText), szTargetClientID);
  }
  void SendMessageW(int32_t lMessageID, std::string&& szMessageText,
                    const std::string& szTargetClientID = std::string()) {
    SendMessage(lMessageID, std::move(szMessageText), szTargetClientID);
  }
#endif
  /// Raises the messages received on this thread's server endpoints so far, each through the
  /// endpoint whose connection received it: a broadcast is relayed to that endpoint's other
  /// clients first, and the message is raised on that endpoint's handlers (a message whose
  /// endpoint has gone is dropped and counted in messagesOrphaned). A broadcast under one of the
  /// library's IDs (1 to 1000, or 0 or less) is raised but relayed to nobody.
  /// Order: each connection's messages in the order they arrived; across connections in arrival
  /// order, unless one connection has a backlog (more than 16 messages waiting), when the
  /// connections take turns, one message each, so that none waits behind another's backlog.
  /// Messages that arrive while a handler runs are raised by the next call; a call made inside
  /// a handler raises only those, from connections with nothing older waiting, in turn.
  /// One call raises for about 50 ms at most: what is left stays first for the next call (and
  /// SocketMSGQueued comes again), so a huge batch does not hold the loop. Raises nest at most
  /// 16 deep on one thread (calls inside handlers that run the loop, a client's raises
  /// included): a call beyond that raises nothing and leaves the messages for a call once the
  /// raises have unwound (SocketMSGQueued comes then). Raises what a handler or the relay
  /// throws: a tolvern::Error with " - Tolvern.DLL->CServerSocket.RaiseMessages()" appended, any
  /// other exception unchanged; and errc::kObjectNotSet (91), with that suffix, for a broadcast
  /// taken in a batch whose endpoint a handler has closed meanwhile. The message that failed is
  /// not raised again; those behind it stay queued, first for the next call.
  void RaiseMessages();
  /// TLS on the connections accepted from now on (call it before Listen): the frames travel
  /// inside TLS as they do over plain TCP. The files are read here: a missing or unusable file,
  /// or a key that does not match its certificate, raises 5 naming the file, and the setting
  /// before stays. `settings.enabled` false: plain TCP again. A connection is registered and
  /// raised in SocketAccept once its handshake is done; a failed handshake closes it and is
  /// counted (Statistics::tlsFailures, lastTlsFailure). Where the library was built without
  /// OpenSSL, raises 5 ("not available in this build"). Each errc::kInvalidCall (5, source
  /// "Tolvern", "TLS settings: ...": also for a certificate without its key, no certificate, a
  /// required client certificate without `settings.caFile`, another lowest version) ends in
  /// " - Tolvern.DLL->CServerSocket.SetTls()".
  void SetTls(const TlsSettings& settings);
  /// How long an accepted connection may take over its TLS handshake (0 or less: 10 s) before
  /// it is closed and counted as a failure. Applies to connections accepted from now on. Raises
  /// nothing.
  void SetHandshakeTimeout(std::chrono::milliseconds timeout);
  /// The thread's maximum packet size (0 or less: 1000000), for every endpoint of the thread.
  /// The bound setters below apply at once to the connections open now; none raises.
  void SetMaxPacketSize(int32_t lMaxPacketSize);
  /// The bound on a partial frame of each connection, in bytes (0 or less: 256 MiB).
  void SetMaxBufferSize(int64_t bytes);
  /// The bound on each connection's unsent backlog (0 or less: 256 MiB). A message longer than
  /// the bound is still sent; a send that finds the backlog already past it (the peer does not
  /// read) closes the connection (10053). Lowering it applies at once: a connection whose
  /// backlog is past the new bound is closed.
  void SetMaxQueueSize(int64_t bytes);
  /// The bound on the partial frames of all connections together (0 or less: 1 GiB). Past it
  /// the connection holding the largest partial frame is closed (10053) and counted.
  void SetMaxTotalBufferSize(int64_t bytes);
  /// The bound on the unsent backlog of all connections together, by the memory it holds (each
  /// copied byte, and a broadcast's frame once however many queues share it; 0 or less: 1 GiB).
  /// As with SetMaxQueueSize, a message is taken while the backlog before it is within the
  /// bound; a send that finds the total past it closes the connection with the largest unsent
  /// backlog (SocketClientClose 10053), then the next largest while the total is still past
  /// it, each counted (Statistics::closedAtTotalQueueBound). Lowering it applies at once.
  /// Raises nothing.
  void SetMaxTotalQueueSize(int64_t bytes);
  /// The most connections the endpoint holds at once (0 or less: 10,000). A connection past it
  /// is accepted and closed at once (the peer reads the end of stream, and the listen backlog
  /// keeps moving), never registered nor raised in SocketAccept, and counted
  /// (Statistics::refusedAtLimit). Applies to the connections accepted from now on. Raises
  /// nothing.
  void SetMaxConnections(int32_t lMaxConnections);
  /// The most connections from one peer address at once (0 or less: no limit, the default);
  /// past it a connection is refused and counted as at SetMaxConnections. Raises nothing.
  void SetMaxConnectionsPerAddress(int32_t lMaxConnections);
  /// The peers admitted: IPv4 addresses ("192.168.1.7") and CIDR ranges ("10.0.0.0/8"),
  /// separated by commas or spaces; empty text admits every address (the default). A peer
  /// outside the list is closed as soon as it is accepted, before it is registered or raised,
  /// and counted (Statistics::refusedByAddress). Applies to the connections accepted from now
  /// on. Raises, with the suffix " - Tolvern.DLL->CServerSocket.SetAllowedAddresses()",
  /// errc::kInvalidCall (5) naming the first entry that is neither (a number above 255, a
  /// leading zero, a prefix above 32, a host name); the list in force then stays.
  void SetAllowedAddresses(const std::string& szAddresses);
  /// TCP keep-alive on every connection: a peer silent for `idle` is probed every 10 s, and
  /// after 3 unanswered probes, or when bytes sent to it go unacknowledged as long (idle + 30 s
  /// in all), its connection closes as a reset would (SocketClientClose with 10060) and is
  /// counted (Statistics::foundDead). So a peer that vanished without a word is found within
  /// 2 minutes at the default of 60 s. 0 turns keep-alive off; negative selects the default.
  /// Applies at once, also to the connections open now. Raises, with the suffix
  /// " - Tolvern.DLL->CServerSocket.SetKeepAlive()", errc::kOverflow (6) above 32767 s (the
  /// setting stays), or the socket's error when an open connection cannot take it.
  void SetKeepAlive(std::chrono::seconds idle);
  /// The bound on each connection's received messages waiting for RaiseMessages, by what they
  /// cost in memory (their text and a fixed cost per message; 0 or less: 64 MiB). A connection
  /// at the bound stops reading (TCP holds its peer back; nothing is dropped) until the host
  /// has raised its messages below half the bound.
  void SetMaxPendingSize(int64_t bytes);
  /// The bound on the received messages waiting for RaiseMessages of all connections together,
  /// by what they cost in memory as for SetMaxPendingSize (0 or less: 512 MiB). Past it every
  /// connection with messages still waiting stops reading until they have been raised (the
  /// connections are raised in turn) or the total is below half of it: TCP holds their peers
  /// back, nothing is dropped, and a connection whose messages have all been raised reads on,
  /// so that a bystander's messages and calls still flow.
  void SetMaxTotalPendingSize(int64_t bytes);
  /// How long a closed connection goes on handing its queued bytes to the peer in the
  /// background (negative: the default 10 s; 0: what is queued is dropped at once), and how
  /// long a connection whose peer ended its sending side waits for its messages to be raised
  /// and its answers to leave. Applies to every connection, also those open now.
  void SetLingerTime(std::chrono::milliseconds time);
  /// How long each connection's writes may wait for more before they are handed to the system,
  /// so that a host sending one message per loop turn (a timer's tick, a handler per arrival)
  /// pays one system call per connection for every few messages instead of one for each: 0 (the
  /// default) hands them over at the end of the loop turn they were sent in, as always; a delay
  /// lets a connection's first waiting write wait at most that long, the ones after it going
  /// with it (or at the end of a turn once 64 KiB wait). Every write waits, replies to calls
  /// included, so each gains up to the delay in latency. Writes whose delay is over share a
  /// busy loop with its other events, about evenly: a loop that cannot keep up hands each
  /// connection over later than the delay, with more in each write. Applies to every connection,
  /// also those open now (from their next write that finds nothing waiting). Raises
  /// errc::kInvalidCall (5) with the suffix " - Tolvern.DLL->CServerSocket.SetSendCoalescing()" for
  /// a delay below 0 or above 1 s.
  void SetSendCoalescing(std::chrono::microseconds delay);
  /// Joins the endpoint to other hubs through `relay` (tolvern/relay.h), which the endpoint
  /// holds weakly: it is used while it lives. The relay is handed the broadcasts relayed to this
  /// endpoint's clients and the host's own (after the local send), the host's targeted sends to
  /// client IDs not registered here, and the connections as they are registered and close
  /// (those registered now at once). Messages under reserved IDs are never handed to it. An
  /// empty pointer leaves the endpoint on its own; a relay replaced hears every connection
  /// leave. Raises what the relay's ClientJoined or ClientLeft throws, a tolvern::Error with
  /// " - Tolvern.DLL->CServerSocket.SetRelay()" appended. On an endpoint that is a loop of a
  /// group (tolvern/server_loops.h), the group stays its relay and `relay` joins the whole group
  /// to the other hubs through this endpoint.
  void SetRelay(std::weak_ptr<ServerRelay> relay);
  /// A broadcast from another hub: sent to every connected client of this endpoint, each once,
  /// through the same shared frame and bounds as the endpoint's own; not handed back to the
  /// relay and not raised to the host. Returns how many clients it was sent to; does nothing
  /// while not listening. Raises 5 for a reserved ID (below 1001, source "CServerSocket") or a
  /// text holding "!>", 6 for an ID the frame cannot hold (above 99999), each with
  /// " - Tolvern.DLL->CServerSocket.DeliverRelayedBroadcast()" appended; a failure of one
  /// connection is not raised, as for SendMessage. On a loop of a group it goes on to the other
  /// loops' clients too (not counted in the number returned).
  int32_t DeliverRelayedBroadcast(int32_t lMessageID, std::string_view szMessageText);
  /// A message from another hub for the connection `szClientID` (matched as SendMessage
  /// matches): true when it was sent to it, false when that connection is not here or not
  /// connected. Otherwise as DeliverRelayedBroadcast (its suffix
  /// " - Tolvern.DLL->CServerSocket.DeliverRelayedMessage()"). On a loop of a group, true also
  /// when another loop holds it (it is handed to that loop).
  bool DeliverRelayedMessage(const std::string& szClientID, int32_t lMessageID,
                             std::string_view szMessageText);
  /// Totals since the endpoint was made and each connection's figures now: messages and bytes
  /// in and out, frames dropped, connections closed at a bound, pending, held and queued bytes.
  /// Costs a walk of the connections. Raises nothing but for want of memory.
  Statistics GetStatistics() const;
  /// The address listened on; errc::kObjectNotSet (91) with the suffix
  /// " - Tolvern.DLL->CServerSocket.GetServerAddress()" while not listening (before Listen,
  /// after CloseServerSocket, or after a Listen that failed for want of an address).
  std::string GetServerAddress() const;
  /// The port listened on, as decimal text ("1678"); errc::kObjectNotSet (91) with the suffix
  /// " - Tolvern.DLL->CServerSocket.GetServerPort()" while not listening, as GetServerAddress.
  std::string GetServerPort() const;
  /// Removes the connections that are no longer connected (and null entries); returns how
  /// many. Each accept also sweeps, at the cost of what it removes. Raises nothing.
  int32_t ClearStaleClientSockets();
  /// The registry's own collection (not a copy); errc::kObjectNotSet (91), with no suffix,
  /// while not listening (before Listen, after CloseServerSocket). The collection lives as long
  /// as the endpoint: one held since before CloseServerSocket is empty after it, and holds the
  /// connections of the next Listen. Its Item raises 9 or 5 as Collection's does.
  Clients& GetAllClients();

 private:
  friend struct detail::ServerAccess;  // its connections and registry reach its state
  struct TOLVERN_INTERNAL Impl;
  CServerSocket();
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvern

// The host's SendMessage again.
#include "tolvern/detail/windows_names.h"
