// The C interface's endpoints: the server, its connections and the client.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "capi/handles.h"

using namespace tolvern;
using namespace tolvern::capi;

namespace {

// ---- Events: a C callback and its user pointer as the endpoint's std::function ----

std::function<void(int16_t, const std::string&)> StatusEvent(tolvern_status_fn fn, void* user) {
  // A null callback becomes an empty std::function, so setting an event with null clears it; a
  // lambda around a null pointer would instead look like a set event and crash when called.
  if (!fn) return nullptr;
  // The lambda holds a plain copy of the user pointer and never frees it. What it points to must
  // stay valid until the event is replaced or the last handle of the endpoint has gone.
  return [fn, user](int16_t code, const std::string& error) {
    // The text goes out as pointer and length into the endpoint's own string, so the host must
    // copy what it wants to keep before the callback returns. The callback's result goes through
    // Check before control returns to the endpoint.
    Check(fn(user, code, error.data(), error.size()));
  };
}

// Serves both the accept and the client-close event of the server, which share one signature:
// client id, code, error text. Both texts are lent for the length of the call.
std::function<void(const std::string&, int16_t, const std::string&)> AcceptEvent(
    tolvern_accept_fn fn, void* user) {
  if (!fn) return nullptr;
  return [fn, user](const std::string& id, int16_t code, const std::string& error) {
    Check(fn(user, id.data(), id.size(), code, error.data(), error.size()));
  };
}

std::function<void(const std::shared_ptr<CMessage>&)> MessageEvent(tolvern_message_fn fn,
                                                                   void* user) {
  if (!fn) return nullptr;
  return [fn, user](const std::shared_ptr<CMessage>& message) {
    // The handle is a local of this lambda, not a heap object like the ones the create functions
    // give out. The host must neither free it nor keep its address: once the callback returns, the
    // pointer dangles.
    tolvern_message lent{{message, {}}};
    Check(fn(user, &lent));
  };
}

std::function<void(const std::shared_ptr<CRPC>&)> RpcEvent(tolvern_rpc_fn fn, void* user) {
  if (!fn) return nullptr;
  return [fn, user](const std::shared_ptr<CRPC>& call) {
    // Lent on the stack like a message handle. The host can pass it to tolvern_server_reply_rpc
    // from inside the callback, but not after the callback has returned.
    tolvern_rpc lent{{call, {}}};
    Check(fn(user, &lent));
  };
}

std::function<void()> NotifyEvent(tolvern_notify_fn fn, void* user) {
  if (!fn) return nullptr;
  // This event carries no data, so the callback gets the user pointer alone.
  return [fn, user] { Check(fn(user)); };
}

// Must name each event that a tolvern_server_on_ function can set. One left out would keep its C
// callback and user pointer in an endpoint that outlives the handles, and could call into the host
// after its last free. It is noexcept because the destructor of Endpoint calls it; assigning
// nullptr to a std::function does not throw.
void UnsetEvents(CServerSocket& server) noexcept {
  server.SocketConnect = nullptr;
  server.SocketClose = nullptr;
  server.SocketAccept = nullptr;
  server.SocketClientClose = nullptr;
  server.SocketMSGReceive = nullptr;
  server.SocketRPCReceive = nullptr;
  server.SocketMSGQueued = nullptr;
}

// The client's counterpart, chosen by overload on the type behind Endpoint. A new
// tolvern_client_on_ function needs its event added here as well.
void UnsetEvents(CClientSocket& client) noexcept {
  client.SocketClose = nullptr;
  client.SocketConnect = nullptr;
  client.SocketMSGReceive = nullptr;
  client.SocketSend = nullptr;
}

/// What the C handles of one endpoint share: when the last of them goes, the endpoint's events
/// are unset (no callback of the host's runs after that) and the host's reference goes.
template <class E>
struct Endpoint {
  // The reference held for the host. Other owners may keep the endpoint alive beyond it, which is
  // why the events are unset explicitly and not left to the endpoint's own destruction.
  std::shared_ptr<E> endpoint;
  explicit Endpoint(std::shared_ptr<E> e) : endpoint(std::move(e)) {}
  // Not copyable, because destroying a copy would unset the events while handles on the original
  // are still in use.
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // The body runs before the member is destroyed, so the pointer is still valid here and the
  // events are gone before the reference is released.
  ~Endpoint() { UnsetEvents(*endpoint); }
};

/// A handle on a new endpoint, owning it through the handles' shared Endpoint.
template <class H, class E>
int32_t CreateEndpoint(H** handle) {
  return Guard([&] {
    // Deals with the output pointer before anything is created, so a failure here leaves no
    // endpoint behind. The handle itself is stored last, once everything it needs exists.
    H*& result = Out(handle);
    auto shared = std::make_shared<Endpoint<E>>(E::Create());
    // Taken before the next statement moves from shared, after which shared can no longer be
    // relied on to reach the endpoint.
    E* endpoint = shared->endpoint.get();
    // Uses shared_ptr's aliasing constructor: the pointer addresses the endpoint but counts
    // references on the Endpoint wrapper. Code using the handle sees a plain shared_ptr to E,
    // while the last copy to go runs ~Endpoint. With two handles the count is 2; freeing one
    // leaves 1 and the events stay set, freeing the other brings it to 0 and unsets them.
    result = new H{{std::shared_ptr<E>(std::move(shared), endpoint), {}}};
  });
}

/// Sets one event of the endpoint behind `handle`.
template <class H, class Member, class Event>
int32_t SetEvent(H* handle, Member member, Event event) {
  // Replaces whatever was set before, so an event has at most one callback. An empty function,
  // made from a null callback, turns the event off. The event is a by-value parameter, so moving
  // out of it inside the lambda affects no caller.
  return Guard([&] { Object(handle).*member = std::move(event); });
}

}  // namespace

extern "C" {

// ---- The server endpoint ----

int32_t tolvern_server_create(tolvern_server** server) {
  return CreateEndpoint<tolvern_server, CServerSocket>(server);
}
void tolvern_server_free(tolvern_server* server) {
  // Deletes this handle only; the endpoint keeps its events as long as a handle from
  // tolvern_server_share remains. Null is allowed, since deleting a null pointer does nothing.
  delete server;
}
int32_t tolvern_server_share(tolvern_server* server, tolvern_server** copy) {
  return ShareHandle(server, copy);
}

int32_t tolvern_server_on_connect(tolvern_server* server, tolvern_status_fn fn, void* user) {
  return SetEvent(server, &CServerSocket::SocketConnect, StatusEvent(fn, user));
}
int32_t tolvern_server_on_close(tolvern_server* server, tolvern_status_fn fn, void* user) {
  return SetEvent(server, &CServerSocket::SocketClose, StatusEvent(fn, user));
}
int32_t tolvern_server_on_accept(tolvern_server* server, tolvern_accept_fn fn, void* user) {
  return SetEvent(server, &CServerSocket::SocketAccept, AcceptEvent(fn, user));
}
int32_t tolvern_server_on_client_close(tolvern_server* server, tolvern_accept_fn fn, void* user) {
  return SetEvent(server, &CServerSocket::SocketClientClose, AcceptEvent(fn, user));
}
int32_t tolvern_server_on_message(tolvern_server* server, tolvern_message_fn fn, void* user) {
  return SetEvent(server, &CServerSocket::SocketMSGReceive, MessageEvent(fn, user));
}
int32_t tolvern_server_on_rpc(tolvern_server* server, tolvern_rpc_fn fn, void* user) {
  return SetEvent(server, &CServerSocket::SocketRPCReceive, RpcEvent(fn, user));
}
int32_t tolvern_server_on_queued(tolvern_server* server, tolvern_notify_fn fn, void* user) {
  return SetEvent(server, &CServerSocket::SocketMSGQueued, NotifyEvent(fn, user));
}

int32_t tolvern_server_listen(tolvern_server* server, const char* address, size_t address_size,
                              int32_t port) {
  // The address is given as pointer and length and copied into a std::string, so the endpoint does
  // not depend on the host's buffer after the call. The port is passed on as the full int32_t,
  // without narrowing here.
  return Guard([&] { Object(server).Listen(std::string(In(address, address_size)), port); });
}

int32_t tolvern_server_close(tolvern_server* server) {
  // Closes the socket but leaves the handle and its events in place. The host still has to call
  // tolvern_server_free.
  return Guard([&] { Object(server).CloseServerSocket(); });
}

int32_t tolvern_server_reply_rpc(tolvern_server* server, tolvern_rpc* call) {
  return Guard([&] {
    CServerSocket& endpoint = Object(server);
    // The returned reference is dropped on purpose: ReplyRPC takes the shared pointer stored in
    // the handle, not the CRPC itself. The handle goes through Object before the next line
    // dereferences it directly.
    Object(call);
    endpoint.ReplyRPC(call->object);
  });
}

int32_t tolvern_server_send_message(tolvern_server* server, int32_t message_id, const char* text,
                                    size_t text_size, const char* target, size_t target_size) {
  return Guard([&] {
    CServerSocket& endpoint = Object(server);
    // The one copy of the host's text, handed over to the endpoint.
    std::string message(In(text, text_size));
    // Moving hands the string's buffer on, so a large text is not copied a second time; message
    // must not be read after this.
    endpoint.SendMessage(message_id, std::move(message), std::string(In(target, target_size)));
  });
}

int32_t tolvern_server_send_dataset(tolvern_server* server, int32_t message_id,
                                    tolvern_dataset* dataset, const char* target,
                                    size_t target_size) {
  return Guard([&] {
    // A null dataset is a legal argument here and is passed on as a null pointer, which is why it
    // is tested directly and does not go through Object. The host keeps its dataset handle and
    // still has to free it.
    Object(server).SendMessageObject(message_id, dataset ? dataset->object : nullptr,
                                     std::string(In(target, target_size)));
  });
}

int32_t tolvern_server_raise_messages(tolvern_server* server) {
  return Guard([&] { Object(server).RaiseMessages(); });
}

int32_t tolvern_server_get_server_address(tolvern_server* server, const char** text, size_t* size) {
  return ReadText(server, text, size, [](CServerSocket& s) { return s.GetServerAddress(); });
}

int32_t tolvern_server_get_server_port(tolvern_server* server, const char** text, size_t* size) {
  return ReadText(server, text, size, [](CServerSocket& s) { return s.GetServerPort(); });
}

int32_t tolvern_server_get_tcp_addr_by_name(tolvern_server* server, const char* name,
                                            size_t name_size, const char** text, size_t* size) {
  // The lambda captures the name by reference, which works because ReadText needs it only while
  // this call runs.
  return ReadText(server, text, size, [&](CServerSocket& s) {
    return s.GetTCPAddrByName(std::string(In(name, name_size)));
  });
}

int32_t tolvern_server_clear_stale_client_sockets(tolvern_server* server, int32_t* removed) {
  return Guard([&] {
    const int32_t count = Object(server).ClearStaleClientSockets();
    // The count is optional: with a null pointer the stale sockets are still cleared and only the
    // number is dropped. It is written after the clearing, so a call that throws leaves the host's
    // variable as it was.
    if (removed) *removed = count;
  });
}

int32_t tolvern_server_client_count(tolvern_server* server, int32_t* count) {
  return Guard([&] {
    int32_t& result = Out(count);
    // Each call asks the server for its clients anew. A count is therefore no promise for a later
    // tolvern_server_client_at: if clients come or go in between, an index may mean another client
    // or none.
    result = Object(server).GetAllClients().Count();
  });
}

int32_t tolvern_server_client_at(tolvern_server* server, int32_t index,
                                 tolvern_connection** connection) {
  return Guard([&] {
    tolvern_connection*& result = Out(connection);
    // The host gets a handle of its own, to be released with tolvern_connection_free. The output
    // pointer is dealt with first, so no handle is made without a place to store it.
    result = Share<tolvern_connection>(Object(server).GetAllClients().Item(index));
  });
}

int32_t tolvern_server_client_by_id(tolvern_server* server, const char* client_id,
                                    size_t client_id_size, tolvern_connection** connection) {
  return Guard([&] {
    tolvern_connection*& result = Out(connection);
    // Being a std::string, the id selects the lookup by client id, where the int32_t in
    // tolvern_server_client_at selects the one by index.
    const std::string id(In(client_id, client_id_size));
    result = Share<tolvern_connection>(Object(server).GetAllClients().Item(id));
  });
}

int32_t tolvern_server_get_statistics(tolvern_server* server, tolvern_statistics** statistics) {
  return Guard([&] { Out(statistics) = new tolvern_statistics{Object(server).GetStatistics()}; });
}

int32_t tolvern_server_set_max_packet_size(tolvern_server* server, int32_t size) {
  // This setter and the limits below do no range check of their own: zero and negative values
  // reach the endpoint as given. Packet size and connection counts are 32-bit, the byte limits
  // 64-bit.
  return Guard([&] { Object(server).SetMaxPacketSize(size); });
}
int32_t tolvern_server_set_max_buffer_size(tolvern_server* server, int64_t bytes) {
  return Guard([&] { Object(server).SetMaxBufferSize(bytes); });
}
int32_t tolvern_server_set_max_queue_size(tolvern_server* server, int64_t bytes) {
  return Guard([&] { Object(server).SetMaxQueueSize(bytes); });
}
int32_t tolvern_server_set_max_total_buffer_size(tolvern_server* server, int64_t bytes) {
  return Guard([&] { Object(server).SetMaxTotalBufferSize(bytes); });
}
int32_t tolvern_server_set_max_pending_size(tolvern_server* server, int64_t bytes) {
  return Guard([&] { Object(server).SetMaxPendingSize(bytes); });
}
int32_t tolvern_server_set_max_total_pending_size(tolvern_server* server, int64_t bytes) {
  return Guard([&] { Object(server).SetMaxTotalPendingSize(bytes); });
}
int32_t tolvern_server_set_linger_time(tolvern_server* server, int64_t ms) {
  // The C interface passes times as bare integers, and the unit is fixed here: 1500 means 1.5
  // seconds. Units differ between setters, so check each one when adding a call.
  return Guard([&] { Object(server).SetLingerTime(std::chrono::milliseconds(ms)); });
}
int32_t tolvern_server_set_max_total_queue_size(tolvern_server* server, int64_t bytes) {
  return Guard([&] { Object(server).SetMaxTotalQueueSize(bytes); });
}
int32_t tolvern_server_set_max_connections(tolvern_server* server, int32_t count) {
  return Guard([&] { Object(server).SetMaxConnections(count); });
}
int32_t tolvern_server_set_max_connections_per_address(tolvern_server* server, int32_t count) {
  return Guard([&] { Object(server).SetMaxConnectionsPerAddress(count); });
}
int32_t tolvern_server_set_allowed_addresses(tolvern_server* server, const char* text,
                                             size_t text_size) {
  return Guard([&] { Object(server).SetAllowedAddresses(std::string(In(text, text_size))); });
}
int32_t tolvern_server_set_keep_alive(tolvern_server* server, int64_t seconds) {
  // Whole seconds, unlike the linger and handshake times: 30 means half a minute, not 30 ms.
  return Guard([&] { Object(server).SetKeepAlive(std::chrono::seconds(seconds)); });
}

int32_t tolvern_server_set_send_coalescing(tolvern_server* server, int64_t us) {
  // Microseconds, the finest unit among the server's setters: 100 here is a tenth of a
  // millisecond.
  return Guard([&] { Object(server).SetSendCoalescing(std::chrono::microseconds(us)); });
}
int32_t tolvern_server_set_tls(tolvern_server* server, const tolvern_tls_settings* settings) {
  return Guard([&] {
    CServerSocket& endpoint = Object(server);
    // The settings are converted only after the server handle has been resolved, so a failure over
    // the handle comes before any work on the settings.
    endpoint.SetTls(TlsFrom(settings));
  });
}
int32_t tolvern_server_set_handshake_timeout(tolvern_server* server, int64_t ms) {
  return Guard([&] { Object(server).SetHandshakeTimeout(std::chrono::milliseconds(ms)); });
}

// ---- A server's connection ----

void tolvern_connection_free(tolvern_connection* connection) {
  // Gives up the host's handle and does not call CloseSocket; to end the connection, call
  // tolvern_connection_close first.
  delete connection;
}

int32_t tolvern_connection_get_client_id(tolvern_connection* connection, const char** text,
                                         size_t* size) {
  // The explicit return type passes the reference through. Without it the lambda would deduce
  // std::string and copy the id on every read.
  return ReadText(connection, text, size,
                  [](CClient& c) -> const std::string& { return c.GetClientID(); });
}

int32_t tolvern_connection_send(tolvern_connection* connection, const char* text,
                                size_t text_size) {
  // Takes a text only, with no message id or target, and passes the host's buffer on without first
  // making a std::string as the endpoints' send functions do.
  return Guard([&] { Object(connection).SendMessage(In(text, text_size)); });
}

int32_t tolvern_connection_get_socket_state(tolvern_connection* connection, int32_t* state) {
  return Guard([&] { Out(state) = Object(connection).GetSocketState(); });
}

int32_t tolvern_connection_get_socket_state_string(tolvern_connection* connection,
                                                   const char** text, size_t* size) {
  return ReadText(connection, text, size, [](CClient& c) { return c.GetSocketStateString(); });
}

int32_t tolvern_connection_get_message_buffer_size(tolvern_connection* connection, int32_t* size) {
  return Guard([&] { Out(size) = Object(connection).GetMessageBufferSize(); });
}

int32_t tolvern_connection_close(tolvern_connection* connection) {
  return Guard([&] { Object(connection).CloseSocket(); });
}

int32_t tolvern_connection_get_peer_identity(tolvern_connection* connection,
                                             tolvern_identity** identity) {
  return Guard([&] {
    // Called for its effect alone, since GiveIdentity receives the pointer and fills it itself. It
    // comes first so that the output is dealt with before the connection is asked for anything.
    Out(identity);
    GiveIdentity(Object(connection).GetPeerIdentity(), identity);
  });
}

// ---- The client endpoint ----

int32_t tolvern_client_create(tolvern_client** client) {
  // Same ownership as for a server: the client's events live until the last handle sharing it is
  // freed.
  return CreateEndpoint<tolvern_client, CClientSocket>(client);
}
void tolvern_client_free(tolvern_client* client) {
  delete client;
}
int32_t tolvern_client_share(tolvern_client* client, tolvern_client** copy) {
  return ShareHandle(client, copy);
}

int32_t tolvern_client_on_connect(tolvern_client* client, tolvern_status_fn fn, void* user) {
  return SetEvent(client, &CClientSocket::SocketConnect, StatusEvent(fn, user));
}
int32_t tolvern_client_on_close(tolvern_client* client, tolvern_status_fn fn, void* user) {
  return SetEvent(client, &CClientSocket::SocketClose, StatusEvent(fn, user));
}
int32_t tolvern_client_on_send(tolvern_client* client, tolvern_status_fn fn, void* user) {
  return SetEvent(client, &CClientSocket::SocketSend, StatusEvent(fn, user));
}
int32_t tolvern_client_on_message(tolvern_client* client, tolvern_message_fn fn, void* user) {
  return SetEvent(client, &CClientSocket::SocketMSGReceive, MessageEvent(fn, user));
}

int32_t tolvern_client_connect(tolvern_client* client, const char* address, size_t address_size,
                               int32_t port) {
  return Guard([&] { Object(client).Connect(std::string(In(address, address_size)), port); });
}

int32_t tolvern_client_close(tolvern_client* client) {
  return Guard([&] { Object(client).CloseSocket(); });
}

int32_t tolvern_client_send_message(tolvern_client* client, int32_t message_id, const char* text,
                                    size_t text_size, int broadcast) {
  return Guard([&] {
    CClientSocket& endpoint = Object(client);
    std::string message(In(text, text_size));
    // Any non-zero value counts as true, so a host may pass 1 or -1 alike. The text has been
    // copied once above and is moved from here on.
    endpoint.SendMessage(message_id, std::move(message), broadcast != 0);
  });
}

int32_t tolvern_client_send_dataset(tolvern_client* client, int32_t message_id,
                                    tolvern_dataset* dataset, int broadcast) {
  return Guard([&] {
    // As on the server, a null dataset is passed on as a null pointer and the host's handle is not
    // consumed.
    Object(client).SendMessageObject(message_id, dataset ? dataset->object : nullptr,
                                     broadcast != 0);
  });
}

int32_t tolvern_client_rpc(tolvern_client* client, int32_t rpc_id, int32_t expire_seconds,
                           const tolvern_text* values, size_t value_count, const char** reply,
                           size_t* reply_size, tolvern_dataset** returned) {
  return Guard([&] {
    CClientSocket& endpoint = Object(client);
    // A null array is accepted only together with a count of 0; otherwise the loop below would
    // read through it.
    if (value_count != 0 && !values) throw Error::Standard(errc::kInvalidCall);
    ValueList list;
    list.reserve(value_count);
    // Each element has its own pointer and length, and order is kept: values[0] becomes the first
    // parameter.
    for (size_t i = 0; i < value_count; ++i) list.emplace_back(In(values[i]));
    // Filled by RPC through its parameter. It starts out null and stays a local, so it is released
    // on its own if the call throws.
    std::shared_ptr<CDataSet> dataSet;
    // One list: its elements are the parameters; none: a call without parameters.
    std::string answer = list.empty()
                             ? endpoint.RPC(rpc_id, expire_seconds, dataSet)
                             : endpoint.RPC(rpc_id, expire_seconds, dataSet, std::move(list));
    // Both results are optional. Passing null does not skip the call: the request is still made
    // and its answer awaited, and only the unwanted part is dropped. A dataset handle given out
    // here belongs to the host.
    if (returned) *returned = Share<tolvern_dataset>(std::move(dataSet));
    // Give receives the client handle itself, not the endpoint behind it. The size pointer is
    // looked at only when the reply is wanted.
    if (reply) Give(*client, std::move(answer), reply, reply_size);
  });
}

int32_t tolvern_client_get_server_id(tolvern_client* client, const char** text, size_t* size) {
  return ReadText(client, text, size, [](CClientSocket& c) { return c.GetServerID(); });
}

int32_t tolvern_client_get_client_id(tolvern_client* client, const char** text, size_t* size) {
  return ReadText(client, text, size, [](CClientSocket& c) { return c.GetClientID(); });
}

int32_t tolvern_client_get_message_buffer_size(tolvern_client* client, int32_t* size) {
  return Guard([&] { Out(size) = Object(client).GetMessageBufferSize(); });
}

int32_t tolvern_client_get_tcp_addr_by_name(tolvern_client* client, const char* name,
                                            size_t name_size, const char** text, size_t* size) {
  return ReadText(client, text, size, [&](CClientSocket& c) {
    return c.GetTCPAddrByName(std::string(In(name, name_size)));
  });
}

int32_t tolvern_client_get_inet_tcpip_address(tolvern_client* client, const char* external_url,
                                              size_t external_url_size, const char** text,
                                              size_t* size) {
  return ReadText(client, text, size, [&](CClientSocket& c) {
    return c.GetINETTCPIPAddress(std::string(In(external_url, external_url_size)));
  });
}

int32_t tolvern_client_get_statistics(tolvern_client* client, tolvern_statistics** statistics) {
  return Guard([&] { Out(statistics) = new tolvern_statistics{Object(client).GetStatistics()}; });
}

int32_t tolvern_client_set_max_packet_size(tolvern_client* client, int32_t size) {
  return Guard([&] { Object(client).SetMaxPacketSize(size); });
}
int32_t tolvern_client_set_max_buffer_size(tolvern_client* client, int64_t bytes) {
  return Guard([&] { Object(client).SetMaxBufferSize(bytes); });
}
int32_t tolvern_client_set_max_queue_size(tolvern_client* client, int64_t bytes) {
  return Guard([&] { Object(client).SetMaxQueueSize(bytes); });
}
int32_t tolvern_client_set_max_pending_size(tolvern_client* client, int64_t bytes) {
  return Guard([&] { Object(client).SetMaxPendingSize(bytes); });
}
int32_t tolvern_client_set_connect_timeout(tolvern_client* client, int64_t ms) {
  // Milliseconds, as for the linger and handshake times below.
  return Guard([&] { Object(client).SetConnectTimeout(std::chrono::milliseconds(ms)); });
}
int32_t tolvern_client_set_rpc_poll_time(tolvern_client* client, int64_t us) {
  // Microseconds here, although the neighbouring times are in milliseconds: 1000 is one
  // millisecond.
  return Guard([&] { Object(client).SetRPCPollTime(std::chrono::microseconds(us)); });
}
int32_t tolvern_client_set_linger_time(tolvern_client* client, int64_t ms) {
  return Guard([&] { Object(client).SetLingerTime(std::chrono::milliseconds(ms)); });
}
int32_t tolvern_client_set_reconnect(tolvern_client* client, int64_t min_ms, int64_t max_ms) {
  return Guard([&] {
    // Both bounds are in milliseconds, so 500 and 30000 mean half a second and 30 seconds. They
    // are not compared or swapped here; the order of the arguments alone tells minimum from
    // maximum.
    Object(client).SetReconnect(std::chrono::milliseconds(min_ms),
                                std::chrono::milliseconds(max_ms));
  });
}
int32_t tolvern_client_set_tls(tolvern_client* client, const tolvern_tls_settings* settings) {
  return Guard([&] {
    CClientSocket& endpoint = Object(client);
    endpoint.SetTls(TlsFrom(settings));
  });
}
int32_t tolvern_client_set_handshake_timeout(tolvern_client* client, int64_t ms) {
  return Guard([&] { Object(client).SetHandshakeTimeout(std::chrono::milliseconds(ms)); });
}
int32_t tolvern_client_get_server_identity(tolvern_client* client, tolvern_identity** identity) {
  return Guard([&] {
    // The same order as in tolvern_connection_get_peer_identity: the output pointer first, then
    // the endpoint, with GiveIdentity storing the result.
    Out(identity);
    GiveIdentity(Object(client).GetServerIdentity(), identity);
  });
}
int32_t tolvern_client_set_keep_alive(tolvern_client* client, int64_t seconds) {
  // In seconds, as on the server, so the same number means the same time at both ends.
  return Guard([&] { Object(client).SetKeepAlive(std::chrono::seconds(seconds)); });
}

}  // extern "C"
