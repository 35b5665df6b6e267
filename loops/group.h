// The state of a group of loops: what its members share (guarded, used only as loops join,
// leave and listen), and each member, which lives on its loop's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "loops/inbox.h"
#include "server/loop_link.h"
#include "tolvern/relay.h"
#include "tolvern/server_loops.h"
#include "transport/handed_socket.h"

namespace tolvern {

namespace transport {
struct LoopCore;
}

namespace detail {

/// What the loops of one group share. Its lock is taken only when a loop joins, leaves or
/// listens, never on the way of a message.
struct LoopGroupShared {
  static constexpr int64_t kDefaultMaxQueueSize = int64_t{256} << 20;

  /// A member as the others find it when they join.
  struct Record {
    std::shared_ptr<loops::Inbox> inbox;
    std::shared_ptr<transport::LoopCore> core;
  };

  explicit LoopGroupShared(LoopAccepting mode) : accepting(mode) {}

  int64_t MaxQueueSize() const noexcept {
    const int64_t bytes = maxQueueSize.load(std::memory_order_relaxed);
    return bytes > 0 ? bytes : kDefaultMaxQueueSize;
  }

  const LoopAccepting accepting;  // kSharedPort or kOneAcceptor
  std::atomic<int64_t> maxQueueSize{0};

  std::mutex mutex;
  std::map<int32_t, Record> members;  // by loop number
  int32_t nextIndex = 0;
  // Listening: one loop at a time (BeginListen to EndListen), on one address and port.
  std::mutex listening;
  std::string address;
  int32_t port = 0;
  int32_t listeners = 0;  // members whose Listen succeeded (shared port), or the acceptor
  int32_t acceptor = -1;  // kOneAcceptor: the loop whose listener accepts for all
};

/// One loop's member: the relay of its endpoint, the queue the other loops hand it things
/// through, and what it knows of them. Everything but its queue's pushes runs on its thread.
class LoopMemberImpl final : public ServerRelay,
                             public LoopLink,
                             public std::enable_shared_from_this<LoopMemberImpl> {
 public:
  LoopMemberImpl(std::shared_ptr<LoopGroupShared> group,
                 const std::shared_ptr<CServerSocket>& server, int32_t index);
  ~LoopMemberImpl() override;

  /// Takes its place in the group and becomes the endpoint's relay.
  void Start();
  /// Leaves the group; the endpoint goes on alone.
  void Leave() noexcept;
  bool Active() const noexcept { return active_; }
  int32_t Index() const noexcept { return index_; }
  std::vector<LoopClient> ListClients() const;
  LoopRelayStatistics GetStatistics() const;

  // ServerRelay: what the endpoint hands over.
  void RelayBroadcast(int32_t messageId, std::string_view text,
                      const std::string& fromClient) override;
  void RelayTo(const std::string& toClient, int32_t messageId, std::string_view text) override;
  void ClientJoined(const std::string& clientId) override;
  void ClientLeft(const std::string& clientId) override;

  // LoopLink: what the endpoint asks.
  ListenRole BeginListen(const std::string& address, int32_t port) override;
  void EndListen(bool listening) noexcept override;
  transport::AcceptPlace NextAcceptPlace() override;
  void SetOuterRelay(std::weak_ptr<ServerRelay> relay) override;
  void OuterBroadcast(int32_t messageId, std::string_view text) override;
  bool OuterMessage(const std::string& toClient, int32_t messageId, std::string_view text) override;

 private:
  /// Another loop, as this one knows it.
  struct Peer {
    std::shared_ptr<loops::Inbox> inbox;
    std::shared_ptr<transport::LoopCore> core;
    bool gateway = false;  // it reaches other hubs
    int32_t clients = 0;
  };
  /// A client ID and the loops that hold it (two connections from one address and port on
  /// two loops are possible where the server listens on several addresses).
  struct Holders {
    std::string id;                              // as the first holder announced it
    std::vector<std::pair<int32_t, int>> loops;  // loop number, connections
  };

  /// Takes what the other loops handed this one and does it.
  void Drain();
  void Handle(loops::Item& item);
  void PeerUp(loops::Item& item);
  void PeerDown(int32_t index);
  void PeerJoined(int32_t from, const std::string& id);
  void PeerLeft(int32_t from, const std::string& id);
  void Deliver(loops::Item& item);

  /// Hands `item` to loop `to` (counted as dropped when it cannot).
  void Send(int32_t to, std::unique_ptr<loops::Item> item);
  void SendAll(const loops::Item& prototype);
  std::unique_ptr<loops::Item> NewItem(loops::Item::Kind kind) const;
  /// The loop that holds `id` among the others: its number, -1 for none, -2 for several.
  int32_t HolderOf(const std::string& id) const;
  /// The lowest-numbered other loop that reaches other hubs, or -1.
  int32_t Gateway() const;
  std::shared_ptr<ServerRelay> Outer() const { return outer_.lock(); }
  /// Posts Drain to this loop once, for what is left after a turn's share.
  void DrainLater() noexcept;
  /// The other loops' clients, told to `relay` as joined (or as left).
  void AnnounceOthers(ServerRelay& relay, bool joined) noexcept;

  const std::shared_ptr<LoopGroupShared> group_;
  const std::weak_ptr<CServerSocket> server_;
  int32_t index_;  // -1 until Start gives it one, if none was asked for
  std::shared_ptr<transport::LoopCore> core_;
  std::shared_ptr<loops::Inbox> inbox_;
  bool active_ = false;
  bool leaving_ = false;
  std::weak_ptr<ServerRelay> outer_;  // the other hubs, through this loop's endpoint
  bool listenLocked_ = false;
  ListenRole listenRole_ = ListenRole::kSharePort;  // what BeginListen said
  bool listening_ = false;                          // counted in group_->listeners

  std::map<int32_t, Peer> peers_;
  std::unordered_map<std::string, Holders> others_;                   // by the ID in lower case
  std::unordered_map<std::string, std::pair<std::string, int>> own_;  // lower case: ID, count
  loops::Item* backlog_ = nullptr;  // taken and not done yet, oldest first
  bool drainPosted_ = false;
  std::size_t nextPlace_ = 0;  // kOneAcceptor: whose turn the next connection is
  LoopRelayStatistics stats_;
};

}  // namespace detail
}  // namespace tolvern
