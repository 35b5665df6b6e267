// CServerSocket: listening, accepting, the sweep of closed connections, dispatching the inbound
// queue to the host, sending and answering calls.
#include "tolvern/server_socket.h"

#include <utility>

#include "common/endpoint.h"
#include "common/text.h"
#include "messages/frame_text.h"
#include "messages/inbound_queue.h"
#include "messages/packet_size.h"
#include "server/clients.h"
#include "tolvern/event_loop.h"
#include "transport/host_lookup.h"
#include "transport/loop_calls.h"
#include "transport/socketx.h"

namespace tolvern {

namespace {

constexpr int32_t kRPCMessageID = 1;

// The batches that RaiseMessages calls on this thread are dispatching, innermost first. An
// endpoint that listens anew, closes or goes away drops its messages from them too, so nothing
// it received is raised after that.
struct ActiveBatch {
  explicit ActiveBatch(mglobal::MessageBatch taken) : items(std::move(taken)), outer(innermost) {
    innermost = this;
  }
  ~ActiveBatch() {
    innermost = outer;
    mglobal::RecycleBatch(std::move(items));
  }
  ActiveBatch(const ActiveBatch&) = delete;
  ActiveBatch& operator=(const ActiveBatch&) = delete;

  /// Puts the messages not dispatched yet back at the front of the thread's queue.
  void RequeueRest() {
    mglobal::MessageBatch rest;
    for (std::size_t i = next; i < items.size(); ++i)
      if (items[i].message) rest.push_back(std::move(items[i]));
    items.clear();
    next = 0;
    mglobal::RequeueAtFront(std::move(rest));
  }

  mglobal::MessageBatch items;
  std::size_t next = 0;  // the first message not taken for dispatch
  ActiveBatch* outer;
  static thread_local ActiveBatch* innermost;
};
thread_local ActiveBatch* ActiveBatch::innermost = nullptr;

// Raises an event: a copy of the handler runs, since the handler may replace itself.
template <class Handler, class... Args>
void RaiseEvent(const Handler& handler, const Args&... args) {
  if (!handler) return;
  const Handler running = handler;
  running(args...);
}

std::string GetThisComputerName() {
  return Traced("MGlobal.GetThisComputerName", [] { return transport::GetThisComputerName(); });
}

bool IsConnected(const std::shared_ptr<CClient>& client) {
  return client && client->GetSocketState() == transport::state::kConnected;
}

}  // namespace

std::shared_ptr<CServerSocket> CServerSocket::Create() {
  return std::shared_ptr<CServerSocket>(new CServerSocket());
}

// Nothing is made until Listen; the thread's queue and the other endpoints' messages stay.
CServerSocket::CServerSocket() = default;

CServerSocket::~CServerSocket() {
  DropOwnMessages();
  ReleaseRegistry();
  if (objServerSocket_) {
    try {
      if (objServerSocket_->State() != transport::state::kClosed) objServerSocket_->Disconnect();
    } catch (const Error&) {  // the instance is released all the same
    }
    objServerSocket_.reset();
  }
}

void CServerSocket::DropOwnMessages() noexcept {
  mglobal::DropQueuedMessages(this);
  for (ActiveBatch* batch = ActiveBatch::innermost; batch; batch = batch->outer) {
    for (std::size_t i = batch->next; i < batch->items.size(); ++i)
      if (batch->items[i].owner == this) batch->items[i].message.reset();
  }
}

// ---- Lifecycle ------------------------------------------------------------------------------

std::string CServerSocket::GetTCPAddrByName(const std::string& szName) {
  const auto self = shared_from_this();  // the look-up runs the loop, which may run host code
  return transport::LookUpHostAddress(szName);
}

void CServerSocket::Listen(const std::string& szServerAddress, int32_t lServerPort) {
  const auto self = shared_from_this();  // the look-up below may run host code
  Traced("CServerSocket.Listen", [&] {
    const std::string address = szServerAddress;
    const uint64_t generation = ++generation_;
    DropOwnMessages();
    ReleaseRegistry();
    if (!registry_) registry_ = std::make_shared<CClients>();
    objClients_ = registry_;
    // The previous instance and registry are released, which closes them.
    objServerSocket_ = transport::NewSocket();
    transport::SocketX* const listener = objServerSocket_.get();
    const std::weak_ptr<CServerSocket> weak = weak_from_this();
    listener->Accept = [weak, listener](int32_t handle, int16_t code) {
      if (const auto server = weak.lock()) server->objServerSocket_Accept(listener, handle, code);
    };
    listener->Done = [weak, listener](int32_t operation, int16_t code) {
      if (const auto server = weak.lock()) server->objServerSocket_Done(listener, operation, code);
    };
    listener->Blocking(false);
    listener->EventMask(transport::events::kAll);
    listener->NoDelay(true);
    listener->KeepAlive(false);
    listener->ReceiveBufferSize(0);
    listener->SendBufferSize(0);
    listener->Linger(0);
    listener->MaxReadSize(0);
    listener->MaxQueueSize(0);

    std::string local = address;
    if (detail::TrimSpaces(address).empty()) {
      listener->LocalAddress("0.0.0.0");
      listener->LocalPort(0);
      const std::string found = GetTCPAddrByName(GetThisComputerName());
      if (generation != generation_) {
        // Host code run by the look-up closed this endpoint or started it anew: that stands.
        if (!objServerSocket_) throw Error::Standard(errc::kObjectNotSet);
        return;
      }
      if (found.empty()) {
        ReleaseRegistry();
        objServerSocket_.reset();
        throw Error(errc::kInvalidCall, "CServerSocket",
                    "TCP/IP Address Must Be In ###.###.###.### Format.");
      }
      local = found;
    }
    listener->LocalAddress(local);
    listener->LocalPort(detail::ChoosePort(lServerPort));
    listener->Create();
    listener->Bind();
    listener->Listen();
  });
}

void CServerSocket::CloseServerSocket() {
  Traced("CServerSocket.CloseServerSocket", [&] {
    ++generation_;
    DropOwnMessages();
    ReleaseRegistry();
    if (objServerSocket_) {
      if (objServerSocket_->State() != transport::state::kClosed) objServerSocket_->Disconnect();
      objServerSocket_.reset();
    }
  });
}

// ---- Events of the listening instance -------------------------------------------------------

void CServerSocket::objServerSocket_Accept(transport::SocketX* source, int32_t handle,
                                           int16_t code) {
  Traced("CServerSocket.objServerSocket_Accept", [&] {
    if (source != objServerSocket_.get()) return;
    std::shared_ptr<CClient> client(new CClient(shared_from_this(), maxBufferSize_, maxQueueSize_));
    client->AcceptSocket(handle);
    Register(client);
    const std::string clientId = client->GetClientID();
    const std::string errorText = source->LastErrorText();
    client.reset();  // the registry keeps it
    RaiseEvent(SocketAccept, clientId, code, errorText);
    // `source` may be gone now: the handler may have closed or restarted this endpoint.
    ClearStaleClientSockets();
  });
}

void CServerSocket::Register(const std::shared_ptr<CClient>& client) {
  if (!objClients_) throw Error::Standard(errc::kObjectNotSet);
  const std::string& clientId = client->GetClientID();
  Clients& clients = objClients_->GetPrivateCollection();
  // The same peer address and port again: an earlier connection that has closed but was not
  // swept yet gives way; one that is still connected keeps its ID and the new one is refused.
  if (clients.Contains(clientId) && !IsConnected(clients.Item(clientId))) clients.Remove(clientId);
  objClients_->Add(client, clientId);
}

void CServerSocket::objServerSocket_Done(transport::SocketX* source, int32_t operation,
                                         int16_t code) {
  Traced("CServerSocket.objServerSocket_Done", [&] {
    if (source != objServerSocket_.get()) return;
    if (operation == transport::done::kStoppedListening) {
      RaiseEvent(SocketClose, code, std::string(source->LastErrorText()));
    } else if (operation == transport::done::kListening) {
      RaiseEvent(SocketConnect, code, std::string(source->LastErrorText()));
    }
  });
}

int32_t CServerSocket::ClearStaleClientSockets() {
  return Traced("CServerSocket.ClearStaleClientSockets", [&] {
    if (!objClients_) return int32_t{0};
    // One pass in registration order: each connection is judged once, however many go.
    return objClients_->GetPrivateCollection().RemoveIf(
        [](const std::shared_ptr<CClient>& client) { return !IsConnected(client); });
  });
}

// ---- Accessors and settings -----------------------------------------------------------------

std::string CServerSocket::GetServerAddress() const {
  return Traced("CServerSocket.GetServerAddress", [&] {
    if (!objServerSocket_) throw Error::Standard(errc::kObjectNotSet);
    return objServerSocket_->LocalAddress();
  });
}

std::string CServerSocket::GetServerPort() const {
  return Traced("CServerSocket.GetServerPort", [&] {
    if (!objServerSocket_) throw Error::Standard(errc::kObjectNotSet);
    return std::to_string(objServerSocket_->LocalPort());
  });
}

CServerSocket::Clients& CServerSocket::GetAllClients() {
  if (!objClients_) throw Error::Standard(errc::kObjectNotSet);
  return objClients_->GetPrivateCollection();
}

// Empties the registry, releasing its connections (which closes them), and leaves the endpoint
// without one. The collection object stays, so a reference a host took from GetAllClients()
// never dangles.
void CServerSocket::ReleaseRegistry() noexcept {
  objClients_.reset();
  if (registry_) registry_->GetPrivateCollection() = Clients();
}

void CServerSocket::SetMaxPacketSize(int32_t lMaxPacketSize) {
  mglobal::StoreMaxPacketSize(lMaxPacketSize);
}

void CServerSocket::SetMaxBufferSize(int64_t bytes) {
  maxBufferSize_ = bytes;
  if (!objClients_) return;
  for (const std::shared_ptr<CClient>& client : *objClients_)
    if (client) client->SetMaxBufferSize(bytes);
}

void CServerSocket::SetMaxQueueSize(int64_t bytes) {
  Traced("CServerSocket.SetMaxQueueSize", [&] {
    maxQueueSize_ = bytes;
    if (!objClients_) return;
    for (const std::shared_ptr<CClient>& client : *objClients_)
      if (client) client->SetMaxQueueSize(bytes);
  });
}

// ---- Sending and dispatch -------------------------------------------------------------------

void CServerSocket::SendMessage(int32_t lMessageID, const std::string& szMessageText,
                                const std::string& szTargetClientID) {
  Traced("CServerSocket.SendMessage", [&] {
    if (!objClients_) return;
    CMessage message;  // refuses a reserved ID as the record does; the text is not copied
    message.MessageID(lMessageID);
    const bool broadcast = detail::TrimSpaces(szTargetClientID).empty();
    detail::CheckMessageText(szMessageText);
    objClients_->SendMessage(lMessageID, broadcast, szMessageText, szTargetClientID);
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

void CServerSocket::RaiseMessages() {
  // Hosts call this after every turn of their loop; with nothing queued there is nothing to do.
  if (mglobal::QueuedMessageCount() == 0) return;
  const auto self = shared_from_this();  // a handler may drop the host's last reference
  ActiveBatch batch(mglobal::TakeQueuedMessages());
  Traced("CServerSocket.RaiseMessages", [&] {
    try {
      while (batch.next < batch.items.size()) {
        const std::shared_ptr<CMessage> message = std::move(batch.items[batch.next++].message);
        if (message) Dispatch(message);  // absent: its endpoint dropped it meanwhile
      }
    } catch (...) {
      // The message that failed was handled; the ones behind it wait for the next call.
      batch.RequeueRest();
      throw;
    }
  });
}

void CServerSocket::MessagesQueued() {
  if (!SocketMSGQueued || queuedRaisePosted_) return;
  queuedRaisePosted_ = true;
  transport::CallAsNextEvent([weak = weak_from_this()] {
    const std::shared_ptr<CServerSocket> self = weak.lock();  // the handler may drop the host's
    if (!self) return;                                        // last reference
    self->queuedRaisePosted_ = false;
    RaiseEvent(self->SocketMSGQueued);
  });
}

void CServerSocket::Dispatch(const std::shared_ptr<CMessage>& message) {
  if (message->Broadcast()) {
    if (!objClients_) throw Error::Standard(errc::kObjectNotSet);
    const std::shared_ptr<CClients> clients = objClients_;
    clients->SendMessage(*message);
  }
  const std::shared_ptr<CRPC> rpc =
      message->MessageID() == kRPCMessageID ? message->RPC() : nullptr;
  if (rpc) {
    rpc->RPCSender(message->FromClient());
    RaiseEvent(SocketRPCReceive, rpc);
  } else {
    RaiseEvent(SocketMSGReceive, message);
  }
}

}  // namespace tolvern
