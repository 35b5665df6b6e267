// Prepares every FakeSocket that the endpoints make, before the endpoint sees it: a peer's
// address and port for accepted connections, the host table of a look-up instance, ...
//
//   FakeSockets fakes;
//   int next = 1043;
//   FakeSetup setup([&](FakeSocket& s) { s.remoteAddress = "10.0.0.7"; s.remotePort = next++; });
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "support/fake_socket.h"
#include "transport/socketx.h"

namespace tolvern::test {

/// Lives inside a FakeSockets: while it exists, each new instance is passed to `setup` first.
class FakeSetup {
 public:
  explicit FakeSetup(std::function<void(FakeSocket&)> setup) : setup_(std::move(setup)) {
    inner_ = transport::SetSocketFactory(nullptr);
    transport::SetSocketFactory([this]() -> std::unique_ptr<transport::SocketX> {
      std::unique_ptr<transport::SocketX> socket = inner_();
      setup_(static_cast<FakeSocket&>(*socket));
      return socket;
    });
  }
  ~FakeSetup() { transport::SetSocketFactory(std::move(inner_)); }
  FakeSetup(const FakeSetup&) = delete;
  FakeSetup& operator=(const FakeSetup&) = delete;

 private:
  std::function<void(FakeSocket&)> setup_;
  transport::SocketFactory inner_;
};

}  // namespace tolvern::test
