// The texts of the Windows Sockets numbers: the same on every platform, so that a failure reads
// the same everywhere.
#include "transport/wsa_errors.h"

#include "transport/socketx.h"

namespace tolvern::transport {

namespace {

// Turns a Windows Sockets number into readable text and into the component's error value.
// SocketError gets its description from WsaDescription, which searches one constant table and
// builds a generic text for a number that has no row. Nothing here changes after compilation, so
// calls share no mutable state and need no order.
struct Entry {
  int32_t number;
  // Points at a string literal, which lives as long as the program, so a row owns nothing.
  const char* text;
};

// Row order carries no meaning, and the search takes its bounds from the array, so a row can be
// added anywhere without an end marker. If a number appeared twice, the first row would win.
constexpr Entry kTable[] = {
    {wsa::kInterrupted, "Interrupted function call"},
    {wsa::kBadHandle, "File handle is not valid"},
    {wsa::kAccessDenied, "Permission denied"},
    {wsa::kBadAddress, "Bad address"},
    {wsa::kInvalidArgument, "Invalid argument"},
    {wsa::kTooManyOpenSockets, "Too many open sockets"},
    {wsa::kWouldBlock, "Resource temporarily unavailable"},
    {wsa::kInProgress, "Operation now in progress"},
    {wsa::kAlreadyInProgress, "Operation already in progress"},
    {wsa::kNotSocket, "Socket operation on nonsocket"},
    {wsa::kDestinationRequired, "Destination address required"},
    {wsa::kMessageTooLong, "Message too long"},
    {wsa::kWrongProtocolType, "Protocol wrong type for socket"},
    {wsa::kBadProtocolOption, "Bad protocol option"},
    {wsa::kProtocolNotSupported, "Protocol not supported"},
    {wsa::kNotSupported, "Operation not supported"},
    {wsa::kFamilyNotSupported, "Address family not supported by protocol family"},
    {wsa::kAddressInUse, "Address already in use"},
    {wsa::kAddressNotAvailable, "Cannot assign requested address"},
    {wsa::kNetworkDown, "Network is down"},
    {wsa::kNetworkUnreachable, "Network is unreachable"},
    {wsa::kNetworkReset, "Network dropped connection on reset"},
    {wsa::kConnectionAborted, "Software caused connection abort"},
    {wsa::kConnectionReset, "Connection reset by peer"},
    {wsa::kNoBufferSpace, "No buffer space available"},
    {wsa::kAlreadyConnected, "Socket is already connected"},
    {wsa::kNotConnected, "Socket is not connected"},
    {wsa::kShutDown, "Cannot send after socket shutdown"},
    {wsa::kTimedOut, "Connection timed out"},
    {wsa::kConnectionRefused, "Connection refused"},
    {wsa::kNameLoop, "Cannot translate name"},
    {wsa::kNameTooLong, "Name too long"},
    {wsa::kHostDown, "Host is down"},
    {wsa::kHostUnreachable, "No route to host"},
    {wsa::kSystemCallFailure, "System call failure"},
    {wsa::kHostNotFound, "Host not found"},
    {wsa::kTryAgain, "Nonauthoritative host not found"},
    {wsa::kNoRecovery, "This is a nonrecoverable error"},
    {wsa::kNoData, "Valid name, no data record of requested type"},
};

}  // namespace

std::string WsaDescription(int32_t number) {
  // Zero means no failure; without this early return it would reach the fallback and read "Windows
  // Sockets error 0".
  if (number == 0) return {};
  for (const Entry& e : kTable) {
    if (e.number == number) return e.text;
  }
  // Keeps an unlisted number visible: 10061 gives "Connection refused", but 10093 has no row and
  // gives "Windows Sockets error 10093".
  return "Windows Sockets error " + std::to_string(number);
}

// Does not reject 0: the result is then an Error built with number 0 and an empty description.
Error SocketError(int32_t number) {
  return Error(number, kSocketErrorSource, WsaDescription(number));
}

}  // namespace tolvern::transport
