// A loop's member of its group: the relay of the loop's endpoint, which hands the other loops
// (through their queues) what they must know, and does what they hand it.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "loops/group.h"
#include "server/clients.h"
#include "server/server_impl.h"
#include "tolvern/error.h"
#include "tolvern/event_loop.h"

namespace tolvern::detail {

namespace {

using loops::Item;
using Kind = loops::Item::Kind;

// What an item counts against its queue's bound besides its texts.
constexpr int64_t kItemCost = 160;
// A turn does what was handed over for about this long, then lets the loop's other events in.
constexpr auto kDrainBudget = std::chrono::microseconds(1000);
// The clock is read once per this many items, so a turn with enough queued handles at least 16,
// even if the first alone outlasts the budget.
constexpr std::size_t kItemsPerClockCheck = 16;

// Makes the key of `own_` and `others_`, so IDs that differ in ASCII case are one client: "Bob"
// and "BOB" both give "bob". Other bytes stay as they are, whatever the locale.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

LoopMemberImpl::LoopMemberImpl(std::shared_ptr<LoopGroupShared> group,
                               const std::shared_ptr<CServerSocket>& server, int32_t index)
    : group_(std::move(group)), server_(server), index_(index) {}

LoopMemberImpl::~LoopMemberImpl() {
  Leave();
}

// Registers this loop with the group, tells the loops already there and becomes the endpoint's
// relay. It runs on the loop's own thread, as the queue wakes the current EventLoop. A throw
// before `active_` is set leaves Leave with nothing to do, so a refused duplicate index does not
// erase the other loop's record.
void LoopMemberImpl::Start() {
  const std::shared_ptr<CServerSocket> server = server_.lock();
  if (!server) throw Error::Standard(errc::kObjectNotSet);
  core_ = transport::ThisThreadLoopCore();
  const std::weak_ptr<LoopMemberImpl> weak = weak_from_this();
  // Holds the member weakly: the member owns the inbox and the inbox owns this function, so a
  // shared pointer would keep both alive for good.
  inbox_ = std::make_shared<loops::Inbox>(EventLoop::Current().Handle(), [weak] {
    if (const std::shared_ptr<LoopMemberImpl> self = weak.lock()) self->Drain();
  });
  std::map<int32_t, LoopGroupShared::Record> others;
  {
    const std::lock_guard<std::mutex> lock(group_->mutex);
    // A negative index asks for the next number. With `nextIndex` at 3 it becomes 3 and
    // `nextIndex` goes to 4; joining as 1 after that leaves 4 as it is.
    if (index_ < 0) index_ = group_->nextIndex;
    if (group_->members.count(index_) != 0)
      throw Error(errc::kInvalidCall, "LoopGroup",
                  "Loop " + std::to_string(index_) + " of the group has joined already");
    group_->nextIndex = std::max(group_->nextIndex, index_ + 1);
    // Copy and entry are made under one lock, so of two loops starting together the later sees the
    // earlier and tells it. The earlier learns of the later from kMemberUp, which PeerUp answers
    // with its own clients.
    others = group_->members;
    group_->members[index_] = LoopGroupShared::Record{inbox_, core_};
  }
  stats_.loop = index_;
  active_ = true;
  for (const auto& [index, record] : others) {
    peers_[index] = Peer{record.inbox, record.core};
    std::unique_ptr<Item> up = NewItem(Kind::kMemberUp);
    up->inbox = inbox_;
    up->core = core_;
    Send(index, std::move(up));
  }
  // The endpoint's relay is the group from now on; one the host had set reaches the other hubs
  // through it.
  auto& endpoint = ServerAccess::Of(*server);
  outer_ = endpoint.shared->relay;
  endpoint.loopLink = std::static_pointer_cast<LoopLink>(shared_from_this());
  endpoint.InstallRelay(std::static_pointer_cast<ServerRelay>(shared_from_this()));
  if (Outer()) {
    std::unique_ptr<Item> gateway = NewItem(Kind::kGateway);
    gateway->flag = true;
    SendAll(*gateway);
  }
}

// Undoes Start in an order where each step still finds what it needs: `others_` is filled while
// the outer relay is told, `peers_` while kMemberDown is sent, and both are cleared after that.
void LoopMemberImpl::Leave() noexcept {
  if (!active_) return;
  // From here ClientJoined and ClientLeft hand nothing to the peers, which drop this loop's
  // clients on kMemberDown, but they still update `own_` and the outer relay.
  leaving_ = true;
  if (const std::shared_ptr<CServerSocket> server = server_.lock()) {
    auto& endpoint = ServerAccess::Of(*server);
    endpoint.loopLink.reset();
    try {
      endpoint.InstallRelay(outer_);  // alone again, with the relay the host gave it
    } catch (...) {  // a relay that fails to hear of its clients lets their IDs expire
    }
  }
  if (const std::shared_ptr<ServerRelay> outer = Outer()) AnnounceOthers(*outer, false);
  {
    const std::lock_guard<std::mutex> lock(group_->mutex);
    group_->members.erase(index_);
    if (listening_) --group_->listeners;
    if (group_->acceptor == index_) group_->acceptor = -1;
  }
  listening_ = false;
  // Sent once the entry has gone from `members`, so a loop that starts later does not copy a
  // record of a queue about to close.
  SendAll(*NewItem(Kind::kMemberDown));
  inbox_->Close();
  // Close destroys what is still in the queue; these items were taken from it earlier and not yet
  // handled.
  loops::DestroyItems(std::exchange(backlog_, nullptr));
  peers_.clear();
  others_.clear();
  own_.clear();
  active_ = false;
  leaving_ = false;
}

// ---- What the endpoint hands over --------------------------------------------------------

void LoopMemberImpl::RelayBroadcast(int32_t messageId, std::string_view text,
                                    const std::string& fromClient) {
  if (!active_ || leaving_) return;
  if (!peers_.empty()) {
    std::unique_ptr<Item> item = NewItem(Kind::kBroadcast);
    item->messageId = messageId;
    // One copy serves every peer, as SendAll passes the pointer on. A copy is needed because
    // `text` views the caller's bytes and the peers read them later.
    item->text = std::make_shared<const std::string>(text);
    item->client = fromClient;
    SendAll(*item);
    ++stats_.broadcastsOut;
  }
  if (const std::shared_ptr<ServerRelay> outer = Outer())
    outer->RelayBroadcast(messageId, text, fromClient);
}

// Picks one way for the message: the single loop that holds the ID, else this loop's outer relay,
// else a peer that has one. An ID held by several loops goes nowhere and is counted, since
// HolderOf can name no one loop for it.
void LoopMemberImpl::RelayTo(const std::string& toClient, int32_t messageId,
                             std::string_view text) {
  if (!active_ || leaving_) return;
  const int32_t holder = HolderOf(toClient);
  if (holder == -2) {
    ++stats_.targetsAmbiguous;
    return;
  }
  if (holder < 0) {
    if (const std::shared_ptr<ServerRelay> outer = Outer()) {
      outer->RelayTo(toClient, messageId, text);
      return;
    }
  }
  // `holder` is an index or -1 here. What goes to a gateway peer keeps `flag` false, which lets
  // Deliver there pass it to its outer relay.
  const int32_t to = holder >= 0 ? holder : Gateway();
  if (to < 0) {
    ++stats_.targetsUnknown;
    return;
  }
  std::unique_ptr<Item> item = NewItem(Kind::kMessage);
  item->messageId = messageId;
  item->text = std::make_shared<const std::string>(text);
  item->client = toClient;
  Send(to, std::move(item));
  if (holder >= 0) ++stats_.messagesOut;
}

void LoopMemberImpl::ClientJoined(const std::string& clientId) {
  if (!active_) return;
  // Keeps the ID as first written and the number of its registrations: "Bob" then "bob" gives the
  // key "bob" with {"Bob", 2}, and the second ClientLeft removes it.
  std::pair<std::string, int>& held = own_[Lower(clientId)];
  if (held.second++ == 0) held.first = clientId;
  if (!leaving_) {
    std::unique_ptr<Item> item = NewItem(Kind::kJoined);
    item->client = clientId;
    SendAll(*item);
  }
  if (const std::shared_ptr<ServerRelay> outer = Outer()) outer->ClientJoined(clientId);
}

void LoopMemberImpl::ClientLeft(const std::string& clientId) {
  if (!active_) return;
  const auto found = own_.find(Lower(clientId));
  if (found != own_.end() && --found->second.second <= 0) own_.erase(found);
  if (!leaving_) {
    std::unique_ptr<Item> item = NewItem(Kind::kLeft);
    item->client = clientId;
    SendAll(*item);
  }
  if (const std::shared_ptr<ServerRelay> outer = Outer()) outer->ClientLeft(clientId);
}

// ---- What the endpoint asks --------------------------------------------------------------

LoopLink::ListenRole LoopMemberImpl::BeginListen(const std::string& address, int32_t port) {
  std::unique_lock<std::mutex> listening(group_->listening);
  const std::lock_guard<std::mutex> lock(group_->mutex);
  // This loop's own listening does not count, so a sole listener may move to another address:
  // `listeners` 1 with `listening_` true gives 0 others.
  const int32_t others = group_->listeners - (listening_ ? 1 : 0);
  if (others > 0 && (address != group_->address || port != group_->port))
    throw Error(errc::kInvalidCall, "LoopGroup",
                "The loops of a group listen on one address and port, " + group_->address + ":" +
                    std::to_string(group_->port) + ", not " + address + ":" + std::to_string(port));
  // With a shared port the first listener has a role of its own. Otherwise the loop in `acceptor`
  // accepts for the group and the rest are handed connections. `acceptor` is set in EndListen, so
  // until then the lock on `listening` keeps a second loop from getting the same role.
  if (group_->accepting == LoopAccepting::kSharedPort)
    listenRole_ = others > 0 ? ListenRole::kSharePort : ListenRole::kSharePortFirst;
  else
    listenRole_ = group_->acceptor >= 0 && group_->acceptor != index_ ? ListenRole::kHandedOnly
                                                                      : ListenRole::kAcceptForAll;
  group_->address = address;
  group_->port = port;
  listening.release();  // held until EndListen: one loop binds at a time
  listenLocked_ = true;
  return listenRole_;
}

void LoopMemberImpl::EndListen(bool listening) noexcept {
  if (!listenLocked_) return;
  listenLocked_ = false;
  {
    const std::lock_guard<std::mutex> lock(group_->mutex);
    // A loop that listens again is not counted twice. A failed listen records nothing, so the
    // accepting role stays open to the next caller.
    if (listening && !listening_) {
      listening_ = true;
      ++group_->listeners;
    }
    if (listening && listenRole_ == ListenRole::kAcceptForAll) group_->acceptor = index_;
  }
  group_->listening.unlock();
}

transport::AcceptPlace LoopMemberImpl::NextAcceptPlace() {
  // In turn: this loop, then each of the others.
  const std::size_t turn = nextPlace_++ % (peers_.size() + 1);
  // With peers 1 and 2, calls in a row give turns 0, 1, 2, 0: this loop, loop 1, loop 2, this
  // loop.
  if (turn == 0 || !active_) return {};
  const auto peer = std::next(peers_.begin(), static_cast<std::ptrdiff_t>(turn - 1));
  const int32_t to = peer->first;
  const std::weak_ptr<LoopMemberImpl> weak = weak_from_this();
  // May run after this member or the peer has gone, so it holds the member weakly and the peer by
  // index, which Send looks up afresh.
  return {peer->second.core, [weak, to](transport::HandedSocket socket) {
            const std::shared_ptr<LoopMemberImpl> self = weak.lock();
            if (!self) return;  // the connection closes
            std::unique_ptr<Item> item = self->NewItem(Kind::kConnection);
            item->socket = std::move(socket);
            self->Send(to, std::move(item));
            ++self->stats_.connectionsOut;
          }};
}

// Moves the clients this loop knows of, its own and the other loops', from the old outer relay to
// the new one. Each ID is announced once per registration, so joins and leaves balance for a relay
// that counts them.
void LoopMemberImpl::SetOuterRelay(std::weak_ptr<ServerRelay> relay) {
  const std::shared_ptr<ServerRelay> before = Outer();
  if (before) {
    for (const auto& [key, held] : own_)
      for (int i = 0; i < held.second; ++i) before->ClientLeft(held.first);
    AnnounceOthers(*before, false);
  }
  outer_ = std::move(relay);
  const std::shared_ptr<ServerRelay> now = Outer();
  if (now) {
    for (const auto& [key, held] : own_)
      for (int i = 0; i < held.second; ++i) now->ClientJoined(held.first);
    AnnounceOthers(*now, true);
  }
  // Peers need to know whether there is an outer relay, not which one: gaining one sends true,
  // losing it sends false, and swapping one for another sends nothing.
  if (static_cast<bool>(before) != static_cast<bool>(now) && active_) {
    std::unique_ptr<Item> gateway = NewItem(Kind::kGateway);
    gateway->flag = static_cast<bool>(now);
    SendAll(*gateway);
  }
}

void LoopMemberImpl::OuterBroadcast(int32_t messageId, std::string_view text) {
  if (!active_ || leaving_ || peers_.empty()) return;
  std::unique_ptr<Item> item = NewItem(Kind::kBroadcast);
  item->flag = true;
  item->messageId = messageId;
  item->text = std::make_shared<const std::string>(text);
  SendAll(*item);
}

// False means that no other loop (-1) or more than one (-2) holds the ID, and nothing was sent.
// True means the item went to Send, not that it arrived: the queue may refuse it or the client may
// have left.
bool LoopMemberImpl::OuterMessage(const std::string& toClient, int32_t messageId,
                                  std::string_view text) {
  if (!active_ || leaving_) return false;
  const int32_t holder = HolderOf(toClient);
  if (holder < 0) return false;
  std::unique_ptr<Item> item = NewItem(Kind::kMessage);
  item->flag = true;
  item->messageId = messageId;
  item->text = std::make_shared<const std::string>(text);
  item->client = toClient;
  Send(holder, std::move(item));
  ++stats_.messagesOut;
  return true;
}

// ---- What the other loops hand this one --------------------------------------------------

void LoopMemberImpl::Drain() {
  if (!active_) return;
  Item* taken = inbox_->TakeAll();
  // What an earlier turn left stays in front of the new list, which keeps the order in which items
  // were pushed.
  if (taken) {
    Item** tail = &backlog_;
    while (*tail) tail = &(*tail)->next;
    *tail = taken;
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t done = 0;
  // `backlog_` is read afresh each time round: a Leave made while an item is handled destroys the
  // rest and sets it null, which ends the loop.
  while (backlog_) {
    std::unique_ptr<Item> item(backlog_);
    backlog_ = item->next;
    item->next = nullptr;
    // Taken off the count before Handle, so a throw there does not leave the cost behind. What
    // still waits in `backlog_` goes on counting against the bound.
    inbox_->Done(*item);
    try {
      Handle(*item);
    } catch (...) {
      if (backlog_) DrainLater();  // a host's exception: the rest waits for the next turn
      throw;
    }
    // With 40 items the clock is read after the 16th and the 32nd. If 1 ms has passed at the 16th,
    // the other 24 wait for the posted turn.
    if (++done % kItemsPerClockCheck == 0 && backlog_ &&
        std::chrono::steady_clock::now() - start > kDrainBudget) {
      DrainLater();
      return;
    }
  }
}

// Posts one more Drain to the current EventLoop, so it must run on the loop's thread.
// `drainPosted_` keeps it to one at a time: it is set after Post, so a throw leaves it false, and
// cleared before Drain, which may have to post again.
void LoopMemberImpl::DrainLater() noexcept {
  if (drainPosted_) return;
  try {
    EventLoop::Current().Post([weak = weak_from_this()] {
      const std::shared_ptr<LoopMemberImpl> self = weak.lock();
      if (!self) return;
      self->drainPosted_ = false;
      self->Drain();
    });
    drainPosted_ = true;
  } catch (...) {  // no memory to post: the next push's wake-up takes the rest
  }
}

void LoopMemberImpl::Handle(Item& item) {
  switch (item.kind) {
    case Kind::kBroadcast:
    case Kind::kMessage:
      Deliver(item);
      break;
    case Kind::kJoined:
      PeerJoined(item.from, item.client);
      break;
    case Kind::kLeft:
      PeerLeft(item.from, item.client);
      break;
    case Kind::kMemberUp:
      PeerUp(item);
      break;
    case Kind::kMemberDown:
      PeerDown(item.from);
      break;
    case Kind::kGateway: {
      const auto peer = peers_.find(item.from);
      // An unknown peer gets no entry, so a late kGateway cannot bring back a loop that PeerDown
      // removed.
      if (peer != peers_.end()) peer->second.gateway = item.flag;
      break;
    }
    case Kind::kConnection: {
      const std::shared_ptr<CServerSocket> server = server_.lock();
      if (!server || !ServerAccess::Of(*server).objClients) break;  // it closes as it goes
      auto& endpoint = ServerAccess::Of(*server);
      ++stats_.connectionsIn;
      transport::AdoptHandedSocket(item.socket, [&endpoint](int32_t handle) {
        try {
          Traced("CServerSocket.objServerSocket_Accept",
                 [&] { endpoint.AcceptConnection(handle, 0, std::string()); });
        } catch (const Error&) {
          // As for the Accept event of its own listener: a library error there is not the
          // host's to see.
        }
      });
      break;
    }
  }
}

// Gives the text to this loop's clients and, with `flag` false, may pass it to the outer relay;
// text from other hubs is not sent back to them, which would make it circle. Library errors from
// sending end here, while other exceptions go up to Drain.
void LoopMemberImpl::Deliver(Item& item) {
  const std::shared_ptr<CServerSocket> server = server_.lock();
  auto* endpoint = server ? &ServerAccess::Of(*server) : nullptr;
  const std::shared_ptr<CClients> clients = endpoint ? endpoint->objClients : nullptr;
  const std::string& text = *item.text;
  if (item.kind == Kind::kBroadcast) {
    if (clients) {
      try {
        stats_.deliveriesIn += clients->SendMessage(item.messageId, true, text, std::string());
      } catch (const Error&) {  // checked where it was sent; nothing here to tell
      }
      ++stats_.broadcastsIn;
    }
    if (!item.flag)
      if (const std::shared_ptr<ServerRelay> outer = Outer())
        outer->RelayBroadcast(item.messageId, text, item.client);
    return;
  }
  if (clients && clients->Registered(item.client)) {
    // Stays 0 when SendMessage throws, so the message then counts as undeliverable.
    int32_t sent = 0;
    try {
      sent = clients->SendMessage(item.messageId, false, text, item.client);
    } catch (const Error&) {
    }
    ++(sent > 0 ? stats_.messagesIn : stats_.undeliverable);
    return;
  }
  // Not here: a send that no loop could place goes to the other hubs through this loop.
  if (!item.flag)
    if (const std::shared_ptr<ServerRelay> outer = Outer()) {
      outer->RelayTo(item.client, item.messageId, text);
      return;
    }
  ++stats_.undeliverable;
}

void LoopMemberImpl::PeerUp(Item& item) {
  // Entered first because Send looks the loop up in `peers_`. Clients already in `own_` are then
  // sent below, one kJoined per registration so that the counts match, and those that join later
  // reach it through SendAll.
  Peer& peer = peers_[item.from];
  peer.inbox = std::move(item.inbox);
  peer.core = std::move(item.core);
  // The new loop learns this one's clients, and whether it reaches other hubs.
  for (const auto& [key, held] : own_) {
    for (int i = 0; i < held.second; ++i) {
      std::unique_ptr<Item> joined = NewItem(Kind::kJoined);
      joined->client = held.first;
      Send(item.from, std::move(joined));
    }
  }
  if (Outer()) {
    std::unique_ptr<Item> gateway = NewItem(Kind::kGateway);
    gateway->flag = true;
    Send(item.from, std::move(gateway));
  }
}

// Drops the loop and its share of each ID, telling the outer relay once per registration. An ID
// held by loops 1 and 2 stays with 2 when 1 goes, and HolderOf then answers 2 instead of -2.
void LoopMemberImpl::PeerDown(int32_t index) {
  peers_.erase(index);
  const std::shared_ptr<ServerRelay> outer = Outer();
  for (auto it = others_.begin(); it != others_.end();) {
    auto& loops = it->second.loops;
    const auto held = std::find_if(loops.begin(), loops.end(),
                                   [index](const auto& entry) { return entry.first == index; });
    if (held != loops.end()) {
      if (outer)
        for (int i = 0; i < held->second; ++i) outer->ClientLeft(it->second.id);
      loops.erase(held);
    }
    it = loops.empty() ? others_.erase(it) : std::next(it);
  }
}

// Adds one registration on loop `from`. The first spelling is kept for announcements, and a second
// loop with the same ID gets its own entry, which makes the ID ambiguous.
void LoopMemberImpl::PeerJoined(int32_t from, const std::string& id) {
  Holders& holders = others_[Lower(id)];
  if (holders.loops.empty()) holders.id = id;
  const auto held = std::find_if(holders.loops.begin(), holders.loops.end(),
                                 [from](const auto& entry) { return entry.first == from; });
  if (held != holders.loops.end())
    ++held->second;
  else
    holders.loops.emplace_back(from, 1);
  const auto peer = peers_.find(from);
  if (peer != peers_.end()) ++peer->second.clients;
  if (const std::shared_ptr<ServerRelay> outer = Outer()) outer->ClientJoined(id);
}

void LoopMemberImpl::PeerLeft(int32_t from, const std::string& id) {
  const auto found = others_.find(Lower(id));
  if (found == others_.end()) return;
  auto& loops = found->second.loops;
  const auto held = std::find_if(loops.begin(), loops.end(),
                                 [from](const auto& entry) { return entry.first == from; });
  // A leave without a matching join changes no count and is not passed on to the outer relay.
  if (held == loops.end()) return;
  if (--held->second <= 0) loops.erase(held);
  if (loops.empty()) others_.erase(found);
  const auto peer = peers_.find(from);
  if (peer != peers_.end()) --peer->second.clients;
  if (const std::shared_ptr<ServerRelay> outer = Outer()) outer->ClientLeft(id);
}

// ---- Handing over ------------------------------------------------------------------------

std::unique_ptr<Item> LoopMemberImpl::NewItem(Kind kind) const {
  auto item = std::make_unique<Item>();
  item->kind = kind;
  item->from = index_;
  return item;
}

void LoopMemberImpl::Send(int32_t to, std::unique_ptr<Item> item) {
  const auto peer = peers_.find(to);
  // Set before the item moves into Push, which adds it to the queue's count; Done takes the same
  // number off. A 1000-byte text with the client "bob" costs 160 + 3 + 1000 = 1163 in each queue,
  // though the string itself is shared.
  item->cost = kItemCost + static_cast<int64_t>(item->client.size()) +
               (item->text ? static_cast<int64_t>(item->text->size()) : 0);
  if (peer == peers_.end() || !peer->second.inbox->Push(std::move(item), group_->MaxQueueSize()))
    ++stats_.dropped;
}

// Makes one item per peer, without the prototype's `inbox`, `core` or `socket`, so kMemberUp and
// kConnection have to go through Send.
void LoopMemberImpl::SendAll(const Item& prototype) {
  for (const auto& [index, peer] : peers_) {
    std::unique_ptr<Item> item = NewItem(prototype.kind);
    item->flag = prototype.flag;
    item->messageId = prototype.messageId;
    item->text = prototype.text;
    item->client = prototype.client;
    Send(index, std::move(item));
  }
}

// The index of the one other loop that holds the ID, -1 for none, -2 for several. This loop's own
// clients are not looked at, and two registrations on one loop are a single entry, so they are not
// ambiguous.
int32_t LoopMemberImpl::HolderOf(const std::string& id) const {
  const auto found = others_.find(Lower(id));
  if (found == others_.end() || found->second.loops.empty()) return -1;
  return found->second.loops.size() == 1 ? found->second.loops.front().first : -2;
}

int32_t LoopMemberImpl::Gateway() const {
  for (const auto& [index, peer] : peers_)
    if (peer.gateway) return index;
  return -1;
}

void LoopMemberImpl::AnnounceOthers(ServerRelay& relay, bool joined) noexcept {
  try {
    for (const auto& [key, holders] : others_)
      for (const auto& [loop, count] : holders.loops)
        for (int i = 0; i < count; ++i) {
          if (joined)
            relay.ClientJoined(holders.id);
          else
            relay.ClientLeft(holders.id);
        }
  } catch (...) {  // the other hubs let IDs they were not told of expire
  }
}

// ---- Readings ----------------------------------------------------------------------------

std::vector<LoopClient> LoopMemberImpl::ListClients() const {
  // One row per ID and loop, however often the ID is registered there, while GetStatistics adds up
  // registrations: an ID registered twice on this loop is one row here and 2 in `clients`.
  std::vector<LoopClient> clients;
  for (const auto& [key, held] : own_) clients.push_back({held.first, index_});
  for (const auto& [key, holders] : others_)
    for (const auto& [loop, count] : holders.loops) clients.push_back({holders.id, loop});
  std::sort(clients.begin(), clients.end(), [](const LoopClient& a, const LoopClient& b) {
    return a.loop != b.loop ? a.loop < b.loop : a.id < b.id;
  });
  return clients;
}

LoopRelayStatistics LoopMemberImpl::GetStatistics() const {
  LoopRelayStatistics figures = stats_;
  figures.running = active_;
  // The inbox is null until Start makes it. Items moved to `backlog_` are included until Drain
  // handles them.
  figures.queuedBytes = inbox_ ? inbox_->Bytes() : 0;
  figures.clients = 0;
  for (const auto& [key, held] : own_) figures.clients += held.second;
  figures.groupClients = figures.clients;
  for (const auto& [key, holders] : others_)
    for (const auto& [loop, count] : holders.loops) figures.groupClients += count;
  return figures;
}

}  // namespace tolvern::detail
