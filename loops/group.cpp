// LoopGroup and LoopMember: the public face of a group of loops.
#include "loops/group.h"

#include <utility>

#include "server/server_impl.h"
#include "tolvern/error.h"
#include "tolvern/server_loops.h"
#include "transport/platform.h"

namespace tolvern {

// Joins server endpoints into a group of loops and hands out a movable handle for each membership.
// LoopGroup settles how connections are accepted, checks an endpoint before it joins, then builds
// and starts its member. The handle forwards queries to that member and leaves the group when it
// is destroyed or assigned over. Members receive the group's shared state by shared pointer, so
// that state can outlive the LoopGroup object.
LoopMember::LoopMember() noexcept = default;
LoopMember::LoopMember(std::shared_ptr<detail::LoopMemberImpl> impl) noexcept
    : impl_(std::move(impl)) {}
LoopMember::LoopMember(LoopMember&& other) noexcept = default;

// Without the self-check, Leave would drop the very membership being moved.
LoopMember& LoopMember::operator=(LoopMember&& other) noexcept {
  if (this != &other) {
    Leave();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

LoopMember::~LoopMember() {
  Leave();
}

// A second call does nothing, since the first one empties the handle.
void LoopMember::Leave() noexcept {
  if (impl_) impl_->Leave();
  impl_.reset();
}

bool LoopMember::Active() const noexcept {
  return impl_ && impl_->Active();
}

int32_t LoopMember::Index() const noexcept {
  return Active() ? impl_->Index() : -1;
}

std::vector<LoopClient> LoopMember::ListClients() const {
  return Active() ? impl_->ListClients() : std::vector<LoopClient>();
}

// Needs only a held member, not an active one, unlike Index and ListClients.
LoopRelayStatistics LoopMember::GetStatistics() const {
  return impl_ ? impl_->GetStatistics() : LoopRelayStatistics();
}

std::shared_ptr<LoopGroup> LoopGroup::Create(LoopAccepting accepting) {
  const bool balances = transport::platform::PortSharingBalances();
  if (accepting == LoopAccepting::kSharedPort && !balances)
    throw Error(errc::kInvalidCall, "LoopGroup",
                "This system does not spread connections among listeners that share a port: "
                "use LoopAccepting::kOneAcceptor (or kAuto)");
  // kAuto is resolved here, so the shared state holds one of the two concrete modes.
  if (accepting == LoopAccepting::kAuto)
    accepting = balances ? LoopAccepting::kSharedPort : LoopAccepting::kOneAcceptor;
  return std::shared_ptr<LoopGroup>(new LoopGroup(accepting));
}

LoopGroup::LoopGroup(LoopAccepting accepting)
    : shared_(std::make_shared<detail::LoopGroupShared>(accepting)) {}

LoopGroup::~LoopGroup() = default;

LoopMember LoopGroup::Join(const std::shared_ptr<CServerSocket>& server) {
  return JoinAs(server, -1);
}

LoopMember LoopGroup::JoinAs(const std::shared_ptr<CServerSocket>& server, int32_t index) {
  if (!server) throw Error::Standard(errc::kObjectNotSet);
  auto& endpoint = detail::ServerAccess::Of(*server);
  // The link is weak: one whose member is gone does not block a new join.
  if (endpoint.loopLink.lock())
    throw Error(errc::kInvalidCall, "LoopGroup",
                "The server endpoint is a loop of a group already");
  if (endpoint.objClients)
    throw Error(errc::kInvalidCall, "LoopGroup",
                "The server endpoint listens already: join it to the group before its Listen");
  auto member = std::make_shared<detail::LoopMemberImpl>(shared_, server, index);
  // Start runs after construction because shared_from_this needs an owning shared_ptr to exist
  // first.
  member->Start();
  return LoopMember(std::move(member));
}

int32_t LoopGroup::Loops() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return static_cast<int32_t>(shared_->members.size());
}

LoopAccepting LoopGroup::Accepting() const noexcept {
  return shared_->accepting;
}

// Zero or less selects the default: 256 << 20, or 268435456 bytes.
void LoopGroup::SetMaxQueueSize(int64_t bytes) noexcept {
  shared_->maxQueueSize.store(bytes, std::memory_order_relaxed);
}

}  // namespace tolvern
