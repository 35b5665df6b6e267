/*
 * Stands in for real sockets by recording each operation and moving the state at once, with no
 * network. While a FakeSockets exists, its factory makes the instances and lists them in live, and
 * each one removes itself when destroyed. Operations pass through Call first, so a failure set up
 * for a name throws before the operation takes effect.
 */
#include "support/fake_socket.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tolvern::test {

namespace st = transport::state;

namespace {
// The memory of the last instance freed on this thread, handed to the next one made.
struct FreedInstance {
  void* memory = nullptr;
  ~FreedInstance() { ::operator delete(std::exchange(memory, nullptr)); }
};
thread_local FreedInstance freed;
}  // namespace

// The kept block is handed out without checking size, so instances must all be the same size.
void* FakeSocket::operator new(std::size_t size) {
  if (void* memory = std::exchange(freed.memory, nullptr)) return memory;
  return ::operator new(size);
}

// Keeps the newest block and frees the one kept before it, so the thread's next instance reuses
// the address just released.
void FakeSocket::operator delete(void* memory) noexcept {
  ::operator delete(std::exchange(freed.memory, memory));
}

FakeSocket::FakeSocket(FakeSockets* owner) : owner_(owner) {}

FakeSocket::~FakeSocket() {
  if (owner_) {
    auto& live = owner_->live;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
  }
}

void FakeSocket::Call(const std::string& name) {
  // Recorded before the lookup, so a call that throws is still listed.
  calls.push_back(name);
  auto it = failures.find(name);
  if (it != failures.end()) {
    lastErrorText = it->second.Description();
    throw it->second;
  }
}

void FakeSocket::Create() {
  Call("Create");
  state = st::kClosed;
}
void FakeSocket::Bind() {
  Call("Bind");
}
void FakeSocket::Listen() {
  Call("Listen");
  state = st::kListening;
}
void FakeSocket::ConnectTo() {
  Call("ConnectTo");
  state = st::kConnecting;
}
void FakeSocket::ConnectTo(const std::string& address, int16_t port) {
  remoteAddress = address;
  remotePort = port;
  ConnectTo();
}
void FakeSocket::AttachHandle(int32_t handle) {
  Call("AttachHandle");
  attachedHandle = handle;
  state = st::kConnected;
}
void FakeSocket::Read() {
  Call("Read");
  received = std::move(incoming);
  // A moved-from string has unspecified contents; clearing makes a second Read yield nothing.
  incoming.clear();
}
void FakeSocket::Write(std::string_view text) {
  Call("Write");
  written.emplace_back(text);
}
void FakeSocket::WriteSharedRun(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                                std::size_t length) {
  // substr throws past the end but clips the length: offset 4, length 10 in a 6-byte frame records
  // 2 bytes.
  if (frame && offset <= frame->size())
    sharedRuns.push_back(
        {frame, frame->data(), frame->size(), offset, frame->substr(offset, length)});
  SocketX::WriteShared(frame, offset, length);
}
void FakeSocket::Disconnect() {
  Call("Disconnect");
  state = st::kClosed;
}

void FakeSocket::HostName(const std::string& name) {
  Set("HostName", hostName, name);
  if (!hostLookup) return;
  auto it = hosts.find(name);
  remoteAddress = it == hosts.end() ? std::string() : it->second;
}

std::string FakeSocket::StateText() const {
  return transport::StateTextOf(state);
}

FakeSockets::FakeSockets() {
  previous_ = transport::SetSocketFactory([this]() -> std::unique_ptr<transport::SocketX> {
    auto fake = std::make_unique<FakeSocket>(this);
    live.push_back(fake.get());
    ++created;
    return fake;
  });
}

FakeSockets::~FakeSockets() {
  // Fakes that outlive this object must not touch its list from their destructors.
  for (FakeSocket* fake : live) fake->owner_ = nullptr;
  transport::SetSocketFactory(std::move(previous_));
}

FakeSocket& FakeSockets::Last() {
  if (live.empty()) throw std::logic_error("no FakeSocket is alive");
  return *live.back();
}

}  // namespace tolvern::test
