// A SocketX that does nothing but record, for endpoint tests of cases a real socket cannot
// produce (an Accept with an error code, a Write failing with 10054, ...). Everything else is
// tested over real loopback sockets.
//
//   FakeSockets fakes;                       // the endpoints now get FakeSocket instances
//   server->Listen("127.0.0.1", 1234);
//   FakeSocket& listener = fakes.Last();
//   listener.RaiseAccept(77, 10053);         // play the loop: deliver an event
//   fakes.live[1]->failures.emplace("Write", SocketError(10054));
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tolvern/error.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

namespace tolvern::test {

class FakeSockets;

class FakeSocket final : public transport::SocketX {
 public:
  explicit FakeSocket(FakeSockets* owner = nullptr);
  ~FakeSocket() override;

  // ---- What the test sees and sets ----
  std::vector<std::string> calls;    ///< operation names in call order ("Create", "Write", ...)
  std::vector<std::string> written;  ///< the text of each Write, in order
  std::string incoming;              ///< what the next Read moves into ReceivedText
  int32_t attachedHandle = 0;        ///< the handle of the last AttachHandle
  /// An operation named here raises this error instead of running (it is still recorded).
  std::map<std::string, Error> failures;

  // Readings and settings as plain fields. Operations move `state` as the real component does
  // (Listen 2, ConnectTo 3, AttachHandle 4, Disconnect and Create 1); a test may set any value.
  int32_t state = transport::state::kClosed;
  std::string localAddress, remoteAddress, hostName, actualLocalAddress, received, lastErrorText;
  int16_t localPort = 0, remotePort = 0, actualLocalPort = 0;
  bool blocking = false, hostLookup = false, noDelay = false, keepAlive = false;
  int32_t lookupSetting = 0, receiveBufferSize = 0, sendBufferSize = 0, linger = 0, maxReadSize = 0;
  int64_t maxQueueSize = 0;
  /// What RemoteAddress becomes when HostName is written with HostLookup true, by name
  /// (names not listed give empty text).
  std::map<std::string, std::string> hosts;
  /// What Traffic() reads.
  transport::TrafficCounts traffic;
  /// Each WriteSharedRun as it was made: the chunk, where its bytes were and how many it held
  /// then, and the slice's bytes. The write itself is recorded as a Write of a copy.
  struct SharedRun {
    std::shared_ptr<const std::string> chunk;
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t offset = 0;
    std::string bytes;
  };
  std::vector<SharedRun> sharedRuns;

  /// Instances are made where the last one freed on this thread was, as an allocator may do:
  /// work that names an instance by its address alone takes a new one for the one it meant.
  static void* operator new(std::size_t size);
  static void operator delete(void* memory) noexcept;

  // ---- SocketX ----
  void Create() override;
  void Bind() override;
  void Listen() override;
  void ConnectTo() override;
  void ConnectTo(const std::string& address, int16_t port) override;
  void AttachHandle(int32_t handle) override;
  void Read() override;
  void Write(std::string_view text) override;
  void WriteSharedRun(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                      std::size_t length) override;
  void Disconnect() override;

  const std::string& LocalAddress() const override { return localAddress; }
  void LocalAddress(const std::string& v) override { Set("LocalAddress", localAddress, v); }
  int16_t LocalPort() const override { return localPort; }
  void LocalPort(int16_t v) override { Set("LocalPort", localPort, v); }
  const std::string& RemoteAddress() const override { return remoteAddress; }
  void RemoteAddress(const std::string& v) override { Set("RemoteAddress", remoteAddress, v); }
  int16_t RemotePort() const override { return remotePort; }
  void RemotePort(int16_t v) override { Set("RemotePort", remotePort, v); }
  const std::string& HostName() const override { return hostName; }
  void HostName(const std::string& name) override;
  bool HostLookup() const override { return hostLookup; }
  void HostLookup(bool v) override { Set("HostLookup", hostLookup, v); }
  std::string ActualLocalAddress() const override { return actualLocalAddress; }
  int16_t ActualLocalPort() const override { return actualLocalPort; }
  const std::string& ReceivedText() const override { return received; }
  const std::string& LastErrorText() const override { return lastErrorText; }
  int32_t State() const override { return state; }
  std::string StateText() const override;
  bool Blocking() const override { return blocking; }
  void Blocking(bool v) override { Set("Blocking", blocking, v); }
  int32_t LookupSetting() const override { return lookupSetting; }
  void LookupSetting(int32_t v) override { Set("LookupSetting", lookupSetting, v); }
  bool NoDelay() const override { return noDelay; }
  void NoDelay(bool v) override { Set("NoDelay", noDelay, v); }
  bool KeepAlive() const override { return keepAlive; }
  void KeepAlive(bool v) override { Set("KeepAlive", keepAlive, v); }
  int32_t ReceiveBufferSize() const override { return receiveBufferSize; }
  void ReceiveBufferSize(int32_t v) override { Set("ReceiveBufferSize", receiveBufferSize, v); }
  int32_t SendBufferSize() const override { return sendBufferSize; }
  void SendBufferSize(int32_t v) override { Set("SendBufferSize", sendBufferSize, v); }
  int32_t Linger() const override { return linger; }
  void Linger(int32_t v) override { Set("Linger", linger, v); }
  int32_t MaxReadSize() const override { return maxReadSize; }
  void MaxReadSize(int32_t v) override { Set("MaxReadSize", maxReadSize, v); }
  int64_t MaxQueueSize() const override { return maxQueueSize; }
  void MaxQueueSize(int64_t v) override { Set("MaxQueueSize", maxQueueSize, v); }
  transport::TrafficCounts Traffic() const override { return traffic; }

 private:
  friend class FakeSockets;
  /// Records `name`, raises its configured failure if any.
  void Call(const std::string& name);
  template <class T>
  void Set(const char* name, T& field, const T& value) {
    Call(name);
    field = value;
  }
  FakeSockets* owner_;
};

/// While it exists, NewSocket() on this thread makes FakeSocket instances.
class FakeSockets {
 public:
  FakeSockets();
  ~FakeSockets();
  FakeSockets(const FakeSockets&) = delete;
  FakeSockets& operator=(const FakeSockets&) = delete;

  /// Instances made and not yet destroyed, oldest first.
  std::vector<FakeSocket*> live;
  /// How many were made in all.
  int created = 0;
  /// The newest live instance (fails the test when there is none).
  FakeSocket& Last();

 private:
  friend class FakeSocket;
  transport::SocketFactory previous_;
};

}  // namespace tolvern::test
