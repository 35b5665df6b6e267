// The platform seam on POSIX systems (Linux, macOS, the BSDs): BSD sockets, errno mapped to
// Windows Sockets numbers through one table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>  // names the C library, so that __GLIBC__ is defined where it is glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>

#include "common/local_time.h"
#include "memory/system.h"
#include "transport/platform.h"
#include "transport/platform_bsd.h"
#include "transport/wsa_errors.h"

namespace tolvern::transport::platform {

namespace {

// WsaNumber scans these pairs from the top and takes the first match, so a second row for the same
// errno would never be reached.
struct Mapping {
  int error;
  int32_t number;
};

// errno values to Windows Sockets numbers; several values may share a number.
constexpr Mapping kErrnoTable[] = {
    {EINTR, wsa::kInterrupted},
    {ECANCELED, wsa::kInterrupted},
    {EBADF, wsa::kBadHandle},
    {EACCES, wsa::kAccessDenied},
    {EPERM, wsa::kAccessDenied},
    {EFAULT, wsa::kBadAddress},
    {EINVAL, wsa::kInvalidArgument},
    {EMFILE, wsa::kTooManyOpenSockets},
    {ENFILE, wsa::kTooManyOpenSockets},
    {EAGAIN, wsa::kWouldBlock},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, wsa::kWouldBlock},
#endif
    {EINPROGRESS, wsa::kInProgress},
    {EALREADY, wsa::kAlreadyInProgress},
    {ENOTSOCK, wsa::kNotSocket},
    {EDESTADDRREQ, wsa::kDestinationRequired},
    {EMSGSIZE, wsa::kMessageTooLong},
    {EPROTOTYPE, wsa::kWrongProtocolType},
    {ENOPROTOOPT, wsa::kBadProtocolOption},
    {EPROTONOSUPPORT, wsa::kProtocolNotSupported},
    {EOPNOTSUPP, wsa::kNotSupported},
    {EAFNOSUPPORT, wsa::kFamilyNotSupported},
    {EADDRINUSE, wsa::kAddressInUse},
    {EADDRNOTAVAIL, wsa::kAddressNotAvailable},
    {ENETDOWN, wsa::kNetworkDown},
    {ENETUNREACH, wsa::kNetworkUnreachable},
    {ENETRESET, wsa::kNetworkReset},
    {ECONNABORTED, wsa::kConnectionAborted},
    {ECONNRESET, wsa::kConnectionReset},
    {ENOBUFS, wsa::kNoBufferSpace},
    {ENOMEM, wsa::kNoBufferSpace},
    {EISCONN, wsa::kAlreadyConnected},
    {ENOTCONN, wsa::kNotConnected},
    {EPIPE, wsa::kShutDown},
    {ESHUTDOWN, wsa::kShutDown},
    {ETIMEDOUT, wsa::kTimedOut},
    {ECONNREFUSED, wsa::kConnectionRefused},
    {ELOOP, wsa::kNameLoop},
    {ENAMETOOLONG, wsa::kNameTooLong},
    {EHOSTDOWN, wsa::kHostDown},
    {EHOSTUNREACH, wsa::kHostUnreachable},
};

/// The Windows Sockets number for a getaddrinfo() result code.
int32_t WsaFromAddrInfo(int result) noexcept {
  // ResolveIPv4 passes this function to the shared lookup, which calls it only for a nonzero
  // getaddrinfo result.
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
    // EAI_SYSTEM only says that the cause is in errno, so errno must be read before another call
    // can overwrite it.
    case EAI_SYSTEM:
      return WsaNumber(errno);
#ifdef EAI_NODATA
    case EAI_NODATA:
      return wsa::kNoData;
#endif
    // Unlisted codes count as an unknown name, the same answer the shared lookup gives when no
    // IPv4 address is found.
    default:
      return wsa::kHostNotFound;
  }
}

using bsd::LastError;

}  // namespace

// Zero stays zero and an errno outside the table becomes kSystemCallFailure: ETIMEDOUT gives
// kTimedOut, while EIO, which has no row, gives the general failure.
int32_t WsaNumber(int systemError) noexcept {
  if (systemError == 0) return 0;
  for (const Mapping& m : kErrnoTable) {
    if (m.error == systemError) return m.number;
  }
  return wsa::kSystemCallFailure;
}

// Sets `error` on every path. A descriptor returned belongs to the caller, who ends it with
// CloseSocket.
SocketHandle OpenTcpSocket(int32_t& error) noexcept {
#if defined(SOCK_CLOEXEC)
  // Setting the flag at creation leaves no moment in which another thread's fork and exec could
  // inherit the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  if (fd < 0) {
    error = LastError();
    return kNoSocket;
  }
#if defined(SO_NOSIGPIPE)
  // Makes a write to a closed connection fail with EPIPE instead of raising SIGPIPE; a socket that
  // cannot be set so is not handed out.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    // Read before close, which may itself change errno.
    error = LastError();
    ::close(fd);
    return kNoSocket;
  }
#endif
  error = 0;
  return fd;
}

// Reads the flags first so that other descriptor flags survive, and skips the second call when the
// flag is already set. Failures are not reported.
void KeepFromChildren(SocketHandle socket) noexcept {
  const int flags = ::fcntl(socket, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
}

// Accepts kNoSocket, so the result of a failed OpenTcpSocket can be passed here.
void CloseSocket(SocketHandle socket) noexcept {
  if (socket != kNoSocket) ::close(socket);
}

int32_t SetOption(SocketHandle socket, Option option, int value) noexcept {
  int level = 0;
  int name = 0;
  bsd::OptionName(option, level, name);
  return ::setsockopt(socket, level, name, &value, sizeof value) == 0 ? 0 : LastError();
}

// Each option is tried only while the earlier ones succeeded. The first failure is returned, and
// options already set stay set. With idle 30, interval 10 and count 3, a silent peer is given up
// after about 30 + 3 * 10 = 60 seconds, where the system has all three options and no user timeout
// applies.
int32_t SetKeepAliveTimes(SocketHandle socket, int idleSeconds, int intervalSeconds, int count,
                          int userTimeoutMs) noexcept {
  const auto set = [socket](int level, int name, int value) {
    return ::setsockopt(socket, level, name, &value, sizeof value) == 0 ? 0 : LastError();
  };
  int32_t failed = set(SOL_SOCKET, SO_KEEPALIVE, 1);
#if defined(TCP_KEEPIDLE)
  if (failed == 0) failed = set(IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds);
#elif defined(TCP_KEEPALIVE)  // macOS names the idle time so
  if (failed == 0) failed = set(IPPROTO_TCP, TCP_KEEPALIVE, idleSeconds);
#endif
#if defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  if (failed == 0) failed = set(IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds);
  if (failed == 0) failed = set(IPPROTO_TCP, TCP_KEEPCNT, count);
#else
  (void)intervalSeconds;
  (void)count;
#endif
#if defined(TCP_USER_TIMEOUT)
  // In milliseconds, unlike the times above. It limits how long sent data may stay unacknowledged;
  // zero or less leaves the socket's present setting alone.
  if (failed == 0 && userTimeoutMs > 0) failed = set(IPPROTO_TCP, TCP_USER_TIMEOUT, userTimeoutMs);
#else
  (void)userTimeoutMs;
#endif
  return failed;
}

// Only switching off SO_KEEPALIVE decides the result. Resetting the user timeout to zero, the
// system's default, is best effort. The idle, interval and count values remain on the socket but
// have no effect while keep-alive is off.
int32_t ClearKeepAlive(SocketHandle socket) noexcept {
  const int off = 0;
  if (::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off) != 0) return LastError();
#if defined(TCP_USER_TIMEOUT)
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &off, sizeof off);
#endif
  return 0;
}

// Must be called before bind: it lets a restarted listener take a port whose old connections are
// still in TIME_WAIT.
int32_t SetAddressReuse(SocketHandle socket) noexcept {
  const int one = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : LastError();
}

bool PortSharingBalances() noexcept {
#if defined(__linux__)
  // Linux spreads new connections over the listeners sharing a port by a hash of the addresses and
  // ports.
  return true;
#else
  return false;  // BSD and macOS let sockets share a port but hand connections to the last one
#endif
}

// Every socket that is to share the port needs this before its bind, the first one included.
int32_t SetPortSharing(SocketHandle socket) noexcept {
#if defined(__linux__) && defined(SO_REUSEPORT)
  const int one = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0 ? 0 : LastError();
#else
  (void)socket;
  return wsa::kNotSupported;
#endif
}

int32_t ResolveIPv4(const std::string& name, uint32_t& address) {
  return bsd::ResolveIPv4(name, address, &WsaFromAddrInfo);
}

// Takes the raw errno, not a Windows Sockets number. The descriptor and memory shortages are
// absent here; IsResourceShortage recognizes those, and no value satisfies both.
bool IsTransientAcceptError(int systemError) noexcept {
  switch (systemError) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    // Linux's accept also reports network errors already pending on the new connection, so these
    // concern that connection and not the listener.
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

bool IsResourceShortage(int systemError) noexcept {
  return systemError == EMFILE || systemError == ENFILE || systemError == ENOBUFS ||
         systemError == ENOMEM;
}

int32_t ComputerName(std::string& name) {
#if defined(HOST_NAME_MAX)
  char text[HOST_NAME_MAX + 1] = {};
#else
  char text[256] = {};
#endif
  // The zeroed array is offered less its last byte, so the text stays terminated even if a long
  // name is cut. On failure `name` is unchanged.
  if (::gethostname(text, sizeof text - 1) != 0) return LastError();
  name = text;
  return 0;
}

void LoopEnding() noexcept {}

void CallWithoutSigpipe(void (*fn)(void*), void* arg) {
  // Restores the thread's mask however fn ends; a SIGPIPE that was pending before the call is
  // the process's own and is left for its handler.
  class Blocked {
   public:
    Blocked() {
      sigemptyset(&pipe_);
      sigaddset(&pipe_, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
      // Checked after blocking: a SIGPIPE raised from here on stays pending and can be told from
      // an earlier one.
      wasPending_ = Pending();
    }
    ~Blocked() {
      // A SIGPIPE caused by fn must be taken before the mask is restored, or it would be delivered
      // at that moment. The zero timeout keeps the wait from blocking.
      if (!wasPending_ && Pending()) {
        const timespec noWait{0, 0};
        sigtimedwait(&pipe_, nullptr, &noWait);
      }
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    // A copy would restore the mask a second time.
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;

   private:
    static bool Pending() {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      return sigismember(&pending, SIGPIPE) == 1;
    }
    sigset_t pipe_{};
    sigset_t old_{};
    bool wasPending_ = false;
  };
  const Blocked blocked;
  fn(arg);
}

}  // namespace tolvern::transport::platform

// The memory policy's system calls (memory/system.h).
namespace tolvern::memory::system {

void ReturnFreedMemory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

bool BacksOnlyWrittenMemory() noexcept {
#if defined(__linux__) && UINTPTR_MAX > 0xFFFFFFFFu
  // Read once, at the first call; a later change of the system setting is not noticed.
  static const bool lazy = [] {
    // Mode 2 charges every allocation in full against a fixed limit.
    char mode = '0';
    const int fd = ::open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // If the file cannot be opened or read, the mode counts as '0' and the answer is true.
      if (::read(fd, &mode, 1) != 1) mode = '0';
      ::close(fd);
    }
    return mode != '2';
  }();
  return lazy;
#else
  return false;
#endif
}

void AdviseHugePages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only whole huge pages inside the buffer; the advice is a hint, its failure changes nothing.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down to 2 MiB. A 5 MiB buffer starting at 3 MiB gives first =
  // 4 MiB and last = 8 MiB, so 4 MiB are advised.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  // A small buffer can give last below first, and the unsigned difference would then wrap to a
  // huge length.
  if (last > first)
    ::madvise(reinterpret_cast<void*>(first),  // NOLINT(performance-no-int-to-ptr): a page address
              last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace tolvern::memory::system

// The clock's system call (common/local_time.h).
namespace tolvern::detail::system {

// localtime_r fills the caller's own struct, so threads share no result buffer. On failure the
// three outputs are left untouched.
bool LocalTimeOfDay(std::time_t seconds, int& hour, int& minute, int& second) noexcept {
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return false;
  hour = local.tm_hour;
  minute = local.tm_min;
  second = local.tm_sec;
  return true;
}

}  // namespace tolvern::detail::system
