// Event delivery shared by every SocketX implementation, the factory, and the computer's name.
#include "transport/socketx.h"

#include <utility>

#include "transport/platform.h"
#include "transport/wsa_errors.h"

namespace tolvern::transport {

// Only the ownership of this char matters, not its value: life_ is its one strong owner, so the
// weak pointers from LifeToken() and Raise expire when the instance is destroyed.
SocketX::SocketX() : life_(std::make_shared<char>(0)) {}
SocketX::~SocketX() = default;

// True means the instance still exists, not that a handler ran: a masked or unset event also
// returns true. Exceptions other than Error pass through to the caller.
template <class... Args>
bool SocketX::Raise(int32_t bit, const std::function<void(Args...)>& handler, Args... args) {
  if ((eventMask_ & bit) == 0 || !handler) return true;
  // Taken before the call and kept on the stack, so it can still be asked after the handler has
  // destroyed the instance and its members.
  std::weak_ptr<char> alive = life_;
  // A copy runs: the handler may destroy this instance or assign a new handler while it runs.
  std::function<void(Args...)> fn = handler;
  try {
    fn(args...);
  } catch (const Error& e) {
    // The handler may destroy the instance and then throw; storing the error would then write to a
    // destroyed member.
    if (alive.expired()) return false;
    lastHandlerError_ = e;
  }
  return !alive.expired();
}

void SocketX::WriteParts(const std::string_view* parts, std::size_t count) {
  if (count == 1) return Write(parts[0]);
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) joined.append(parts[i]);
  Write(joined);
}

void SocketX::WriteShared(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                          std::size_t length) {
  // An offset equal to the size passes and writes empty text. substr clips the length: with a
  // 10-byte frame, offset 8 and length 5 write 2 bytes.
  if (!frame || offset > frame->size()) throw SocketError(wsa::kBadAddress);
  Write(std::string_view(*frame).substr(offset, length));
}

void SocketX::WriteSharedRun(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                             std::size_t length) {
  WriteShared(frame, offset, length);
}

void SocketX::WriteSharedContinued(const std::shared_ptr<const std::string>& frame,
                                   std::size_t offset, std::size_t length) {
  WriteShared(frame, offset, length);
}

void SocketX::Tls(const std::shared_ptr<const TlsContext>& context, const std::string& serverName) {
  (void)serverName;
  if (context) throw SocketError(wsa::kNotSupported);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): implementations take it over
void SocketX::AcceptFor(std::function<AcceptPlace()>) {
  throw SocketError(wsa::kNotSupported);
}

void SocketX::CloseAtBound() {
  // The owner's linger time is put back on both paths, so the zero applies to this close alone and
  // a reused instance keeps its setting.
  const std::chrono::milliseconds linger = LingerTime();
  LingerTime(std::chrono::milliseconds(0));
  try {
    if (State() != state::kClosed) Disconnect();
  } catch (...) {
    LingerTime(linger);
    throw;
  }
  LingerTime(linger);
}

bool SocketX::RaiseAccept(int32_t handle, int16_t code) {
  return Raise(events::kAccept, Accept, handle, code);
}
bool SocketX::RaiseDone(int32_t operation, int16_t code) {
  return Raise(events::kDone, Done, operation, code);
}
bool SocketX::RaiseReceive(int16_t code) {
  return Raise(events::kReceive, Receive, code);
}
bool SocketX::RaiseConnect(int16_t code) {
  return Raise(events::kConnect, Connect, code);
}
bool SocketX::RaiseClose(int16_t code) {
  return Raise(events::kClose, Close, code);
}
bool SocketX::RaiseSend(int16_t code) {
  return Raise(events::kSend, Send, code);
}

bool SocketX::RaiseEndOfStream() {
  // Shares the kClose bit, so masking Close silences this too. The result does not tell whether
  // EndOfStream was set.
  return Raise(events::kClose, EndOfStream);
}

namespace {
// One factory per thread: replacing it on one thread leaves the sockets made on others unaffected.
thread_local SocketFactory tlFactory;
}

std::unique_ptr<SocketX> NewSocket() {
  return tlFactory ? tlFactory() : NewAsioSocket();
}

SocketFactory SetSocketFactory(SocketFactory factory) {
  // Returning the previous factory lets a caller put it back later with a second call.
  return std::exchange(tlFactory, std::move(factory));
}

std::string StateTextOf(int32_t value) {
  switch (value) {
    case state::kListening:
      return "Listening";
    case state::kConnecting:
      return "Connecting";
    case state::kConnected:
      return "Connected";
    default:
      return "Closed";
  }
}

void ApplyEndpointSettings(SocketX& socket, SettingsFor kind, int64_t maxQueueSize,
                           const KeepAliveTiming& keepAlive) {
  socket.Blocking(false);
  socket.EventMask(events::kAll);
  socket.NoDelay(true);
  // The timing goes first because KeepAlive applies it to the socket. An idle time of 0, as in
  // kNoKeepAlive, turns probing off on the next line.
  socket.KeepAliveTimes(keepAlive);
  socket.KeepAlive(keepAlive.idle.count() > 0);
  if (kind == SettingsFor::kOwnSocket) {
    socket.ReceiveBufferSize(0);
    socket.SendBufferSize(0);
  }
  socket.Linger(0);
  socket.MaxReadSize(0);
  socket.MaxQueueSize(maxQueueSize);
}

void DisconnectAndRelease(std::unique_ptr<SocketX>& socket) {
  if (!socket) return;
  // If Disconnect throws, the reset below is skipped and the caller's pointer still owns the
  // instance.
  if (socket->State() != state::kClosed) socket->Disconnect();
  socket.reset();
}

void ReleaseQuietly(std::unique_ptr<SocketX>& socket) noexcept {
  try {
    DisconnectAndRelease(socket);
  } catch (const Error&) {  // going away regardless
  }
  // Does the release when Disconnect threw; after a normal return the pointer is already null and
  // this changes nothing.
  socket.reset();
}

std::string GetThisComputerName() {
  // The whole name: a shortened one would not look up to this machine.
  std::string name;
  // A nonzero code is the failure and becomes the raised error; zero means name was filled.
  if (const int32_t code = platform::ComputerName(name)) throw SocketError(code);
  return name;
}

}  // namespace tolvern::transport
