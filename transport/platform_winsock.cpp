// The platform seam on Windows: Winsock 2. Its error numbers are the component's own; the few
// Win32 codes that overlapped operations report are translated to their Winsock numbers.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: the keep-alive times (SIO_KEEPALIVE_VALS).
#include <mstcpip.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>
// The C runtime's heap.
#include <malloc.h>

#include <asio/detail/win_thread.hpp>
#include <type_traits>

#include "common/local_time.h"
#include "memory/system.h"
#include "transport/platform.h"
#include "transport/platform_bsd.h"
#include "transport/wsa_errors.h"

namespace tolvern::transport::platform {

static_assert(std::is_same_v<SocketHandle, SOCKET>, "SocketHandle must be SOCKET");

}  // namespace tolvern::transport::platform

#if defined(__MINGW32__) && defined(__GNUC__) && !defined(__clang__)
// GCC for mingw-w64 keeps thread_local objects in emulated TLS, which frees a thread's storage in
// a destructor of a winpthreads key; libstdc++ destroys the objects in the destructor of a key of
// its own. winpthreads runs them in the order the keys were made, and the storage's key is made at
// the first thread_local reached, before libstdc++'s: every thread_local object of an ending
// thread (the EventLoop, the inbound queue, ...) would be destroyed in freed memory. Registering a
// thread exit function before any thread_local is reached makes libstdc++'s key the first. The
// build links this file into every program that uses the library (tolvern_thread_exit_order).
extern "C" int __cxa_thread_atexit(void (*)(void*), void*, void*);
extern "C" void tolvern_thread_exit_order() {}

namespace {
void Nothing(void*) {}
}  // namespace

__attribute__((constructor(101))) static void ThreadLocalsBeforeTheirStorage() {
  __cxa_thread_atexit(&Nothing, nullptr, nullptr);
}
#endif

namespace tolvern::transport::platform {

namespace {

/// Winsock is started once per process, before the first call that needs it (Asio starts it
/// too; each start is counted and this one is never undone, as the process ends anyway).
void StartWinsock() noexcept {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

using bsd::LastError;

int32_t AddrInfoNumber(int result) {
  return WsaNumber(result);
}

}  // namespace

int32_t WsaNumber(int systemError) noexcept {
  if (systemError == 0) return 0;
  if (systemError >= WSABASEERR && systemError < WSABASEERR + 2000) return systemError;
  switch (systemError) {  // the Win32 codes of overlapped socket operations
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:  // Wine's AcceptEx, for a connection reset before it was accepted
      return WSAECONNRESET;
    case ERROR_CONNECTION_REFUSED:
    case ERROR_PORT_UNREACHABLE:
      return WSAECONNREFUSED;
    case ERROR_CONNECTION_ABORTED:
    case ERROR_REQUEST_ABORTED:
      return WSAECONNABORTED;
    case ERROR_NETWORK_UNREACHABLE:
      return WSAENETUNREACH;
    case ERROR_HOST_UNREACHABLE:
      return WSAEHOSTUNREACH;
    case ERROR_SEM_TIMEOUT:
      return WSAETIMEDOUT;
    case ERROR_OPERATION_ABORTED:
      return WSAEINTR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return WSAENOBUFS;
    case ERROR_INVALID_HANDLE:
      return WSAENOTSOCK;
    case ERROR_BROKEN_PIPE:
      return WSAESHUTDOWN;
    case ERROR_ADDRESS_ALREADY_ASSOCIATED:
      return WSAEADDRINUSE;
    default:
      return wsa::kSystemCallFailure;
  }
}

SocketHandle OpenTcpSocket(int32_t& error) noexcept {
  StartWinsock();
  // Overlapped, for Asio's completion port; not inherited by the processes this one starts.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = LastError();
    return kNoSocket;
  }
  error = 0;
  return s;
}

void KeepFromChildren(SocketHandle socket) noexcept {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

void CloseSocket(SocketHandle socket) noexcept {
  if (socket != kNoSocket) ::closesocket(socket);
}

int32_t SetOption(SocketHandle socket, Option option, int value) noexcept {
  int level = 0;
  int name = 0;
  bsd::OptionName(option, level, name);
  return ::setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0
             ? 0
             : LastError();
}

int32_t SetKeepAliveTimes(SocketHandle socket, int idleSeconds, int intervalSeconds, int count,
                          int userTimeoutMs) noexcept {
  const DWORD on = TRUE;
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return LastError();
  const auto set = [socket](int name, DWORD value) {
    return ::setsockopt(socket, IPPROTO_TCP, name, reinterpret_cast<const char*>(&value),
                        sizeof value) == 0;
  };
  // The per-socket options of Windows 10 1709 and later (mingw's headers do not name them yet),
  // with the count of probes; older systems take the times through SIO_KEEPALIVE_VALS and probe
  // ten times.
  constexpr int kKeepIdle = 3;       // TCP_KEEPALIVE (TCP_KEEPIDLE), seconds
  constexpr int kKeepCount = 16;     // TCP_KEEPCNT
  constexpr int kKeepInterval = 17;  // TCP_KEEPINTVL, seconds
  if (set(kKeepIdle, static_cast<DWORD>(idleSeconds)) &&
      set(kKeepInterval, static_cast<DWORD>(intervalSeconds))) {
    set(kKeepCount, static_cast<DWORD>(count));
  } else {
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(intervalSeconds) * 1000;
    DWORD returned = 0;
    (void)::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                     nullptr, nullptr);
  }
  // Data never acknowledged: the longest a retransmission may go on, in whole seconds.
  constexpr int kMaxRetransmitSeconds = 5;  // TCP_MAXRT
  if (userTimeoutMs > 0)
    set(kMaxRetransmitSeconds, static_cast<DWORD>((userTimeoutMs + 999) / 1000));
  return 0;
}

int32_t ClearKeepAlive(SocketHandle socket) noexcept {
  const DWORD off = FALSE;
  return ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&off),
                      sizeof off) == 0
             ? 0
             : LastError();
}

int32_t SetAddressReuse(SocketHandle socket) noexcept {
  // Windows binds a port again without waiting for old connections to time out; what it needs
  // is the guard against another socket binding the same port while this one holds it.
  const BOOL on = TRUE;
  return ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                      sizeof on) == 0
             ? 0
             : LastError();
}

bool PortSharingBalances() noexcept {
  return false;  // no SO_REUSEPORT: one listener accepts for every loop
}

int32_t SetPortSharing(SocketHandle) noexcept {
  return wsa::kNotSupported;
}

int32_t ResolveIPv4(const std::string& name, uint32_t& address) {
  StartWinsock();
  // getaddrinfo's results are Winsock numbers (EAI_NONAME is WSAHOST_NOT_FOUND, ...).
  return bsd::ResolveIPv4(name, address, &AddrInfoNumber);
}

bool IsTransientAcceptError(int systemError) noexcept {
  switch (WsaNumber(systemError)) {
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAENETDOWN:
    case WSAENOPROTOOPT:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
    case WSAEOPNOTSUPP:
    case WSAENETUNREACH:
    case WSAETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool IsResourceShortage(int systemError) noexcept {
  const int32_t number = WsaNumber(systemError);
  return number == WSAEMFILE || number == WSAENOBUFS;
}

int32_t ComputerName(std::string& name) {
  // The DNS host name, as gethostname gives it: the NetBIOS name (GetComputerNameA) is upper
  // case and cut at 15 characters, and a cut name does not look up to this machine.
  char text[256] = {};
  DWORD size = sizeof text;
  if (!::GetComputerNameExA(ComputerNameDnsHostname, text, &size)) {
    size = sizeof text;
    if (!::GetComputerNameA(text, &size)) return wsa::kSystemCallFailure;
  }
  name.assign(text, size);
  return 0;
}

void LoopEnding() noexcept {
  // A finished Asio thread waits in SleepEx to be woken or ended; ending it is safe. The setting
  // is process-wide, and stays: any thread's loop may end under the loader lock.
  asio::detail::win_thread::set_terminate_threads(true);
}

void CallWithoutSigpipe(void (*fn)(void*), void* arg) {
  fn(arg);  // Winsock's writes raise no signal
}

}  // namespace tolvern::transport::platform

// The memory policy's system calls (memory/system.h).
namespace tolvern::memory::system {

void ReturnFreedMemory() noexcept {
  ::_heapmin();
}

bool BacksOnlyWrittenMemory() noexcept {
  return false;  // an allocation is committed in full
}

void AdviseHugePages(void* data, std::size_t size) noexcept {
  (void)data;  // Windows backs large pages only on request at allocation, with a privilege
  (void)size;
}

}  // namespace tolvern::memory::system

// The clock's system call (common/local_time.h).
namespace tolvern::detail::system {

bool LocalTimeOfDay(std::time_t seconds, int& hour, int& minute, int& second) noexcept {
  std::tm local{};
  if (::localtime_s(&local, &seconds) != 0) return false;
  hour = local.tm_hour;
  minute = local.tm_min;
  second = local.tm_sec;
  return true;
}

}  // namespace tolvern::detail::system
