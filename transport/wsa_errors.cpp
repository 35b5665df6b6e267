// The one table from the system's error numbers to Windows Sockets numbers and their texts.
#include "transport/wsa_errors.h"

#include <netdb.h>

#include <cerrno>
#include <iterator>

#include "transport/socketx.h"

namespace tolvern::transport {

namespace {

struct Entry {
  int error;  // errno value, 0 when the number has none
  int32_t number;
  const char* text;
};

// Several errno values may share a number; the first row of a number gives its text.
constexpr Entry kTable[] = {
    {EINTR, wsa::kInterrupted, "Interrupted function call"},
    {ECANCELED, wsa::kInterrupted, "Interrupted function call"},
    {EBADF, wsa::kBadHandle, "File handle is not valid"},
    {EACCES, wsa::kAccessDenied, "Permission denied"},
    {EPERM, wsa::kAccessDenied, "Permission denied"},
    {EFAULT, wsa::kBadAddress, "Bad address"},
    {EINVAL, wsa::kInvalidArgument, "Invalid argument"},
    {EMFILE, wsa::kTooManyOpenSockets, "Too many open sockets"},
    {ENFILE, wsa::kTooManyOpenSockets, "Too many open sockets"},
    {EAGAIN, wsa::kWouldBlock, "Resource temporarily unavailable"},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, wsa::kWouldBlock, "Resource temporarily unavailable"},
#endif
    {EINPROGRESS, wsa::kInProgress, "Operation now in progress"},
    {EALREADY, wsa::kAlreadyInProgress, "Operation already in progress"},
    {ENOTSOCK, wsa::kNotSocket, "Socket operation on nonsocket"},
    {EDESTADDRREQ, wsa::kDestinationRequired, "Destination address required"},
    {EMSGSIZE, wsa::kMessageTooLong, "Message too long"},
    {EPROTOTYPE, wsa::kWrongProtocolType, "Protocol wrong type for socket"},
    {ENOPROTOOPT, wsa::kBadProtocolOption, "Bad protocol option"},
    {EPROTONOSUPPORT, wsa::kProtocolNotSupported, "Protocol not supported"},
    {EOPNOTSUPP, wsa::kNotSupported, "Operation not supported"},
    {EAFNOSUPPORT, wsa::kFamilyNotSupported, "Address family not supported by protocol family"},
    {EADDRINUSE, wsa::kAddressInUse, "Address already in use"},
    {EADDRNOTAVAIL, wsa::kAddressNotAvailable, "Cannot assign requested address"},
    {ENETDOWN, wsa::kNetworkDown, "Network is down"},
    {ENETUNREACH, wsa::kNetworkUnreachable, "Network is unreachable"},
    {ENETRESET, wsa::kNetworkReset, "Network dropped connection on reset"},
    {ECONNABORTED, wsa::kConnectionAborted, "Software caused connection abort"},
    {ECONNRESET, wsa::kConnectionReset, "Connection reset by peer"},
    {ENOBUFS, wsa::kNoBufferSpace, "No buffer space available"},
    {ENOMEM, wsa::kNoBufferSpace, "No buffer space available"},
    {EISCONN, wsa::kAlreadyConnected, "Socket is already connected"},
    {ENOTCONN, wsa::kNotConnected, "Socket is not connected"},
    {EPIPE, wsa::kShutDown, "Cannot send after socket shutdown"},
    {ESHUTDOWN, wsa::kShutDown, "Cannot send after socket shutdown"},
    {ETIMEDOUT, wsa::kTimedOut, "Connection timed out"},
    {ECONNREFUSED, wsa::kConnectionRefused, "Connection refused"},
    {ELOOP, wsa::kNameLoop, "Cannot translate name"},
    {ENAMETOOLONG, wsa::kNameTooLong, "Name too long"},
    {EHOSTDOWN, wsa::kHostDown, "Host is down"},
    {EHOSTUNREACH, wsa::kHostUnreachable, "No route to host"},
    {0, wsa::kSystemCallFailure, "System call failure"},
    {0, wsa::kHostNotFound, "Host not found"},
    {0, wsa::kTryAgain, "Nonauthoritative host not found"},
    {0, wsa::kNoRecovery, "This is a nonrecoverable error"},
    {0, wsa::kNoData, "Valid name, no data record of requested type"},
};

}  // namespace

int32_t WsaFromErrno(int error) noexcept {
  if (error == 0) return 0;
  for (const Entry& e : kTable) {
    if (e.error == error) return e.number;
  }
  return wsa::kSystemCallFailure;
}

int32_t WsaFromAddrInfo(int result) noexcept {
  switch (result) {
    case 0:
      return 0;
    case EAI_AGAIN:
      return wsa::kTryAgain;
    case EAI_FAIL:
      return wsa::kNoRecovery;
    case EAI_MEMORY:
      return wsa::kNoBufferSpace;
    case EAI_FAMILY:
      return wsa::kFamilyNotSupported;
    case EAI_SYSTEM:
      return WsaFromErrno(errno);
#ifdef EAI_NODATA
    case EAI_NODATA:
      return wsa::kNoData;
#endif
    default:
      return wsa::kHostNotFound;
  }
}

std::string WsaDescription(int32_t number) {
  if (number == 0) return {};
  for (const Entry& e : kTable) {
    if (e.number == number) return e.text;
  }
  return "Windows Sockets error " + std::to_string(number);
}

Error SocketError(int32_t number) {
  return Error(number, kSocketErrorSource, WsaDescription(number));
}

}  // namespace tolvern::transport
