/** @file
 * The library's C interface (C99), for C programs and for any language's foreign-function
 * interface: the event loop, the server and client endpoints, messages, call records and data
 * sets behind opaque handles.
 *
 * Calls. Every function returns 0 on success or the library's error number (the same numbers as
 * tolvern::Error: 5, 6, 9, 13, 91, 457, -2147171503, -2147171502, -2147171500, the Windows
 * Sockets numbers, ...). After a call that failed, tolvern_error_description() and
 * tolvern_error_source() give that failure's text (with its trail of operations, as the C++
 * interface has it) on the calling thread, until the next call that fails on that thread. A
 * handle given as NULL fails with 91, a NULL where a result is to be stored with 5 (so does a
 * NULL text with a size). Out of memory is 7; any other failure inside the library is 51
 * ("Internal error"). No C++ exception ever leaves this interface. Each function below names
 * the failures of its own; one that mirrors a C++ operation fails as that operation does, with
 * the same numbers and trail.
 *
 * Texts. A text going in is a pointer and a size in bytes: it may hold NUL bytes and need not be
 * NUL-terminated (NULL with size 0 is the empty text). A text coming out is stored through
 * `const char** text, size_t* size`: it is followed by a NUL that is not counted in the size, and
 * it stays valid until the handle it was read through is freed, its object changes, or another
 * text is read through the same handle. Copy it to keep it longer.
 *
 * Handles and ownership. A handle stored through an out-parameter (tolvern_server**, ...) is the
 * caller's: free it with its type's _free function (NULL is ignored). A handle is one reference to
 * its object: freeing it drops that reference only, and the object lives on while the library or
 * other handles hold it (a row stays in its data set, an endpoint stays alive while it raises an
 * event). The _share functions give a second handle on the same object. Handles a callback
 * receives are lent: valid until the callback returns; share one to keep the object.
 *
 * Threads. Everything runs on the thread that made the endpoint, driven by that thread's loop,
 * as in the C++ interface: an endpoint's functions, its connections' and its timers' (and the
 * last _free of its handles) on that thread; only tolvern_loop_post and tolvern_loop_stop may be
 * called from any thread. Records (messages, call records, data sets, rows, columns) and
 * statistics readings may be used on any thread, one thread at a time per object. A handle
 * stores the texts read through it, so one handle is used by one thread at a time; a handle
 * from _share may go to another. The error of the last failed call is per thread.
 *
 * Callbacks. Events are function pointers with a user pointer handed back unchanged; NULL unsets
 * an event. A callback returns 0, or a nonzero number to report that it failed: the library call
 * that ran it (tolvern_loop_run_one, tolvern_server_raise_messages, tolvern_client_rpc, ...) then
 * ends and returns that number, with the description "Host callback failed" and the source
 * "Host", as a C++ host's own exception leaves the call that ran its handler. Freeing an endpoint
 * unsets its events first: none of its callbacks runs after its _free.
 */
#ifndef TOLVERN_TOLVERN_C_H
#define TOLVERN_TOLVERN_C_H

#include <stddef.h>
#include <stdint.h>

#include "tolvern/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Types ---- */

typedef struct tolvern_loop tolvern_loop;             /**< a thread's event loop */
typedef struct tolvern_timer tolvern_timer;           /**< a repeating timer on a loop */
typedef struct tolvern_server tolvern_server;         /**< CServerSocket */
typedef struct tolvern_connection tolvern_connection; /**< CClient: one of a server's connections */
typedef struct tolvern_client tolvern_client;         /**< CClientSocket */
typedef struct tolvern_message tolvern_message;       /**< CMessage */
typedef struct tolvern_rpc tolvern_rpc;               /**< CRPC: a call request or its reply */
typedef struct tolvern_dataset tolvern_dataset;       /**< CDataSet */
typedef struct tolvern_row tolvern_row;               /**< CDataRow */
typedef struct tolvern_column tolvern_column;         /**< CDataColumn */
typedef struct tolvern_statistics tolvern_statistics; /**< what GetStatistics() read */
typedef struct tolvern_identity tolvern_identity;     /**< PeerIdentity: what a certificate names */

/** A text going in: `size` bytes at `data`. */
typedef struct tolvern_text {
  const char* data; /**< its first byte (NULL only with size 0) */
  size_t size;      /**< its length in bytes */
} tolvern_text;

/** TLS settings (tolvern::TlsSettings) for tolvern_server_set_tls and tolvern_client_set_tls.
 * The files are PEM. Texts are NUL-terminated C strings, NULL reading as ""; flags are true when
 * nonzero. Fill one with tolvern_tls_settings_init first, which writes the defaults, then set
 * what differs. The library keeps no copy of it (nor of the passphrase). */
typedef struct tolvern_tls_settings {
  int enabled;                      /**< 0: plain TCP again (the rest is ignored); default 1 */
  const char* certificate_file;     /**< the endpoint's certificate and its intermediates */
  const char* private_key_file;     /**< its private key */
  const char* private_key_password; /**< the key's passphrase ("" for a key without one) */
  const char* ca_file;              /**< a PEM file or a hashed folder of trusted authorities */
  int verify_peer;                  /**< verify the peer's certificate; default 1 */
  int require_client_certificate;   /**< server: refuse a client without one; default 0 */
  const char* server_name;          /**< client: the name the server's certificate must carry */
  int32_t minimum_version;          /**< 0x0303 TLS 1.2 (the default) or 0x0304 TLS 1.3 */
} tolvern_tls_settings;

/** SocketConnect, SocketClose, SocketSend: the code (0 or an error number) and its text. */
typedef int32_t (*tolvern_status_fn)(void* user, int32_t code, const char* error,
                                     size_t error_size);
/** SocketAccept, SocketClientClose: the connection's client ID, the code and its text. */
typedef int32_t (*tolvern_accept_fn)(void* user, const char* client_id, size_t client_id_size,
                                     int32_t code, const char* error, size_t error_size);
/** SocketMSGReceive: the received message, lent. */
typedef int32_t (*tolvern_message_fn)(void* user, tolvern_message* message);
/** SocketRPCReceive: the call request, lent; answer it with tolvern_server_reply_rpc. */
typedef int32_t (*tolvern_rpc_fn)(void* user, tolvern_rpc* call);
/** SocketMSGQueued, posted work, timers. */
typedef int32_t (*tolvern_notify_fn)(void* user);
/** Gives back the user pointer of posted work that is done with (run or not). */
typedef void (*tolvern_release_fn)(void* user);

/* ---- Errors of this thread's last failed call ---- */

/** The number of the last failure on this thread (0 before any). */
TOLVERN_API int32_t tolvern_error_number(void);
/** Its description, with the trail of operations it passed through; NUL-terminated. `size`
 * (may be NULL) gets its length. Valid until the next call that fails on this thread. */
TOLVERN_API const char* tolvern_error_description(size_t* size);
/** Its source: "Tolvern.DLL", "Tolvern", "SocketX", "CServerSocket", "CCLientSocket", "Host";
 * as tolvern_error_description otherwise. */
TOLVERN_API const char* tolvern_error_source(size_t* size);

/* ---- TLS settings and identities ---- */

/** Writes the defaults into `settings`: enabled, the peer verified, no client certificate
 * required, TLS 1.2 lowest, every text NULL. 5 for NULL. */
TOLVERN_API int32_t tolvern_tls_settings_init(tolvern_tls_settings* settings);
/** Frees an identity. Any thread; NULL is ignored. */
TOLVERN_API void tolvern_identity_free(tolvern_identity* identity);
/** The subject's common name ("" when none, or when the identity names nothing). */
TOLVERN_API int32_t tolvern_identity_common_name(tolvern_identity* identity, const char** text,
                                                 size_t* size);
/** How many DNS subject alternative names. */
TOLVERN_API int32_t tolvern_identity_dns_name_count(tolvern_identity* identity, int32_t* count);
/** The DNS name at a position (1 to count; 9 outside). */
TOLVERN_API int32_t tolvern_identity_dns_name(tolvern_identity* identity, int32_t index,
                                              const char** text, size_t* size);
/** How many URI subject alternative names. */
TOLVERN_API int32_t tolvern_identity_uri_count(tolvern_identity* identity, int32_t* count);
/** The URI at a position (1 to count; 9 outside). */
TOLVERN_API int32_t tolvern_identity_uri(tolvern_identity* identity, int32_t index,
                                         const char** text, size_t* size);

/* ---- The event loop ---- */

/** A handle on the calling thread's loop (made on first use). The handle may go to other threads
 * for tolvern_loop_post and tolvern_loop_stop, which do nothing and return 91 once the loop's
 * thread has ended; the other loop functions belong on the loop's own thread (5 elsewhere, or
 * once the loop is gone). */
TOLVERN_API int32_t tolvern_loop_current(tolvern_loop** loop);
/** Frees the handle (the loop stays with its thread). Any thread; NULL is ignored. */
TOLVERN_API void tolvern_loop_free(tolvern_loop* loop);
/** Handles what is ready without waiting; `handled` (may be NULL) gets how many events. A
 * callback's nonzero result, or a failure that leaves the loop call as EventLoop::Poll says,
 * ends it with that number. */
TOLVERN_API int32_t tolvern_loop_poll(tolvern_loop* loop, size_t* handled);
/** Waits up to `timeout_ms` for one event and handles it; failures as tolvern_loop_poll. */
TOLVERN_API int32_t tolvern_loop_run_one(tolvern_loop* loop, int64_t timeout_ms, size_t* handled);
/** Handles events for `duration_ms` (less if stopped); failures as tolvern_loop_poll. */
TOLVERN_API int32_t tolvern_loop_run_for(tolvern_loop* loop, int64_t duration_ms, size_t* handled);
/** Handles events until tolvern_loop_stop; failures as tolvern_loop_poll. */
TOLVERN_API int32_t tolvern_loop_run(tolvern_loop* loop);
/** Ends the run in progress, or the next one (see EventLoop::Stop). Any thread; 91 once the
 * loop is gone. */
TOLVERN_API int32_t tolvern_loop_stop(tolvern_loop* loop);
/** Runs `fn(user)` on the loop soon. Any thread. `release` (may be NULL) is called with `user`
 * once the work is done with: after it ran, or unrun when the loop went first (also when this
 * call fails). Fails with 5 for a NULL `fn`, 91 once the loop is gone; a nonzero result of
 * `fn` ends the loop call that ran it with that number. */
TOLVERN_API int32_t tolvern_loop_post(tolvern_loop* loop, tolvern_notify_fn fn, void* user,
                                      tolvern_release_fn release);
/** Calls `fn(user)` every `period_ms` (at least 1) until the timer is stopped or freed; the timer
 * fires inside a call's wait too. The loop's own thread only (5 elsewhere); 5 for a NULL `fn`.
 * A nonzero result of `fn` ends the loop call that fired it with that number; the timer goes
 * on. */
TOLVERN_API int32_t tolvern_loop_every(tolvern_loop* loop, int64_t period_ms, tolvern_notify_fn fn,
                                       void* user, tolvern_timer** timer);
/** Stops the timer: its function is not called again. Safe inside that function; the loop's own
 * thread. */
TOLVERN_API int32_t tolvern_timer_stop(tolvern_timer* timer);
/** Stops the timer and frees the handle; the loop's own thread. NULL is ignored. */
TOLVERN_API void tolvern_timer_free(tolvern_timer* timer);

/* ---- The server endpoint ---- */

/** A new, idle server endpoint (CServerSocket::Create) on the calling thread, which it belongs
 * to. */
TOLVERN_API int32_t tolvern_server_create(tolvern_server** server);
/** Unsets its events and drops the handle's reference (the endpoint closes when the last goes).
 * The endpoint's thread; NULL is ignored. */
TOLVERN_API void tolvern_server_free(tolvern_server* server);
/** A second handle on the same endpoint. */
TOLVERN_API int32_t tolvern_server_share(tolvern_server* server, tolvern_server** copy);

/** Sets SocketConnect: the listening socket listens (code 0) or failed to. NULL unsets it. */
TOLVERN_API int32_t tolvern_server_on_connect(tolvern_server* server, tolvern_status_fn fn,
                                              void* user);
/** Sets SocketClose: the listening socket stopped listening. NULL unsets it. */
TOLVERN_API int32_t tolvern_server_on_close(tolvern_server* server, tolvern_status_fn fn,
                                            void* user);
/** Sets SocketAccept: a connection was accepted and registered. NULL unsets it. */
TOLVERN_API int32_t tolvern_server_on_accept(tolvern_server* server, tolvern_accept_fn fn,
                                             void* user);
/** Sets SocketClientClose: one of the connections closed (the peer left: 0; a reset: 10054;
 * a bound: 10053). NULL unsets it. */
TOLVERN_API int32_t tolvern_server_on_client_close(tolvern_server* server, tolvern_accept_fn fn,
                                                   void* user);
/** Sets SocketMSGReceive: a received message, raised by tolvern_server_raise_messages. NULL
 * unsets it. */
TOLVERN_API int32_t tolvern_server_on_message(tolvern_server* server, tolvern_message_fn fn,
                                              void* user);
/** Sets SocketRPCReceive: a call request, raised by tolvern_server_raise_messages; answer it
 * with tolvern_server_reply_rpc. NULL unsets it. */
TOLVERN_API int32_t tolvern_server_on_rpc(tolvern_server* server, tolvern_rpc_fn fn, void* user);
/** Sets SocketMSGQueued: messages wait for tolvern_server_raise_messages. NULL unsets it. */
TOLVERN_API int32_t tolvern_server_on_queued(tolvern_server* server, tolvern_notify_fn fn,
                                             void* user);

/** Listen: a blank address is this computer's own, a port of 0 or less 1678. Fails as
 * CServerSocket::Listen: 5 (source "CServerSocket") when a blank address does not resolve, 6
 * for a port above 32767, the socket's number (10048 address in use, 10049, 10013, 11001, ...). */
TOLVERN_API int32_t tolvern_server_listen(tolvern_server* server, const char* address,
                                          size_t address_size, int32_t port);
/** CloseServerSocket: stops listening and closes the connections. */
TOLVERN_API int32_t tolvern_server_close(tolvern_server* server);
/** ReplyRPC: sends the call record back to the connection that asked. Fails with
 * -2147171500 for a record without sender, and as CServerSocket::ReplyRPC (5 for a field that
 * would not read back, ...). */
TOLVERN_API int32_t tolvern_server_reply_rpc(tolvern_server* server, tolvern_rpc* call);
/** SendMessage: to the connection `target`, or to every connection when it is empty. Does
 * nothing while not listening; otherwise fails with -2147171503 for a reserved ID, 6 for one
 * above 99999, 5 for a text holding "!>" (CServerSocket::SendMessage). */
TOLVERN_API int32_t tolvern_server_send_message(tolvern_server* server, int32_t message_id,
                                                const char* text, size_t text_size,
                                                const char* target, size_t target_size);
/** SendMessageObject: the data set's stream (NULL: empty text), to `target` or to all. Fails as
 * tolvern_server_send_message, and with 5 or 91 as CDataSet::CreateDataSetStream. */
TOLVERN_API int32_t tolvern_server_send_dataset(tolvern_server* server, int32_t message_id,
                                                tolvern_dataset* dataset, const char* target,
                                                size_t target_size);
/** RaiseMessages: raises what the thread's server endpoints received. A callback's nonzero
 * result ends it with that number; the messages not yet raised stay queued. */
TOLVERN_API int32_t tolvern_server_raise_messages(tolvern_server* server);
/** GetServerAddress: the address listened on; 91 while not listening. */
TOLVERN_API int32_t tolvern_server_get_server_address(tolvern_server* server, const char** text,
                                                      size_t* size);
/** GetServerPort: the port listened on, as text; 91 while not listening. */
TOLVERN_API int32_t tolvern_server_get_server_port(tolvern_server* server, const char** text,
                                                   size_t* size);
/** GetTCPAddrByName: the IPv4 address `name` looks up to, or the empty text (the look-up
 * itself never fails). */
TOLVERN_API int32_t tolvern_server_get_tcp_addr_by_name(tolvern_server* server, const char* name,
                                                        size_t name_size, const char** text,
                                                        size_t* size);
/** ClearStaleClientSockets; `removed` (may be NULL) gets how many went. */
TOLVERN_API int32_t tolvern_server_clear_stale_client_sockets(tolvern_server* server,
                                                              int32_t* removed);
/** GetAllClients: how many connections are registered; 91 while not listening. */
TOLVERN_API int32_t tolvern_server_client_count(tolvern_server* server, int32_t* count);
/** The connection at a position (1 to count; 9 outside); 91 while not listening. */
TOLVERN_API int32_t tolvern_server_client_at(tolvern_server* server, int32_t index,
                                             tolvern_connection** connection);
/** The connection under a client ID (without regard to case; 5 when none); 91 while not
 * listening. */
TOLVERN_API int32_t tolvern_server_client_by_id(tolvern_server* server, const char* client_id,
                                                size_t client_id_size,
                                                tolvern_connection** connection);
/** GetStatistics: a reading of the endpoint's figures now, the caller's to free. */
TOLVERN_API int32_t tolvern_server_get_statistics(tolvern_server* server,
                                                  tolvern_statistics** statistics);
/** SetMaxPacketSize: the thread's maximum packet size (0 or less: the default). */
TOLVERN_API int32_t tolvern_server_set_max_packet_size(tolvern_server* server, int32_t size);
/** SetMaxBufferSize: the bound on each connection's partial frame (0 or less: the default). */
TOLVERN_API int32_t tolvern_server_set_max_buffer_size(tolvern_server* server, int64_t bytes);
/** SetMaxQueueSize: the bound on each connection's unsent backlog (0 or less: the default). */
TOLVERN_API int32_t tolvern_server_set_max_queue_size(tolvern_server* server, int64_t bytes);
/** SetMaxTotalBufferSize: the bound on all partial frames together (0 or less: the default). */
TOLVERN_API int32_t tolvern_server_set_max_total_buffer_size(tolvern_server* server, int64_t bytes);
/** SetMaxPendingSize: the bound on each connection's messages waiting to be raised (0 or less:
 * the default). */
TOLVERN_API int32_t tolvern_server_set_max_pending_size(tolvern_server* server, int64_t bytes);
/** SetMaxTotalPendingSize: the bound on all connections' messages waiting to be raised
 * together (0 or less: the default). */
TOLVERN_API int32_t tolvern_server_set_max_total_pending_size(tolvern_server* server,
                                                              int64_t bytes);
/** SetLingerTime: negative the default; 0: what is queued is dropped at once. */
TOLVERN_API int32_t tolvern_server_set_linger_time(tolvern_server* server, int64_t ms);
/** SetMaxTotalQueueSize: the bound on all connections' unsent bytes together, by the memory
 * they hold (0 or less: the default). */
TOLVERN_API int32_t tolvern_server_set_max_total_queue_size(tolvern_server* server, int64_t bytes);
/** SetMaxConnections: the most connections held at once (0 or less: the default, 10,000). */
TOLVERN_API int32_t tolvern_server_set_max_connections(tolvern_server* server, int32_t count);
/** SetMaxConnectionsPerAddress: the most connections from one address (0 or less: no limit). */
TOLVERN_API int32_t tolvern_server_set_max_connections_per_address(tolvern_server* server,
                                                                   int32_t count);
/** SetAllowedAddresses: IPv4 addresses and CIDR ranges, comma or space separated; empty admits
 * all. A bad entry fails with 5 naming it and leaves the list in force. */
TOLVERN_API int32_t tolvern_server_set_allowed_addresses(tolvern_server* server, const char* text,
                                                         size_t text_size);
/** SetKeepAlive: the idle time in seconds before a silent peer is probed (negative: the
 * default, 60; 0: off); above 32767 fails with 6. */
TOLVERN_API int32_t tolvern_server_set_keep_alive(tolvern_server* server, int64_t seconds);
/** SetSendCoalescing: how long a connection's writes may wait for more, in microseconds (0, the
 * default: none); 5 below 0 or above 1 s. */
TOLVERN_API int32_t tolvern_server_set_send_coalescing(tolvern_server* server, int64_t us);
/** SetTls: TLS for the connections accepted from now on (set it before listening). Fails as
 * CServerSocket::SetTls: 5 naming the file that is missing or unusable, for a key that does not
 * match its certificate or a passphrase that is wrong, another lowest version, or a build
 * without TLS ("not available in this build"); the setting before stays. 5 for NULL. */
TOLVERN_API int32_t tolvern_server_set_tls(tolvern_server* server,
                                           const tolvern_tls_settings* settings);
/** SetHandshakeTimeout: how long a connection's TLS handshake may take (0 or less: the
 * default, 10 s). */
TOLVERN_API int32_t tolvern_server_set_handshake_timeout(tolvern_server* server, int64_t ms);

/* ---- A server's connection (CClient) ---- */

/** Drops the handle's reference (the connection closes when the last goes). The endpoint's
 * thread; NULL is ignored. */
TOLVERN_API void tolvern_connection_free(tolvern_connection* connection);
/** GetClientID: the connection's client ID. */
TOLVERN_API int32_t tolvern_connection_get_client_id(tolvern_connection* connection,
                                                     const char** text, size_t* size);
/** Sends the text unchanged (it is no frame unless the host makes it one) while connected;
 * otherwise does nothing. Fails as CClient::SendMessage (10053 when the backlog is already past
 * the bound, which closes the connection). */
TOLVERN_API int32_t tolvern_connection_send(tolvern_connection* connection, const char* text,
                                            size_t text_size);
/** 0 after CloseSocket, otherwise the socket's state (1 closed, 4 connected). */
TOLVERN_API int32_t tolvern_connection_get_socket_state(tolvern_connection* connection,
                                                        int32_t* state);
/** The socket's state as text ("Connected", ...); 91 after tolvern_connection_close. */
TOLVERN_API int32_t tolvern_connection_get_socket_state_string(tolvern_connection* connection,
                                                               const char** text, size_t* size);
/** GetMessageBufferSize: bytes of the partial frame waiting for its end. */
TOLVERN_API int32_t tolvern_connection_get_message_buffer_size(tolvern_connection* connection,
                                                               int32_t* size);
/** CloseSocket: closes the connection; it stays registered until the next sweep. */
TOLVERN_API int32_t tolvern_connection_close(tolvern_connection* connection);
/** GetPeerIdentity: what the client's verified certificate names, the caller's to free (an
 * identity that names nothing without TLS or without a verified certificate). */
TOLVERN_API int32_t tolvern_connection_get_peer_identity(tolvern_connection* connection,
                                                         tolvern_identity** identity);

/* ---- The client endpoint ---- */

/** A new, idle client endpoint (CClientSocket::Create) on the calling thread, which it belongs
 * to. */
TOLVERN_API int32_t tolvern_client_create(tolvern_client** client);
/** Unsets its events and drops the handle's reference (it disconnects when the last goes). The
 * endpoint's thread; NULL is ignored. */
TOLVERN_API void tolvern_client_free(tolvern_client* client);
/** A second handle on the same endpoint. */
TOLVERN_API int32_t tolvern_client_share(tolvern_client* client, tolvern_client** copy);

/** Sets SocketConnect: a connection attempt ended (0: connected). NULL unsets it. */
TOLVERN_API int32_t tolvern_client_on_connect(tolvern_client* client, tolvern_status_fn fn,
                                              void* user);
/** Sets SocketClose: the connection closed from the other side or the network. NULL unsets
 * it. */
TOLVERN_API int32_t tolvern_client_on_close(tolvern_client* client, tolvern_status_fn fn,
                                            void* user);
/** Sets SocketSend: everything written so far has been handed to the system. NULL unsets it. */
TOLVERN_API int32_t tolvern_client_on_send(tolvern_client* client, tolvern_status_fn fn,
                                           void* user);
/** Sets SocketMSGReceive: a message arrived (anything but a call reply). NULL unsets it. */
TOLVERN_API int32_t tolvern_client_on_message(tolvern_client* client, tolvern_message_fn fn,
                                              void* user);

/** Connect: the outcome arrives as the connect event. Fails as CClientSocket::Connect: 5
 * (source "CCLientSocket") for a name that does not resolve, 6 for a port above 32767, the
 * socket's number. */
TOLVERN_API int32_t tolvern_client_connect(tolvern_client* client, const char* address,
                                           size_t address_size, int32_t port);
/** CloseSocket: disconnects and empties the IDs. */
TOLVERN_API int32_t tolvern_client_close(tolvern_client* client);
/** SendMessage; `broadcast` nonzero asks the server to relay it to its other clients. Does
 * nothing unless connected; otherwise fails with -2147171503 for a reserved ID, 6 for one above
 * 99999, 5 for a text holding "!>", 10053 when the backlog is already past the bound
 * (CClientSocket::SendMessage). */
TOLVERN_API int32_t tolvern_client_send_message(tolvern_client* client, int32_t message_id,
                                                const char* text, size_t text_size, int broadcast);
/** SendMessageObject: the data set's stream (NULL: empty text). Fails as
 * tolvern_client_send_message, and with 5 or 91 as CDataSet::CreateDataSetStream. */
TOLVERN_API int32_t tolvern_client_send_dataset(tolvern_client* client, int32_t message_id,
                                                tolvern_dataset* dataset, int broadcast);
/** RPC: calls `rpc_id` with `value_count` parameter texts and waits at most `expire_seconds`
 * (0 or less: 30). The returned text goes to `reply`/`reply_size` and the returned data set to
 * `returned` (NULL when none came); either may be NULL when not wanted. Fails with -2147171502
 * when no reply came in time, 5 for a value that would not read back (or NULL `values` with a
 * count), and as CClientSocket::RPC otherwise; a callback's nonzero result during the wait ends
 * it with that number. */
TOLVERN_API int32_t tolvern_client_rpc(tolvern_client* client, int32_t rpc_id,
                                       int32_t expire_seconds, const tolvern_text* values,
                                       size_t value_count, const char** reply, size_t* reply_size,
                                       tolvern_dataset** returned);
/** GetServerID: the server's end, "address:port" (empty before a connect event). */
TOLVERN_API int32_t tolvern_client_get_server_id(tolvern_client* client, const char** text,
                                                 size_t* size);
/** GetClientID: this end, "address:port". */
TOLVERN_API int32_t tolvern_client_get_client_id(tolvern_client* client, const char** text,
                                                 size_t* size);
/** GetMessageBufferSize: bytes of the partial frame waiting for its end. */
TOLVERN_API int32_t tolvern_client_get_message_buffer_size(tolvern_client* client, int32_t* size);
/** GetTCPAddrByName: the IPv4 address `name` resolves to, or the empty text (the look-up
 * itself never fails). */
TOLVERN_API int32_t tolvern_client_get_tcp_addr_by_name(tolvern_client* client, const char* name,
                                                        size_t name_size, const char** text,
                                                        size_t* size);
/** GetINETTCPIPAddress: the local address through which this computer reaches `external_url`,
 * or the empty text (the look-up itself never fails). */
TOLVERN_API int32_t tolvern_client_get_inet_tcpip_address(tolvern_client* client,
                                                          const char* external_url,
                                                          size_t external_url_size,
                                                          const char** text, size_t* size);
/** GetStatistics: a reading of the endpoint's figures now, the caller's to free. */
TOLVERN_API int32_t tolvern_client_get_statistics(tolvern_client* client,
                                                  tolvern_statistics** statistics);
/** SetMaxPacketSize: the thread's maximum packet size (0 or less: the default). */
TOLVERN_API int32_t tolvern_client_set_max_packet_size(tolvern_client* client, int32_t size);
/** SetMaxBufferSize: the longest partial frame kept (0 or less: the default). */
TOLVERN_API int32_t tolvern_client_set_max_buffer_size(tolvern_client* client, int64_t bytes);
/** SetMaxQueueSize: the bound on the unsent backlog (0 or less: the default). */
TOLVERN_API int32_t tolvern_client_set_max_queue_size(tolvern_client* client, int64_t bytes);
/** SetMaxPendingSize: the bound on messages waiting to be raised (0 or less: the default). */
TOLVERN_API int32_t tolvern_client_set_max_pending_size(tolvern_client* client, int64_t bytes);
/** SetConnectTimeout: how long an attempt may go unanswered (0 or less: the default). */
TOLVERN_API int32_t tolvern_client_set_connect_timeout(tolvern_client* client, int64_t ms);
/** SetRPCPollTime: 0 to 200 microseconds (negative: the default; more fails with 5). */
TOLVERN_API int32_t tolvern_client_set_rpc_poll_time(tolvern_client* client, int64_t us);
/** SetLingerTime: negative the default; 0: what is queued is dropped at once. */
TOLVERN_API int32_t tolvern_client_set_linger_time(tolvern_client* client, int64_t ms);
/** SetReconnect: after a lost connection, connect again by itself, first after `min_ms`, the
 * wait doubling up to `max_ms` between failed tries; each try raises the connect event.
 * 0 and 0 turn it off (the default). 5 for a negative time, `min_ms` above `max_ms`, or a
 * `min_ms` of 0 with a `max_ms` above 0 (the setting before stays). */
TOLVERN_API int32_t tolvern_client_set_reconnect(tolvern_client* client, int64_t min_ms,
                                                 int64_t max_ms);
/** SetTls: TLS for the connections Connect starts from now on. Fails as
 * CClientSocket::SetTls (5, as tolvern_server_set_tls); 5 for NULL. */
TOLVERN_API int32_t tolvern_client_set_tls(tolvern_client* client,
                                           const tolvern_tls_settings* settings);
/** SetHandshakeTimeout: how long a TLS handshake may take (0 or less: the default, 10 s)
 * before the attempt ends with the connect event 12175. */
TOLVERN_API int32_t tolvern_client_set_handshake_timeout(tolvern_client* client, int64_t ms);
/** GetServerIdentity: what the server's verified certificate names, the caller's to free (an
 * identity that names nothing without TLS, before the connect event, or with verify_peer 0). */
TOLVERN_API int32_t tolvern_client_get_server_identity(tolvern_client* client,
                                                       tolvern_identity** identity);
/** SetKeepAlive: the idle time in seconds before a silent server is probed (negative: the
 * default, 60; 0: off); above 32767 fails with 6. */
TOLVERN_API int32_t tolvern_client_set_keep_alive(tolvern_client* client, int64_t seconds);

/* ---- Statistics ---- */

/** Frees a reading. Any thread; NULL is ignored. */
TOLVERN_API void tolvern_statistics_free(tolvern_statistics* statistics);
/** How many connections the reading holds. */
TOLVERN_API int32_t tolvern_statistics_connection_count(const tolvern_statistics* statistics,
                                                        int32_t* count);
/** The figure `name` ("messagesIn", "pendingBytes", ...: the member names of tolvern::Statistics
 * and tolvern::ConnectionStatistics) of the endpoint (`connection` 0) or of its connection at a
 * position (1 to count). Flags read as 0 or 1. An unknown name fails with 5, a position outside
 * with 9. */
TOLVERN_API int32_t tolvern_statistics_value(const tolvern_statistics* statistics,
                                             int32_t connection, const char* name, int64_t* value);
/** The ID of the connection at a position (1 to count; 9 outside). */
TOLVERN_API int32_t tolvern_statistics_connection_id(const tolvern_statistics* statistics,
                                                     int32_t connection, const char** text,
                                                     size_t* size);
/** The names there are, for listing them: the `index`th (from 0) of the endpoint's figures
 * (`connection_figures` 0) or of a connection's (nonzero); 9 past the last. Any thread. */
TOLVERN_API int32_t tolvern_statistics_name(int connection_figures, int32_t index,
                                            const char** name);

/* ---- Messages ---- */

/** An empty record: ID 0, not a broadcast, empty text. */
TOLVERN_API int32_t tolvern_message_create(tolvern_message** message);
/** Drops the handle's reference. NULL is ignored. */
TOLVERN_API void tolvern_message_free(tolvern_message* message);
/** A second handle on the same record. */
TOLVERN_API int32_t tolvern_message_share(tolvern_message* message, tolvern_message** copy);
/** The message ID. */
TOLVERN_API int32_t tolvern_message_get_id(tolvern_message* message, int32_t* id);
/** Accepts 1 and 1001 up; anything else fails with -2147171503 and keeps the ID. */
TOLVERN_API int32_t tolvern_message_set_id(tolvern_message* message, int32_t id);
/** The broadcast flag, 0 or 1. */
TOLVERN_API int32_t tolvern_message_get_broadcast(tolvern_message* message, int* broadcast);
/** Sets the broadcast flag (nonzero: a broadcast). */
TOLVERN_API int32_t tolvern_message_set_broadcast(tolvern_message* message, int broadcast);
/** The message text. */
TOLVERN_API int32_t tolvern_message_get_text(tolvern_message* message, const char** text,
                                             size_t* size);
/** Sets the message text. */
TOLVERN_API int32_t tolvern_message_set_text(tolvern_message* message, const char* text,
                                             size_t size);
/** The ID of the connection end it came from (FromClient). */
TOLVERN_API int32_t tolvern_message_get_from_client(tolvern_message* message, const char** text,
                                                    size_t* size);
/** Sets FromClient. */
TOLVERN_API int32_t tolvern_message_set_from_client(tolvern_message* message, const char* text,
                                                    size_t size);
/** The data set its text decoded to; NULL when none. */
TOLVERN_API int32_t tolvern_message_get_dataset(tolvern_message* message,
                                                tolvern_dataset** dataset);
/** The call record its text decoded to; NULL when none. */
TOLVERN_API int32_t tolvern_message_get_rpc(tolvern_message* message, tolvern_rpc** call);
/** The record's frame (CreateStream); 6 for an ID that does not fit five digits. */
TOLVERN_API int32_t tolvern_message_create_stream(tolvern_message* message, const char** text,
                                                  size_t* size);
/** ParseStream: `parsed` gets 1, or 0 for text that is no frame; 6 for an ID that does not
 * fit 32 bits. */
TOLVERN_API int32_t tolvern_message_parse_stream(tolvern_message* message, const char* text,
                                                 size_t size, int* parsed);

/* ---- Call records ---- */

/** An empty call record: call number 0, no GUID, no parameters, no results. */
TOLVERN_API int32_t tolvern_rpc_create(tolvern_rpc** call);
/** Drops the handle's reference. NULL is ignored. */
TOLVERN_API void tolvern_rpc_free(tolvern_rpc* call);
/** A second handle on the same record. */
TOLVERN_API int32_t tolvern_rpc_share(tolvern_rpc* call, tolvern_rpc** copy);
/** The call number. */
TOLVERN_API int32_t tolvern_rpc_get_id(tolvern_rpc* call, int32_t* rpc_id);
/** SetRPCID: a new request with a fresh GUID; parameters and results cleared. */
TOLVERN_API int32_t tolvern_rpc_set_id(tolvern_rpc* call, int32_t rpc_id);
/** The call identity. */
TOLVERN_API int32_t tolvern_rpc_get_guid(tolvern_rpc* call, const char** text, size_t* size);
/** RPCSender: the client ID of the connection a request arrived on. */
TOLVERN_API int32_t tolvern_rpc_get_sender(tolvern_rpc* call, const char** text, size_t* size);
/** Sets RPCSender. */
TOLVERN_API int32_t tolvern_rpc_set_sender(tolvern_rpc* call, const char* text, size_t size);
/** How many parameter texts (0 when none). */
TOLVERN_API int32_t tolvern_rpc_param_count(tolvern_rpc* call, int32_t* count);
/** The parameter text at a position (1 to count; 9 outside). */
TOLVERN_API int32_t tolvern_rpc_get_param(tolvern_rpc* call, int32_t index, const char** text,
                                          size_t* size);
/** SetParamValues: appends the texts to the parameters (5 for NULL `values` with a count). */
TOLVERN_API int32_t tolvern_rpc_set_param_values(tolvern_rpc* call, const tolvern_text* values,
                                                 size_t count);
/** The returned text. */
TOLVERN_API int32_t tolvern_rpc_get_return_string(tolvern_rpc* call, const char** text,
                                                  size_t* size);
/** Sets the returned text. */
TOLVERN_API int32_t tolvern_rpc_set_return_string(tolvern_rpc* call, const char* text, size_t size);
/** The returned data set (NULL when none). */
TOLVERN_API int32_t tolvern_rpc_get_return_dataset(tolvern_rpc* call, tolvern_dataset** dataset);
/** Stores the data set itself as the returned data set (NULL for none). */
TOLVERN_API int32_t tolvern_rpc_set_return_dataset(tolvern_rpc* call, tolvern_dataset* dataset);
/** The RPC stream (CreateRPCStream): 5 for a field or parameter that would not read back, and
 * CDataSet::CreateDataSetStream's failures. */
TOLVERN_API int32_t tolvern_rpc_create_stream(tolvern_rpc* call, const char** text, size_t* size);
/** ParseRPCStream: `parsed` gets 1, or 0 (the record unchanged) for text that is none; 6 for a
 * call number that does not fit 32 bits. */
TOLVERN_API int32_t tolvern_rpc_parse_stream(tolvern_rpc* call, const char* text, size_t size,
                                             int* parsed);

/* ---- Data sets ---- */

/** An empty data set. */
TOLVERN_API int32_t tolvern_dataset_create(tolvern_dataset** dataset);
/** Drops the handle's reference. NULL is ignored. */
TOLVERN_API void tolvern_dataset_free(tolvern_dataset* dataset);
/** A second handle on the same data set. */
TOLVERN_API int32_t tolvern_dataset_share(tolvern_dataset* dataset, tolvern_dataset** copy);
/** Appends the row itself (not a copy). */
TOLVERN_API int32_t tolvern_dataset_add_row(tolvern_dataset* dataset, tolvern_row* row);
/** How many rows. */
TOLVERN_API int32_t tolvern_dataset_row_count(tolvern_dataset* dataset, int32_t* count);
/** The row at a position (1 to count; 9 outside). */
TOLVERN_API int32_t tolvern_dataset_get_row(tolvern_dataset* dataset, int32_t index,
                                            tolvern_row** row);
/** Removes the row at a position (1 to count; 9 outside). */
TOLVERN_API int32_t tolvern_dataset_remove_row(tolvern_dataset* dataset, int32_t index);
/** The first row whose column `name` holds exactly `value`; NULL when none. */
TOLVERN_API int32_t tolvern_dataset_get_row_by_column(tolvern_dataset* dataset, const char* name,
                                                      size_t name_size, const char* value,
                                                      size_t value_size, tolvern_row** row);
/** The data set stream: 5 for a name or value that would not read back, 91 for an absent row. */
TOLVERN_API int32_t tolvern_dataset_create_stream(tolvern_dataset* dataset, const char** text,
                                                  size_t* size);
/** Appends the rows of a data set stream; `parsed` gets 0 (nothing added) for text that is none. */
TOLVERN_API int32_t tolvern_dataset_parse_stream(tolvern_dataset* dataset, const char* text,
                                                 size_t size, int* parsed);

/** An empty row. */
TOLVERN_API int32_t tolvern_row_create(tolvern_row** row);
/** Drops the handle's reference. NULL is ignored. */
TOLVERN_API void tolvern_row_free(tolvern_row* row);
/** A second handle on the same row. */
TOLVERN_API int32_t tolvern_row_share(tolvern_row* row, tolvern_row** copy);
/** Appends a column; `column` (may be NULL) gets it, or NULL when the row already has the name. */
TOLVERN_API int32_t tolvern_row_add_column(tolvern_row* row, const char* name, size_t name_size,
                                           const char* value, size_t value_size,
                                           tolvern_column** column);
/** How many columns. */
TOLVERN_API int32_t tolvern_row_column_count(tolvern_row* row, int32_t* count);
/** The column at a position (1 to count; 9 outside). */
TOLVERN_API int32_t tolvern_row_get_column(tolvern_row* row, int32_t index,
                                           tolvern_column** column);
/** The column under a name, without regard to case (5 when missing). */
TOLVERN_API int32_t tolvern_row_get_column_by_name(tolvern_row* row, const char* name,
                                                   size_t name_size, tolvern_column** column);
/** Removes the column at a position (9 outside). */
TOLVERN_API int32_t tolvern_row_remove_column(tolvern_row* row, int32_t index);
/** Removes the column under a name (5 when missing). */
TOLVERN_API int32_t tolvern_row_remove_column_by_name(tolvern_row* row, const char* name,
                                                      size_t name_size);
/** GetColumnValue by name: the value, or the empty text when the row has no such column. */
TOLVERN_API int32_t tolvern_row_get_column_value(tolvern_row* row, const char* name,
                                                 size_t name_size, const char** text, size_t* size);

/** An empty column: no name, no value. */
TOLVERN_API int32_t tolvern_column_create(tolvern_column** column);
/** Drops the handle's reference. NULL is ignored. */
TOLVERN_API void tolvern_column_free(tolvern_column* column);
/** A second handle on the same column. */
TOLVERN_API int32_t tolvern_column_share(tolvern_column* column, tolvern_column** copy);
/** The column's name. */
TOLVERN_API int32_t tolvern_column_get_name(tolvern_column* column, const char** text,
                                            size_t* size);
/** Sets the column's name. */
TOLVERN_API int32_t tolvern_column_set_name(tolvern_column* column, const char* text, size_t size);
/** The column's value. */
TOLVERN_API int32_t tolvern_column_get_value(tolvern_column* column, const char** text,
                                             size_t* size);
/** Sets the column's value. */
TOLVERN_API int32_t tolvern_column_set_value(tolvern_column* column, const char* text, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TOLVERN_TOLVERN_C_H */
