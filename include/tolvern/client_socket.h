/// @file
/// The client endpoint: one connection to a server endpoint, its messages and data sets, and
/// remote procedure calls that wait for their reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "tolvern/datasets.h"
#include "tolvern/export.h"
#include "tolvern/message.h"
#include "tolvern/statistics.h"
#include "tolvern/tls.h"
#include "tolvern/value.h"

// SendMessage stays SendMessage here where <windows.h> is included too.
#include "tolvern/detail/windows_names.h"

namespace tolvern {

namespace detail {
struct ClientAccess;
}  // namespace detail

/// One client connection. Made with Create(); used on the thread that made it, whose EventLoop
/// delivers its events, and its last reference dropped there. Events are raised synchronously on
/// that thread; a handler may call the endpoint again, drop the last reference to it, or run the
/// loop.
///
/// What a handler throws: the events come from the loop as socket events, so a tolvern::Error
/// ending one is kept by the socket component (the host is not told; the other messages of
/// that arrival are still raised), and any other exception leaves the loop call that delivered
/// it, RPC's wait among them (the messages behind it are raised next, from the loop).
///
/// An endpoint has one connection, so its bounds are already its totals: SetMaxPendingSize
/// bounds all that waits to be raised, SetMaxQueueSize all that waits to be sent, and the
/// replies nobody waits for (their call timed out) are kept to 1,024 and 64 MiB in all.
class TOLVERN_API CClientSocket : public std::enable_shared_from_this<CClientSocket> {
  // Only Create can make the key, so endpoints are always owned by a shared_ptr.
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  /// A new, idle endpoint on the calling thread: no connection, empty IDs. Raises nothing but
  /// for want of memory.
  static std::shared_ptr<CClientSocket> Create();
  /// For Create only (the key cannot be made elsewhere).
  explicit CClientSocket(Passkey);
  /// Disconnects an open connection (ignoring a failure) and drops the stored replies.
  ~CClientSocket();
  CClientSocket(const CClientSocket&) = delete;
  CClientSocket& operator=(const CClientSocket&) = delete;

  // ---- Events (unset: nobody listens) --------------------------------------------------------
  /// The connection closed from the other side or the network: 0 in order (the server's end of
  /// stream, raised after the messages that came before it), else the error.
  std::function<void(int16_t ErrorCode, const std::string& ErrorString)> SocketClose;
  /// A connection attempt ended: 0 connected, else why not. The IDs are set either way. With
  /// TLS, once the handshake is done; a failed handshake or a server certificate that does not
  /// verify gives errc::kTlsFailed (12175) with OpenSSL's reason in ErrorString.
  std::function<void(int16_t ErrorCode, const std::string& ErrorString)> SocketConnect;
  /// A message arrived (anything but a call reply), in arrival order; FromClient is the server ID.
  std::function<void(const std::shared_ptr<CMessage>& oMessage)> SocketMSGReceive;
  /// Everything written so far has been handed to the system.
  std::function<void(int16_t ErrorCode, const std::string& ErrorString)> SocketSend;

  // ---- Operations ----------------------------------------------------------------------------
  /// Calls procedure `lRPCID` on the server and waits for its reply, at most `lExpireSeconds`
  /// (0 or less: 30). Handlers keep running during the wait, nested calls included. Sets
  /// `oReturnDataSet` to the returned data set (nullptr when none) and returns the returned text.
  /// Parameters: none; exactly one list: its elements; exactly one other value: that value; two
  /// or more values: all of them (a list among them raises 13). An endpoint that is not
  /// connected sends nothing and so runs into the limit. Raises:
  /// - errc::kRPCTimeout (-2147171502, source "Tolvern.DLL") without a reply in time, described
  ///   "RPC waiting for results time expired - Tolvern.DLL->CClientSocket.GetRPCReturn() -
  ///   Tolvern.DLL->CClientSocket.RPC()"; `oReturnDataSet` is not touched, and a reply that
  ///   comes later is kept as a late reply (GetStatistics);
  /// - while the request is made, with " - Tolvern.DLL->CClientSocket.RPC()" appended twice:
  ///   errc::kTypeMismatch (13, after " - Tolvern.DLL->CRPC.SetParamValues()"),
  ///   errc::kInvalidCall (5) for a value that would not read back (after CRPC::CreateRPCStream's
  ///   suffixes), and SendMessage's errors (after its suffix);
  /// - during the wait, what a handler, a timer or a posted function throws: a tolvern::Error
  ///   with " - Tolvern.DLL->CClientSocket.GetRPCReturn() - Tolvern.DLL->CClientSocket.RPC()"
  ///   appended, any other exception unchanged; the call is abandoned.
  template <class... V>
  std::string RPC(int32_t lRPCID, int32_t lExpireSeconds, std::shared_ptr<CDataSet>& oReturnDataSet,
                  V&&... values);
  /// Bytes of the partial frame waiting for the rest of its text (0 when none). Raises nothing.
  int32_t GetMessageBufferSize() const;
  /// Starts connecting to `szServerAddress` (numeric IPv4 as is, anything else looked up) on
  /// `lServerPort` (0 or less: 1678). Starts over: a previous connection is released, IDs,
  /// partial frame and stored replies are dropped. A blank address leaves the endpoint idle. The
  /// outcome is SocketConnect, later: a refusal (10061), no answer within SetConnectTimeout
  /// (10060) and the like are not raised. Raises, each with the suffix
  /// " - Tolvern.DLL->CClientSocket.Connect()":
  /// - errc::kOverflow (6) for a port above 32767;
  /// - errc::kInvalidCall (5, source "CCLientSocket", "TCP/IP Address Must Be In
  ///   ###.###.###.### format") for an address that is neither numeric nor found by the look-up
  ///   (which lets the loop handle what is ready meanwhile);
  /// - errc::kObjectNotSet (91) when a handler run during that look-up closed the endpoint;
  /// - the socket's error, source "SocketX": errc::kHostNotFound (11001) for a numeric address
  ///   that is no IPv4 address ("999.1.1.1"), errc::kTooManyOpenSockets (10024), ...
  void Connect(const std::string& szServerAddress, int32_t lServerPort = 0);
  /// Disconnects and empties the IDs and the partial frame; stored replies stay. Raises nothing
  /// but for want of memory.
  void CloseSocket();
  /// Sends `oDataSet`'s data set stream (empty text for nullptr) as message `lMessageID`. Raises
  /// the errors of CDataSet::CreateDataSetStream (5, 91; also while not connected) and of
  /// SendMessage, each with " - Tolvern.DLL->CClientSocket.SendMessageObject()" appended.
  void SendMessageObject(int32_t lMessageID, const std::shared_ptr<CDataSet>& oDataSet,
                         bool bBroadcast = false);
  ///@{
  /// Sends a message, cut into pieces of the thread's maximum packet size. Does nothing and
  /// raises nothing unless connected. Otherwise raises, with the suffix
  /// " - Tolvern.DLL->CClientSocket.SendMessage()": errc::kReservedMessageID (-2147171503) for
  /// an ID from 2 to 1000 or of 0 or less; errc::kInvalidCall (5) for a text containing "!>";
  /// errc::kOverflow (6, after " - Tolvern.DLL->CMessage.CreateStream()") for an ID above
  /// 99999; errc::kConnectionAborted (10053) when the unsent backlog is already past
  /// SetMaxQueueSize (the connection is aborted then, SocketClose 10053 follows); the socket's
  /// error (10054, ...) when sending that backlog finds the server gone. Nothing is sent then.
  void SendMessage(int32_t lMessageID, const std::string& szMessageText, bool bBroadcast = false);
  /// The same for a text the host gives up: a message longer than one packet is sent from the
  /// text itself, taken over (it is left empty), instead of from a copy. A shorter one, or one
  /// that is not sent (not connected, or an error raised before it was queued), leaves the text
  /// as it was. Raises as the copying form.
  void SendMessage(int32_t lMessageID, std::string&& szMessageText, bool bBroadcast = false);
  ///@}
#if defined(_WIN32)
  /// SendMessage under the names <windows.h> gives it.
  void SendMessageA(int32_t lMessageID, const std::string& szMessageText, bool bBroadcast = false) {
    SendMessage(lMessageID, szMessageText, bBroadcast);
  }
  void SendMessageW(int32_t lMessageID, const std::string& szMessageText, bool bBroadcast = false) {
    SendMessage(lMessageID, szMessageText, bBroadcast);
  }
  void SendMessageA(int32_t lMessageID, std::string&& szMessageText, bool bBroadcast = false) {
    SendMessage(lMessageID, std::move(szMessageText), bBroadcast);
  }
  void SendMessageW(int32_t lMessageID, std::string&& szMessageText, bool bBroadcast = false) {
    SendMessage(lMessageID, std::move(szMessageText), bBroadcast);
  }
#endif
  /// The server's end, "address:port" (port as signed 16-bit), once SocketConnect was raised.
  /// Raises nothing.
  std::string GetServerID() const;
  /// This end, "address:port": the ID the server registered this connection under. Raises
  /// nothing.
  std::string GetClientID() const;
  /// What the server's verified certificate names (its subject's common name and its DNS and
  /// URI subject alternative names), once SocketConnect has told of a TLS connection; empty
  /// without TLS or when the server was not verified (TlsSettings::verifyPeer false). Raises
  /// nothing but for want of memory.
  PeerIdentity GetServerIdentity() const;
  /// TLS for the connections Connect starts from now on: the frames travel inside TLS as they
  /// do over plain TCP. The files are read here: a missing or unusable file, or a key that does
  /// not match its certificate, raises 5 naming the file, and the setting before stays.
  /// `settings.enabled` false: plain TCP again. The server's certificate is verified against
  /// `settings.caFile` (or the system's authorities) and must carry `settings.serverName`, or
  /// the address given to Connect. Where the library was built without OpenSSL, raises 5 ("not
  /// available in this build"). Each errc::kInvalidCall (5, source "Tolvern", "TLS settings:
  /// ...": also for a certificate without its key or another lowest version) ends in
  /// " - Tolvern.DLL->CClientSocket.SetTls()". A failed handshake is no error raised here: it
  /// ends the attempt with SocketConnect(errc::kTlsFailed, 12175, ...).
  void SetTls(const TlsSettings& settings);
  /// How long a TLS handshake may take (0 or less: 10 s) before the attempt ends with
  /// SocketConnect(12175, ...). Applies to the attempts Connect starts after it is set. Raises
  /// nothing.
  void SetHandshakeTimeout(std::chrono::milliseconds timeout);
  /// Sets the thread's maximum packet size for every endpoint (0 or less: 1000000). The bound
  /// and time setters below apply to the connection open now where they say so; none raises but
  /// SetRPCPollTime.
  void SetMaxPacketSize(int32_t lMaxPacketSize);
  /// The IPv4 address `szName` resolves to, or empty text: the look-up never fails. It lets the
  /// loop handle what is ready meanwhile (EventLoop::Poll): what a function run there throws
  /// leaves this call as it would leave Poll.
  std::string GetTCPAddrByName(const std::string& szName);
  /// The local interface address through which this computer reaches `szExternalURL` (a host
  /// name or address; no packet is sent), or empty text: never fails, and runs the loop as
  /// GetTCPAddrByName does.
  std::string GetINETTCPIPAddress(const std::string& szExternalURL);
  /// The longest partial frame kept, in bytes (0 or less: 256 MiB); a longer one is dropped.
  void SetMaxBufferSize(int64_t bytes);
  /// The bound on the connection's unsent backlog (0 or less: 256 MiB). A message longer than
  /// the bound is still sent; a send that finds the backlog already past it (the server does not
  /// read) aborts the connection (SocketClose 10053) and raises 10053. Lowering it applies at
  /// once: a backlog already past the new bound closes the connection (SocketClose 10053).
  void SetMaxQueueSize(int64_t bytes);
  /// How long a connection attempt may go unanswered (0 or less: 30 s) before it is abandoned
  /// with SocketConnect(10060, ...) instead of the system's minutes of retries. Applies to the
  /// attempts Connect starts after it is set.
  void SetConnectTimeout(std::chrono::milliseconds timeout);
  /// Reconnects by itself once the connection is lost: after the server closed it or reset it,
  /// a read or a write failed, a bound or keep-alive closed it (SocketClose is raised for the
  /// loss as always), the endpoint connects again to the address and port of the host's last
  /// Connect. Each try is such a Connect (TLS, SetConnectTimeout and SetHandshakeTimeout apply;
  /// the partial frame and the stored replies are dropped) and raises SocketConnect: 0 when it
  /// connected, else that try's error (also one that Connect would raise, such as 5 when the
  /// address no longer looks up). The first try comes `min` after the loss; after each failed
  /// try the wait doubles, up to `max`; a try that connects starts the next loss at `min`
  /// again. Nothing is retried after CloseSocket, after an attempt of the host's own Connect
  /// that fails, or once the endpoint is released; a Connect by the host cancels a pending try.
  /// While not connected, sends do nothing as always; a call waiting in RPC when the connection
  /// is lost is not sent again and ends with its time-out. Off by default; SetReconnect(0, 0)
  /// turns it off and cancels a pending try. New times apply from the next wait on. Raises
  /// errc::kInvalidCall (5) with the suffix " - Tolvern.DLL->CClientSocket.SetReconnect()" for
  /// a negative time, a `min` above `max`, or a `min` of 0 with a `max` above 0 (0 is only for
  /// turning it off), and changes nothing then.
  void SetReconnect(std::chrono::milliseconds min, std::chrono::milliseconds max);
  /// How long a call waiting in RPC polls the loop before it sleeps in it: 0 to 200 us (negative:
  /// the default, 200 us; more than 200 us raises errc::kInvalidCall, 5, with the suffix
  /// " - Tolvern.DLL->CClientSocket.SetRPCPollTime()", and changes nothing). Polling takes a fast
  /// reply without the wake-up of a sleeping thread, at the cost of up to this much processor time
  /// per call; 0 never polls. A machine with one hardware thread never polls, whatever the setting.
  void SetRPCPollTime(std::chrono::microseconds time);
  /// The bound on received messages waiting to be raised, by what they cost in memory (their
  /// text and a fixed cost per message; 0 or less: 64 MiB). The endpoint has one connection, so
  /// this is the bound on all it holds waiting: its total. Messages wait while a handler runs
  /// the loop (a call waiting for its reply, say) and later ones arrive, and while raises nest
  /// 16 deep on the thread (handlers that run the loop inside one another's raises: what
  /// arrives then is raised, in order, once they unwind); at the bound the connection stops
  /// reading (TCP holds the server back; nothing is dropped) until the handlers have raised
  /// them below half the bound. A call made while reading is stopped gets its reply only after
  /// that.
  void SetMaxPendingSize(int64_t bytes);
  /// TCP keep-alive on the connection: a server silent for `idle` is probed every 10 s, and
  /// after 3 unanswered probes, or when bytes sent to it go unacknowledged as long (idle + 30 s
  /// in all), the connection closes as a reset would (SocketClose with 10060). So a server that
  /// vanished without a word is found within 2 minutes at the default of 60 s. 0 turns
  /// keep-alive off; negative selects the default. Applies at once, also to the connection open
  /// now. Raises, with the suffix " - Tolvern.DLL->CClientSocket.SetKeepAlive()",
  /// errc::kOverflow (6) above 32767 s (the setting stays), or the socket's error when the open
  /// connection cannot take it.
  void SetKeepAlive(std::chrono::seconds idle);
  /// How long a closed connection goes on handing its queued bytes to the server in the
  /// background, after CloseSocket, Connect or the release of the endpoint (negative: the
  /// default 10 s; 0: what is queued is dropped at once).
  void SetLingerTime(std::chrono::milliseconds time);
  /// Totals since the endpoint was made and the figures of its connection now: messages and
  /// bytes in and out, frames dropped, closes at a bound, pending, held and queued bytes, and
  /// the late replies kept and dropped. Raises nothing but for want of memory.
  Statistics GetStatistics() const;

 private:
  friend struct detail::ClientAccess;  // the library's files and tests reach its state
  class TOLVERN_INTERNAL Impl;

  /// RPC with its values gathered: nullptr for none.
  std::string CallRPC(int32_t lRPCID, int32_t lExpireSeconds,
                      std::shared_ptr<CDataSet>& oReturnDataSet, const ValueList* values);

  std::unique_ptr<Impl> impl_;
};

template <class... V>
std::string CClientSocket::RPC(int32_t lRPCID, int32_t lExpireSeconds,
                               std::shared_ptr<CDataSet>& oReturnDataSet, V&&... values) {
  static_assert((std::is_constructible_v<Value, V&&> && ...),
                "every parameter value must convert to tolvern::Value");
  if constexpr (sizeof...(V) == 0) {
    return CallRPC(lRPCID, lExpireSeconds, oReturnDataSet, nullptr);
  } else {
    ValueList list;
    list.reserve(sizeof...(V));
    (list.emplace_back(std::forward<V>(values)), ...);
    return CallRPC(lRPCID, lExpireSeconds, oReturnDataSet, &list);
  }
}

}  // namespace tolvern

// The host's SendMessage again.
#include "tolvern/detail/windows_names.h"
