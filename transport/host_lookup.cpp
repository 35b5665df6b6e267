/*
 * Drives a temporary blocking SocketX through a fixed order of steps and turns a component failure
 * into empty text. The loop is polled outside Attempt, so a host handler's exception gets through
 * even when it is an Error. The interface look-up holds its own instance while the address look-up
 * makes and releases another.
 */
#include "transport/host_lookup.h"

#include <memory>

#include "tolvern/event_loop.h"
#include "transport/socketx.h"

namespace tolvern::transport {
namespace {

constexpr int16_t kRoutePort = 80;

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(' ') == std::string::npos;
}

/// Runs the component steps in `fn`; false when one of them failed.
template <class Fn>
bool Attempt(Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const Error&) {
    return false;
  }
}

/// A new blocking look-up instance after Create, or nullptr when a step failed.
std::unique_ptr<SocketX> NewLookupInstance() {
  std::unique_ptr<SocketX> helper;
  const bool made = Attempt([&] {
    helper = NewSocket();
    helper->Blocking(true);
    helper->LookupSetting(lookup::kRoute);
    helper->Create();
  });
  // After a failed step the half-prepared instance is destroyed on return.
  return made ? std::move(helper) : nullptr;
}

}  // namespace

std::string LookUpHostAddress(const std::string& name) {
  if (IsBlank(name)) return std::string();
  std::unique_ptr<SocketX> helper = NewLookupInstance();
  if (!helper) return std::string();
  EventLoop::Current().Poll();
  if (!Attempt([&] { helper->HostLookup(true); })) return std::string();
  EventLoop::Current().Poll();
  std::string address;
  const bool found = Attempt([&] {
    helper->HostName(name);
    // Read before the look-up mode is switched off; if a later step here fails, the address
    // already read is discarded too.
    address = helper->RemoteAddress();
    helper->HostLookup(false);
    helper->Disconnect();
  });
  return found ? address : std::string();
}

std::string LookUpLocalInterface(const std::string& name) {
  if (IsBlank(name)) return std::string();
  std::unique_ptr<SocketX> helper = NewLookupInstance();
  if (!helper) return std::string();
  EventLoop::Current().Poll();
  const std::string remote = LookUpHostAddress(name);
  std::string local;
  const bool routed = Attempt([&] {
    helper->Bind();
    helper->ConnectTo(remote, kRoutePort);  // a datagram socket: nothing is sent
    // Read while still connected, since connecting is what selects the interface.
    local = helper->ActualLocalAddress();
    helper->Disconnect();
  });
  return routed ? local : std::string();
}

}  // namespace tolvern::transport
