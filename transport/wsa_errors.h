// Windows Sockets error numbers: the numbers the socket component reports on every platform, so
// that the same failure carries the same number everywhere.
#pragma once

#include <cstdint>
#include <string>

#include "tolvern/error.h"

namespace tolvern::transport {

namespace wsa {
constexpr int32_t kInterrupted = 10004;           // WSAEINTR
constexpr int32_t kBadHandle = 10009;             // WSAEBADF
constexpr int32_t kAccessDenied = 10013;          // WSAEACCES
constexpr int32_t kBadAddress = 10014;            // WSAEFAULT
constexpr int32_t kInvalidArgument = 10022;       // WSAEINVAL
constexpr int32_t kTooManyOpenSockets = 10024;    // WSAEMFILE
constexpr int32_t kWouldBlock = 10035;            // WSAEWOULDBLOCK
constexpr int32_t kInProgress = 10036;            // WSAEINPROGRESS
constexpr int32_t kAlreadyInProgress = 10037;     // WSAEALREADY
constexpr int32_t kNotSocket = 10038;             // WSAENOTSOCK
constexpr int32_t kDestinationRequired = 10039;   // WSAEDESTADDRREQ
constexpr int32_t kMessageTooLong = 10040;        // WSAEMSGSIZE
constexpr int32_t kWrongProtocolType = 10041;     // WSAEPROTOTYPE
constexpr int32_t kBadProtocolOption = 10042;     // WSAENOPROTOOPT
constexpr int32_t kProtocolNotSupported = 10043;  // WSAEPROTONOSUPPORT
constexpr int32_t kNotSupported = 10045;          // WSAEOPNOTSUPP
constexpr int32_t kFamilyNotSupported = 10047;    // WSAEAFNOSUPPORT
constexpr int32_t kAddressInUse = 10048;          // WSAEADDRINUSE
constexpr int32_t kAddressNotAvailable = 10049;   // WSAEADDRNOTAVAIL
constexpr int32_t kNetworkDown = 10050;           // WSAENETDOWN
constexpr int32_t kNetworkUnreachable = 10051;    // WSAENETUNREACH
constexpr int32_t kNetworkReset = 10052;          // WSAENETRESET
constexpr int32_t kConnectionAborted = 10053;     // WSAECONNABORTED
constexpr int32_t kConnectionReset = 10054;       // WSAECONNRESET
constexpr int32_t kNoBufferSpace = 10055;         // WSAENOBUFS
constexpr int32_t kAlreadyConnected = 10056;      // WSAEISCONN
constexpr int32_t kNotConnected = 10057;          // WSAENOTCONN
constexpr int32_t kShutDown = 10058;              // WSAESHUTDOWN
constexpr int32_t kTimedOut = 10060;              // WSAETIMEDOUT
constexpr int32_t kConnectionRefused = 10061;     // WSAECONNREFUSED
constexpr int32_t kNameLoop = 10062;              // WSAELOOP
constexpr int32_t kNameTooLong = 10063;           // WSAENAMETOOLONG
constexpr int32_t kHostDown = 10064;              // WSAEHOSTDOWN
constexpr int32_t kHostUnreachable = 10065;       // WSAEHOSTUNREACH
constexpr int32_t kSystemCallFailure = 10107;     // WSASYSCALLFAILURE: no closer number
constexpr int32_t kHostNotFound = 11001;          // WSAHOST_NOT_FOUND
constexpr int32_t kTryAgain = 11002;              // WSATRY_AGAIN
constexpr int32_t kNoRecovery = 11003;            // WSANO_RECOVERY
constexpr int32_t kNoData = 11004;                // WSANO_DATA
}  // namespace wsa

// The system's own error values become these numbers in the platform seam
// (platform::WsaNumber in platform.h).

/// The description of a Windows Sockets number ("Connection refused"); "" for 0.
std::string WsaDescription(int32_t number);
/// The component's error for `number`: source kSocketErrorSource and its description.
Error SocketError(int32_t number);

}  // namespace tolvern::transport
