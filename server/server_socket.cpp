// CServerSocket: listening, accepting (admission, TLS handshakes, the registry), the sweep of
// closed connections, sending and answering calls.
#include "tolvern/server_socket.h"

#include <chrono>
#include <utility>
#include <vector>

#include "common/counters.h"
#include "common/endpoint.h"
#include "common/raise_event.h"
#include "common/text.h"
#include "messages/frame_text.h"
#include "messages/packet_size.h"
#include "server/clients.h"
#include "server/inbound_queue.h"
#include "server/server_impl.h"
#include "tolvern/event_loop.h"
#include "transport/host_lookup.h"
#include "transport/loop_calls.h"
#include "transport/socketx.h"

namespace tolvern {

namespace {

using detail::IsConnected;
using detail::kFirstHostMessageID;
using detail::kRPCMessageID;
using detail::RaiseEvent;

std::string GetThisComputerName() {
  return Traced("MGlobal.GetThisComputerName", [] { return transport::GetThisComputerName(); });
}

// What comes from other hubs is checked as the host's own sends are, and more: only host IDs,
// so no hub (nor anyone able to publish to the hubs) can hand a client a call reply.
void CheckRelayed(int32_t id, std::string_view text) {
  if (id < kFirstHostMessageID)
    throw Error(
        errc::kInvalidCall, "CServerSocket",
        "A relayed message must have a host message ID (1001 and up), not " + std::to_string(id));
  detail::CheckMessageText(text);
}

}  // namespace

std::shared_ptr<CServerSocket> CServerSocket::Create() {
  std::shared_ptr<CServerSocket> endpoint(new CServerSocket());
  endpoint->impl_->selfWeak = endpoint;
  return endpoint;
}

// Nothing is made until Listen; the thread's queue and the other endpoints' messages stay.
CServerSocket::CServerSocket() : impl_(std::make_unique<Impl>(*this)) {}

CServerSocket::~CServerSocket() {
  impl_->DropOwnMessages();
  impl_->ReleaseRegistry();
  impl_->ReleaseListener();
}

void CServerSocket::Impl::ReleaseListener() noexcept {
  if (objServerSocket) shared->shedBefore += objServerSocket->AcceptsShed();
  transport::ReleaseQuietly(objServerSocket);
}

void CServerSocket::Impl::DropOwnMessages() noexcept {
  mglobal::DropQueuedMessages(&self);
}

// ---- Lifecycle ------------------------------------------------------------------------------

std::string CServerSocket::GetTCPAddrByName(const std::string& szName) {
  const auto self = shared_from_this();  // the look-up runs the loop, which may run host code
  return transport::LookUpHostAddress(szName);
}

void CServerSocket::Listen(const std::string& szServerAddress, int32_t lServerPort) {
  const auto self = shared_from_this();  // the look-up below may run host code
  Impl& d = *impl_;
  Traced("CServerSocket.Listen", [&] {
    // Host code run by the look-up may change the argument.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const std::string address = szServerAddress;
    const uint64_t generation = ++d.generation;
    d.DropOwnMessages();
    d.ReleaseRegistry();
    if (!d.registry) d.registry = std::make_shared<CClients>();
    d.objClients = d.registry;
    // The previous instance and registry are released, which closes them.
    d.ReleaseListener();
    d.objServerSocket = transport::NewSocket();
    transport::SocketX* const listener = d.objServerSocket.get();
    const std::weak_ptr<CServerSocket> weak = weak_from_this();
    listener->Accept = [weak, listener](int32_t handle, int16_t code) {
      if (const auto server = weak.lock())
        server->impl_->objServerSocket_Accept(listener, handle, code);
    };
    listener->Done = [weak, listener](int32_t operation, int16_t code) {
      if (const auto server = weak.lock())
        server->impl_->objServerSocket_Done(listener, operation, code);
    };
    transport::ApplyEndpointSettings(*listener, transport::SettingsFor::kOwnSocket, 0,
                                     transport::kNoKeepAlive);

    std::string local = address;
    if (detail::TrimSpaces(address).empty()) {
      listener->LocalAddress("0.0.0.0");
      listener->LocalPort(0);
      const std::string found = GetTCPAddrByName(GetThisComputerName());
      if (generation != d.generation) {
        // Host code run by the look-up closed this endpoint or started it anew: that stands.
        if (!d.objServerSocket) throw Error::Standard(errc::kObjectNotSet);
        return;
      }
      if (found.empty()) {
        d.ReleaseRegistry();
        d.objServerSocket.reset();
        throw Error(errc::kInvalidCall, "CServerSocket",
                    "TCP/IP Address Must Be In ###.###.###.### Format.");
      }
      local = found;
    }
    listener->LocalAddress(local);
    listener->LocalPort(detail::ChoosePort(lServerPort));
    if (const std::shared_ptr<detail::LoopLink> link = d.loopLink.lock()) {
      d.ListenInGroup(*link, *listener, local, listener->LocalPort());
      return;
    }
    listener->Create();
    listener->Bind();
    listener->Listen();
  });
}

void CServerSocket::Impl::ListenInGroup(detail::LoopLink& link, transport::SocketX& listener,
                                        const std::string& address, int32_t port) {
  using Role = detail::LoopLink::ListenRole;
  const Role role = link.BeginListen(address, port);
  try {
    switch (role) {
      case Role::kHandedOnly: {
        // Nothing of its own listens: the connections come from another loop's listener. The
        // host hears that the endpoint listens as it would from its listener.
        listener.Create();
        transport::CallAsNextEvent([weak = self.weak_from_this(), at = generation] {
          const std::shared_ptr<CServerSocket> endpoint = weak.lock();
          if (!endpoint || endpoint->impl_->generation != at) return;
          RaiseEvent(endpoint->SocketConnect, int16_t{0}, std::string());
        });
        break;
      }
      case Role::kAcceptForAll:
        listener.AcceptFor([weak = loopLink] {
          const std::shared_ptr<detail::LoopLink> member = weak.lock();
          return member ? member->NextAcceptPlace() : transport::AcceptPlace{};
        });
        [[fallthrough]];
      case Role::kSharePortFirst:
      case Role::kSharePort:
        listener.PortSharing(role == Role::kSharePortFirst ? transport::share::kFirst
                             : role == Role::kSharePort    ? transport::share::kJoin
                                                           : transport::share::kNone);
        listener.Create();
        listener.Bind();
        listener.Listen();
        break;
    }
  } catch (...) {
    link.EndListen(false);
    throw;
  }
  link.EndListen(true);
}

void CServerSocket::CloseServerSocket() {
  Traced("CServerSocket.CloseServerSocket", [&] {
    ++impl_->generation;
    impl_->DropOwnMessages();
    impl_->ReleaseRegistry();
    const int64_t shed = impl_->objServerSocket ? impl_->objServerSocket->AcceptsShed() : 0;
    transport::DisconnectAndRelease(impl_->objServerSocket);
    impl_->shared->shedBefore += shed;
  });
}

// ---- Events of the listening instance -------------------------------------------------------

void CServerSocket::Impl::objServerSocket_Accept(transport::SocketX* source, int32_t handle,
                                                 int16_t code) {
  Traced("CServerSocket.objServerSocket_Accept", [&] {
    if (source != objServerSocket.get()) return;
    AcceptConnection(handle, code, source->LastErrorText());
  });
}

void CServerSocket::Impl::AcceptConnection(int32_t handle, int16_t code,
                                           const std::string& errorText) {
  std::shared_ptr<CClient> client = detail::ServerAccess::NewConnection(self.shared_from_this());
  client->AcceptSocket(handle);
  auto& connection = detail::ServerAccess::Of(*client);
  // Admitted before any TLS handshake: a refused peer costs nothing more, and a connection
  // still shaking hands counts toward the limits.
  const std::string peer =
      connection.objClientSocket ? connection.objClientSocket->RemoteAddress() : std::string();
  if (!shared->MayAdmit(peer)) {
    // Closed at once, so the backlog moves and the peer is told; never registered or raised.
    connection.Refuse();
    return;
  }
  connection.Admit();
  if (shared->tls) {
    // Registered and raised once its handshake is done (HandshakeEnded), or never.
    const CClient* shaking = client.get();
    handshaking.emplace(shaking, std::move(client));
    return;
  }
  Admit(client, code, errorText);
}

void CServerSocket::Impl::Admit(const std::shared_ptr<CClient>& client, int16_t code,
                                const std::string& errorText) {
  Register(client);
  const std::string clientId = client->GetClientID();
  // The listener's text, and the handler may close the listener.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const std::string text = errorText;
  RaiseEvent(self.SocketAccept, clientId, code, text);
  // The listener may be gone now: the handler may have closed or restarted this endpoint.
  SweepAfterAccept(client);
}

void CServerSocket::Impl::HandshakeEnded(const CClient* connection, int16_t code,
                                         const std::string& errorText) {
  const auto found = handshaking.find(connection);
  if (found == handshaking.end()) return;
  const std::shared_ptr<CClient> client = std::move(found->second);
  handshaking.erase(found);
  if (code != 0) {
    shared->NoteTlsFailure(errorText);
    return;  // the connection goes with `client`; its socket is closed already
  }
  Traced("CServerSocket.objServerSocket_Accept", [&] { Admit(client, 0, std::string()); });
}

void CServerSocket::Impl::Register(const std::shared_ptr<CClient>& client) {
  if (!objClients) throw Error::Standard(errc::kObjectNotSet);
  const std::string& clientId = client->GetClientID();
  Clients& clients = objClients->GetPrivateCollection();
  const bool unchanged = clients.ChangeCount() == sweptChanges;
  // The same peer address and port again: an earlier connection that has closed but was not
  // swept yet gives way; one that is still connected keeps its ID and the new one is refused.
  if (clients.Contains(clientId) && !IsConnected(std::as_const(clients).Item(clientId)))
    clients.Remove(clientId);
  objClients->Add(client, clientId);
  if (unchanged) sweptChanges = clients.ChangeCount();  // the endpoint's own change
  if (IsConnected(client)) detail::ServerAccess::Of(*client).JoinRelay();
}

void CServerSocket::Impl::SweepAfterAccept(const std::shared_ptr<CClient>& accepted) {
  if (!objClients) return;  // the handler closed the endpoint
  // The handler may have left the new connection unconnected (or it came so).
  if (!IsConnected(accepted)) detail::ServerAccess::Of(*accepted).NoteClosed();
  Clients& clients = objClients->GetPrivateCollection();
  if (clients.ChangeCount() != sweptChanges) {
    SweepAll();
    return;
  }
  // Nothing but the endpoint changed the collection: only the connections noted as closed can
  // be stale. Each is removed by its key, if the key still holds a connection that is closed.
  // Those that go are released after the walk (their relay may still be told, and it may change
  // the registry).
  std::vector<detail::SharedText> closed;
  closed.swap(closedSinceSweep);
  std::vector<std::shared_ptr<CClient>> gone;
  for (const detail::SharedText& id : closed) {
    const std::string& key = detail::TextOf(id);
    if (!clients.Contains(key)) continue;
    const std::shared_ptr<CClient>& client = std::as_const(clients).Item(key);
    if (IsConnected(client)) continue;
    if (client) gone.push_back(client);
    clients.Remove(key);
  }
  sweptChanges = clients.ChangeCount();
  closed.clear();
  if (closedSinceSweep.empty()) closedSinceSweep.swap(closed);  // keeps the storage
}

int32_t CServerSocket::Impl::SweepAll() {
  if (!objClients) return 0;
  Clients& clients = objClients->GetPrivateCollection();
  closedSinceSweep.clear();
  // One pass in registration order: each connection is judged once, however many go. Those
  // that go are released after the pass (their relay may still be told, and it may change the
  // registry).
  std::vector<std::shared_ptr<CClient>> gone;
  const int32_t removed = clients.RemoveIf([&](const std::shared_ptr<CClient>& client) {
    if (IsConnected(client)) return false;
    if (client) gone.push_back(client);
    return true;
  });
  sweptChanges = clients.ChangeCount();
  return removed;
}

void CServerSocket::Impl::objServerSocket_Done(transport::SocketX* source, int32_t operation,
                                               int16_t code) {
  Traced("CServerSocket.objServerSocket_Done", [&] {
    if (source != objServerSocket.get()) return;
    if (operation == transport::done::kStoppedListening) {
      RaiseEvent(self.SocketClose, code, std::string(source->LastErrorText()));
    } else if (operation == transport::done::kListening) {
      RaiseEvent(self.SocketConnect, code, std::string(source->LastErrorText()));
    }
  });
}

int32_t CServerSocket::ClearStaleClientSockets() {
  return Traced("CServerSocket.ClearStaleClientSockets", [&] { return impl_->SweepAll(); });
}

// ---- Accessors and settings -----------------------------------------------------------------

std::string CServerSocket::GetServerAddress() const {
  return Traced("CServerSocket.GetServerAddress", [&] {
    if (!impl_->objServerSocket) throw Error::Standard(errc::kObjectNotSet);
    return impl_->objServerSocket->LocalAddress();
  });
}

std::string CServerSocket::GetServerPort() const {
  return Traced("CServerSocket.GetServerPort", [&] {
    if (!impl_->objServerSocket) throw Error::Standard(errc::kObjectNotSet);
    return std::to_string(impl_->objServerSocket->LocalPort());
  });
}

CServerSocket::Clients& CServerSocket::GetAllClients() {
  if (!impl_->objClients) throw Error::Standard(errc::kObjectNotSet);
  return impl_->objClients->GetPrivateCollection();
}

void CServerSocket::Impl::ReleaseRegistry() noexcept {
  objClients.reset();
  closedSinceSweep.clear();
  handshaking.clear();  // their handshakes end with them
  // Every connection of the endpoint closes, also one a host still holds (in the registry or
  // taken out of it): it belongs to this endpoint no more and queues nothing.
  shared->DetachAll();
  if (!registry) return;
  Clients released;
  std::swap(released, registry->GetPrivateCollection());
  sweptChanges = registry->GetPrivateCollection().ChangeCount();
}

// ---- Sending and dispatch -------------------------------------------------------------------

void CServerSocket::SendMessage(int32_t lMessageID, const std::string& szMessageText,
                                const std::string& szTargetClientID) {
  Traced("CServerSocket.SendMessage",
         [&] { impl_->SendMessage(lMessageID, szMessageText, szTargetClientID, nullptr); });
}

void CServerSocket::SendMessage(int32_t lMessageID, std::string&& szMessageText,
                                const std::string& szTargetClientID) {
  Traced("CServerSocket.SendMessage",
         [&] { impl_->SendMessage(lMessageID, szMessageText, szTargetClientID, &szMessageText); });
}

void CServerSocket::Impl::SendMessage(int32_t lMessageID, const std::string& szMessageText,
                                      const std::string& szTargetClientID, std::string* owned) {
  if (!objClients) return;
  detail::CheckMessageID(lMessageID);  // refuses a reserved ID as the record does
  const bool broadcast = detail::TrimSpaces(szTargetClientID).empty();
  detail::CheckMessageText(szMessageText);
  const std::shared_ptr<ServerRelay> relay =
      lMessageID >= kFirstHostMessageID ? shared->relay.lock() : nullptr;
  if (relay && !broadcast && !objClients->Registered(szTargetClientID)) {
    // Not one of this hub's clients: perhaps another hub's. The frame must be one that can be
    // built (an ID beyond its five digits raises 6 as a local send does).
    (void)detail::FrameText(lMessageID, false, szMessageText);
    relay->RelayTo(szTargetClientID, lMessageID, szMessageText);
    return;
  }
  // A text is taken over only for a message of several packets, and not while the relay needs
  // it after the local send.
  const std::size_t packet = static_cast<std::size_t>(mglobal::GetMaxPacketSize());
  const bool takeOver = !relay && szMessageText.size() + detail::kMinimumFrame > packet;
  objClients->SendMessage(lMessageID, broadcast, szMessageText, szTargetClientID,
                          takeOver ? owned : nullptr);
  if (relay && broadcast) relay->RelayBroadcast(lMessageID, szMessageText, std::string());
}

int32_t CServerSocket::DeliverRelayedBroadcast(int32_t lMessageID, std::string_view szMessageText) {
  return Traced("CServerSocket.DeliverRelayedBroadcast", [&] {
    CheckRelayed(lMessageID, szMessageText);
    if (!impl_->objClients) return int32_t{0};
    const int32_t sent =
        impl_->objClients->SendMessage(lMessageID, true, szMessageText, std::string());
    if (const std::shared_ptr<detail::LoopLink> link = impl_->loopLink.lock())
      link->OuterBroadcast(lMessageID, szMessageText);
    return sent;
  });
}

bool CServerSocket::DeliverRelayedMessage(const std::string& szClientID, int32_t lMessageID,
                                          std::string_view szMessageText) {
  return Traced("CServerSocket.DeliverRelayedMessage", [&] {
    CheckRelayed(lMessageID, szMessageText);
    if (!impl_->objClients || detail::TrimSpaces(szClientID).empty()) return false;
    if (!impl_->objClients->Registered(szClientID)) {
      (void)detail::FrameText(lMessageID, false, szMessageText);  // 6 as for a local send
      const std::shared_ptr<detail::LoopLink> link = impl_->loopLink.lock();
      return link && link->OuterMessage(szClientID, lMessageID, szMessageText);
    }
    return impl_->objClients->SendMessage(lMessageID, false, szMessageText, szClientID) > 0;
  });
}

void CServerSocket::SendMessageObject(int32_t lMessageID, const std::shared_ptr<CDataSet>& oDataSet,
                                      const std::string& szTargetClientID) {
  Traced("CServerSocket.SendMessageObject", [&] {
    const std::string text = oDataSet ? oDataSet->CreateDataSetStream() : std::string();
    SendMessage(lMessageID, text, szTargetClientID);
  });
}

void CServerSocket::ReplyRPC(const std::shared_ptr<CRPC>& oRPC) {
  if (!oRPC) throw Error::Standard(errc::kObjectNotSet).WithSuffix("CServerSocket.ReplyRPC");
  if (detail::TrimSpaces(oRPC->RPCSender()).empty()) {
    throw Error(errc::kReplyWithoutSender, "Tolvern.DLL",
                "ReplyRPC method call does not have RPC Sender defined - "
                "Tolvern.DLL->CServerSocket.ReplyRPC()");
  }
  Traced("CServerSocket.ReplyRPC",
         [&] { SendMessage(kRPCMessageID, oRPC->CreateRPCStream(), oRPC->RPCSender()); });
}

}  // namespace tolvern
