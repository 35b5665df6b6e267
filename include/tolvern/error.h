/// @file
/// The library's error type, the error numbers it raises (errc), and the call-trail convention
/// its operations follow.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tolvern/export.h"

namespace tolvern {

/// The error numbers a host meets: in Error::Number(), and as the ErrorCode of the endpoints'
/// events (SocketConnect, SocketClose, SocketAccept, SocketClientClose). The numbers are what a
/// host compares with; they are the same on every platform. Each operation's comment says which
/// of them it raises and when.
namespace errc {
// The standard errors, source "Tolvern" (Error::Standard), or a source of their own where
// noted.
/// "Invalid procedure call or argument": a text, value or name that would not read back (the
/// description names the separator), a key that is not present, a bad setting; with source
/// "CServerSocket" or "CCLientSocket", an address that does not resolve; with source "Hub",
/// "RedisLink" or "ClusterRelay", the cluster's refusal of a URL, a name or a payload.
constexpr int32_t kInvalidCall = 5;
/// "Overflow": a number that does not fit the integer it must become (a port above 32767, a
/// message ID beyond the frame's five digits, a call number beyond 32 bits).
constexpr int32_t kOverflow = 6;
/// "Subscript out of range": a position outside 1 to the count.
constexpr int32_t kSubscriptOutOfRange = 9;
/// "Type mismatch": a list among a call's parameter values.
constexpr int32_t kTypeMismatch = 13;
/// "Object variable or With block variable not set": an absent object (nullptr), or an endpoint
/// that is not listening where it must be.
constexpr int32_t kObjectNotSet = 91;
/// "This key is already associated with an element of this collection".
constexpr int32_t kDuplicateKey = 457;
// The library's own, source "Tolvern.DLL".
/// 0x8004C351: a reserved message ID (2 to 1000, 0 or less) given to a record or a send.
constexpr int32_t kReservedMessageID = -2147171503;
/// 0x8004C352: CClientSocket::RPC got no reply within its time limit.
constexpr int32_t kRPCTimeout = -2147171502;
/// 0x8004C354: CServerSocket::ReplyRPC of a record without RPCSender.
constexpr int32_t kReplyWithoutSender = -2147171500;
// Socket failures, source "SocketX": the Windows Sockets numbers, on every platform (the
// system's errors are mapped to them).
constexpr int32_t kInterrupted = 10004;           ///< WSAEINTR
constexpr int32_t kBadHandle = 10009;             ///< WSAEBADF
constexpr int32_t kAccessDenied = 10013;          ///< WSAEACCES
constexpr int32_t kBadAddress = 10014;            ///< WSAEFAULT
constexpr int32_t kInvalidArgument = 10022;       ///< WSAEINVAL
constexpr int32_t kTooManyOpenSockets = 10024;    ///< WSAEMFILE
constexpr int32_t kWouldBlock = 10035;            ///< WSAEWOULDBLOCK
constexpr int32_t kInProgress = 10036;            ///< WSAEINPROGRESS
constexpr int32_t kAlreadyInProgress = 10037;     ///< WSAEALREADY
constexpr int32_t kNotSocket = 10038;             ///< WSAENOTSOCK
constexpr int32_t kDestinationRequired = 10039;   ///< WSAEDESTADDRREQ
constexpr int32_t kMessageTooLong = 10040;        ///< WSAEMSGSIZE
constexpr int32_t kWrongProtocolType = 10041;     ///< WSAEPROTOTYPE
constexpr int32_t kBadProtocolOption = 10042;     ///< WSAENOPROTOOPT
constexpr int32_t kProtocolNotSupported = 10043;  ///< WSAEPROTONOSUPPORT
constexpr int32_t kNotSupported = 10045;          ///< WSAEOPNOTSUPP
constexpr int32_t kFamilyNotSupported = 10047;    ///< WSAEAFNOSUPPORT
constexpr int32_t kAddressInUse = 10048;          ///< WSAEADDRINUSE: the port is taken
constexpr int32_t kAddressNotAvailable = 10049;   ///< WSAEADDRNOTAVAIL
constexpr int32_t kNetworkDown = 10050;           ///< WSAENETDOWN
constexpr int32_t kNetworkUnreachable = 10051;    ///< WSAENETUNREACH
constexpr int32_t kNetworkReset = 10052;          ///< WSAENETRESET
constexpr int32_t kConnectionAborted = 10053;     ///< WSAECONNABORTED: closed here (at a bound)
constexpr int32_t kConnectionReset = 10054;       ///< WSAECONNRESET: reset by the peer
constexpr int32_t kNoBufferSpace = 10055;         ///< WSAENOBUFS
constexpr int32_t kAlreadyConnected = 10056;      ///< WSAEISCONN
constexpr int32_t kNotConnected = 10057;          ///< WSAENOTCONN
constexpr int32_t kShutDown = 10058;              ///< WSAESHUTDOWN
constexpr int32_t kTimedOut = 10060;              ///< WSAETIMEDOUT: no answer in time
constexpr int32_t kConnectionRefused = 10061;     ///< WSAECONNREFUSED: nobody listens there
constexpr int32_t kNameLoop = 10062;              ///< WSAELOOP
constexpr int32_t kNameTooLong = 10063;           ///< WSAENAMETOOLONG
constexpr int32_t kHostDown = 10064;              ///< WSAEHOSTDOWN
constexpr int32_t kHostUnreachable = 10065;       ///< WSAEHOSTUNREACH
constexpr int32_t kSystemCallFailure = 10107;     ///< WSASYSCALLFAILURE: no closer number
constexpr int32_t kHostNotFound = 11001;          ///< WSAHOST_NOT_FOUND
constexpr int32_t kTryAgain = 11002;              ///< WSATRY_AGAIN
constexpr int32_t kNoRecovery = 11003;            ///< WSANO_RECOVERY
constexpr int32_t kNoData = 11004;                ///< WSANO_DATA
/// A TLS handshake failed, a certificate did not verify, or a TLS record could not be read:
/// the code of SocketConnect (and of SocketClose / SocketClientClose for a connection whose TLS
/// failed later), with OpenSSL's reason in the error text. 12175 is the number Windows' own
/// HTTP stack gives a secure channel failure (ERROR_WINHTTP_SECURE_FAILURE); it fits the 16-bit
/// codes of the events and lies outside the Windows Sockets numbers.
constexpr int32_t kTlsFailed = 12175;
}  // namespace errc

/// A failure reported by the library: number, source, description, help file and context.
/// what() is the description. Errors that pass through several library operations carry
/// " - Tolvern.DLL->Class.Operation()" for each of them, innermost first: compare Number(),
/// never the description. A plain value: any thread may copy and read it.
class TOLVERN_API Error : public std::runtime_error {
 public:
  /// An error with its number, source ("Tolvern.DLL", "CServerSocket", "SocketX", ...) and
  /// description; the help file and context are empty unless given.
  Error(int32_t number, std::string source, std::string description, std::string helpFile = {},
        int32_t helpContext = 0)
      : std::runtime_error(description),
        number_(number),
        source_(std::move(source)),
        description_(std::move(description)),
        helpFile_(std::move(helpFile)),
        helpContext_(helpContext) {}

  /// One of the standard errors (5, 6, 9, 13, 91, 457) with source "Tolvern" and its usual
  /// text; another number gets "Application-defined or object-defined error".
  static Error Standard(int32_t number) {
    const char* text = "Application-defined or object-defined error";
    switch (number) {
      case errc::kInvalidCall:
        text = "Invalid procedure call or argument";
        break;
      case errc::kOverflow:
        text = "Overflow";
        break;
      case errc::kSubscriptOutOfRange:
        text = "Subscript out of range";
        break;
      case errc::kTypeMismatch:
        text = "Type mismatch";
        break;
      case errc::kObjectNotSet:
        text = "Object variable or With block variable not set";
        break;
      case errc::kDuplicateKey:
        text = "This key is already associated with an element of this collection";
        break;
      default:
        break;
    }
    return Error(number, "Tolvern", text);
  }

  /// The error number (errc names them): a standard one, the library's own, or a Windows Sockets
  /// number (10048, 10061, ...) from "SocketX".
  int32_t Number() const noexcept { return number_; }
  /// Who raised it: "Tolvern.DLL" for the library's own errors, "Tolvern" for the standard ones,
  /// "SocketX" for socket failures, "CServerSocket" or "CCLientSocket" for an unusable address.
  const std::string& Source() const noexcept { return source_; }
  /// The text, with the trail of operations it passed through (the same as what()).
  const std::string& Description() const noexcept { return description_; }
  /// The help file named by whoever raised it; the library's own errors name none ("").
  const std::string& HelpFile() const noexcept { return helpFile_; }
  /// The context in the help file; 0 for the library's own errors.
  int32_t HelpContext() const noexcept { return helpContext_; }

  /// The same error with " - Tolvern.DLL->" + where + "()" appended to the description.
  /// `where` is "Class.Operation", e.g. "CDataSet.CreateDataSetStream".
  Error WithSuffix(std::string_view where) const {
    std::string description = description_;
    description.append(" - Tolvern.DLL->").append(where).append("()");
    return Error(number_, source_, std::move(description), helpFile_, helpContext_);
  }

 private:
  int32_t number_;
  std::string source_;
  std::string description_;
  std::string helpFile_;
  int32_t helpContext_;
};

/// Runs `fn` and returns its result; an Error escaping it is raised again with the suffix of
/// `where` ("Class.Operation"). Any other exception (a host's own) passes unchanged. How the
/// library's operations follow the convention; a host may use it for its own.
template <class Fn>
decltype(auto) Traced(std::string_view where, Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const Error& e) {
    throw e.WithSuffix(where);
  }
}

}  // namespace tolvern
