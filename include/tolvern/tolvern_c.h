/* The library's C interface (C99), for C programs and for any language's foreign-function
 * interface: the event loop, the server and client endpoints, messages, call records and data
 * sets behind opaque handles.
 *
 * Calls. Every function returns 0 on success or the library's error number (the same numbers as
 * tolvern::Error: 5, 6, 9, 13, 91, 457, -2147171503, -2147171502, -2147171500, the Windows
 * Sockets numbers, ...). After a call that failed, tolvern_error_description() and
 * tolvern_error_source() give that failure's text (with its trail of operations, as the C++
 * interface has it) on the calling thread, until the next call that fails on that thread. A
 * handle given as NULL fails with 91, a NULL where a result is to be stored with 5. Out of memory
 * is 7; any other failure inside the library is 51 ("Internal error"). No C++ exception ever
 * leaves this interface.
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
 * as in the C++ interface; only tolvern_loop_post and tolvern_loop_stop may be called from any
 * thread.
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

typedef struct tolvern_loop tolvern_loop;             /* a thread's event loop */
typedef struct tolvern_timer tolvern_timer;           /* a repeating timer on a loop */
typedef struct tolvern_server tolvern_server;         /* CServerSocket */
typedef struct tolvern_connection tolvern_connection; /* CClient: one of a server's connections */
typedef struct tolvern_client tolvern_client;         /* CClientSocket */
typedef struct tolvern_message tolvern_message;       /* CMessage */
typedef struct tolvern_rpc tolvern_rpc;               /* CRPC: a call request or its reply */
typedef struct tolvern_dataset tolvern_dataset;       /* CDataSet */
typedef struct tolvern_row tolvern_row;               /* CDataRow */
typedef struct tolvern_column tolvern_column;         /* CDataColumn */
typedef struct tolvern_statistics tolvern_statistics; /* what GetStatistics() read */

/* A text going in: `size` bytes at `data`. */
typedef struct tolvern_text {
  const char* data;
  size_t size;
} tolvern_text;

/* SocketConnect, SocketClose, SocketSend: the code (0 or an error number) and its text. */
typedef int32_t (*tolvern_status_fn)(void* user, int32_t code, const char* error,
                                     size_t error_size);
/* SocketAccept, SocketClientClose: the connection's client ID, the code and its text. */
typedef int32_t (*tolvern_accept_fn)(void* user, const char* client_id, size_t client_id_size,
                                     int32_t code, const char* error, size_t error_size);
/* SocketMSGReceive: the received message, lent. */
typedef int32_t (*tolvern_message_fn)(void* user, tolvern_message* message);
/* SocketRPCReceive: the call request, lent; answer it with tolvern_server_reply_rpc. */
typedef int32_t (*tolvern_rpc_fn)(void* user, tolvern_rpc* call);
/* SocketMSGQueued, posted work, timers. */
typedef int32_t (*tolvern_notify_fn)(void* user);
/* Gives back the user pointer of posted work that is done with (run or not). */
typedef void (*tolvern_release_fn)(void* user);

/* ---- Errors of this thread's last failed call ---- */

/* The number of the last failure on this thread (0 before any). */
TOLVERN_API int32_t tolvern_error_number(void);
/* Its description, with the trail of operations it passed through; NUL-terminated. */
TOLVERN_API const char* tolvern_error_description(size_t* size);
/* Its source: "Tolvern.DLL", "Tolvern", "SocketX", "CServerSocket", "CCLientSocket", "Host". */
TOLVERN_API const char* tolvern_error_source(size_t* size);

/* ---- The event loop ---- */

/* A handle on the calling thread's loop (made on first use). The handle may go to other threads
 * for tolvern_loop_post and tolvern_loop_stop, which do nothing and return 91 once the loop's
 * thread has ended; the other loop functions belong on the loop's own thread (5 elsewhere). */
TOLVERN_API int32_t tolvern_loop_current(tolvern_loop** loop);
TOLVERN_API void tolvern_loop_free(tolvern_loop* loop);
/* Handles what is ready without waiting; `handled` (may be NULL) gets how many events. */
TOLVERN_API int32_t tolvern_loop_poll(tolvern_loop* loop, size_t* handled);
/* Waits up to `timeout_ms` for one event and handles it. */
TOLVERN_API int32_t tolvern_loop_run_one(tolvern_loop* loop, int64_t timeout_ms, size_t* handled);
/* Handles events for `duration_ms` (less if stopped). */
TOLVERN_API int32_t tolvern_loop_run_for(tolvern_loop* loop, int64_t duration_ms, size_t* handled);
/* Handles events until tolvern_loop_stop. */
TOLVERN_API int32_t tolvern_loop_run(tolvern_loop* loop);
/* Ends the run in progress, or the next one (see EventLoop::Stop). Any thread. */
TOLVERN_API int32_t tolvern_loop_stop(tolvern_loop* loop);
/* Runs `fn(user)` on the loop soon. Any thread. `release` (may be NULL) is called with `user`
 * once the work is done with: after it ran, or unrun when the loop went first (also when this
 * call fails). */
TOLVERN_API int32_t tolvern_loop_post(tolvern_loop* loop, tolvern_notify_fn fn, void* user,
                                      tolvern_release_fn release);
/* Calls `fn(user)` every `period_ms` (at least 1) until the timer is stopped or freed; the timer
 * fires inside a call's wait too. The loop's own thread only. */
TOLVERN_API int32_t tolvern_loop_every(tolvern_loop* loop, int64_t period_ms, tolvern_notify_fn fn,
                                       void* user, tolvern_timer** timer);
/* Stops the timer: `fn` is not called again. Safe inside `fn`. */
TOLVERN_API int32_t tolvern_timer_stop(tolvern_timer* timer);
/* Stops the timer and frees the handle. */
TOLVERN_API void tolvern_timer_free(tolvern_timer* timer);

/* ---- The server endpoint ---- */

TOLVERN_API int32_t tolvern_server_create(tolvern_server** server);
/* Unsets its events and drops the handle's reference (the endpoint closes when the last goes). */
TOLVERN_API void tolvern_server_free(tolvern_server* server);
TOLVERN_API int32_t tolvern_server_share(tolvern_server* server, tolvern_server** copy);

TOLVERN_API int32_t tolvern_server_on_connect(tolvern_server* server, tolvern_status_fn fn,
                                              void* user);
TOLVERN_API int32_t tolvern_server_on_close(tolvern_server* server, tolvern_status_fn fn,
                                            void* user);
TOLVERN_API int32_t tolvern_server_on_accept(tolvern_server* server, tolvern_accept_fn fn,
                                             void* user);
TOLVERN_API int32_t tolvern_server_on_client_close(tolvern_server* server, tolvern_accept_fn fn,
                                                   void* user);
TOLVERN_API int32_t tolvern_server_on_message(tolvern_server* server, tolvern_message_fn fn,
                                              void* user);
TOLVERN_API int32_t tolvern_server_on_rpc(tolvern_server* server, tolvern_rpc_fn fn, void* user);
TOLVERN_API int32_t tolvern_server_on_queued(tolvern_server* server, tolvern_notify_fn fn,
                                             void* user);

/* Listen: a blank address is this computer's own, a port of 0 or less 1678. */
TOLVERN_API int32_t tolvern_server_listen(tolvern_server* server, const char* address,
                                          size_t address_size, int32_t port);
/* CloseServerSocket. */
TOLVERN_API int32_t tolvern_server_close(tolvern_server* server);
TOLVERN_API int32_t tolvern_server_reply_rpc(tolvern_server* server, tolvern_rpc* call);
/* SendMessage: to the connection `target`, or to every connection when it is empty. */
TOLVERN_API int32_t tolvern_server_send_message(tolvern_server* server, int32_t message_id,
                                                const char* text, size_t text_size,
                                                const char* target, size_t target_size);
/* SendMessageObject: the data set's stream (NULL: empty text), to `target` or to all. */
TOLVERN_API int32_t tolvern_server_send_dataset(tolvern_server* server, int32_t message_id,
                                                tolvern_dataset* dataset, const char* target,
                                                size_t target_size);
TOLVERN_API int32_t tolvern_server_raise_messages(tolvern_server* server);
TOLVERN_API int32_t tolvern_server_get_server_address(tolvern_server* server, const char** text,
                                                      size_t* size);
TOLVERN_API int32_t tolvern_server_get_server_port(tolvern_server* server, const char** text,
                                                   size_t* size);
TOLVERN_API int32_t tolvern_server_get_tcp_addr_by_name(tolvern_server* server, const char* name,
                                                        size_t name_size, const char** text,
                                                        size_t* size);
/* ClearStaleClientSockets; `removed` (may be NULL) gets how many went. */
TOLVERN_API int32_t tolvern_server_clear_stale_client_sockets(tolvern_server* server,
                                                              int32_t* removed);
/* GetAllClients: how many, and the connection at a position (1 to count) or under a client ID. */
TOLVERN_API int32_t tolvern_server_client_count(tolvern_server* server, int32_t* count);
TOLVERN_API int32_t tolvern_server_client_at(tolvern_server* server, int32_t index,
                                             tolvern_connection** connection);
TOLVERN_API int32_t tolvern_server_client_by_id(tolvern_server* server, const char* client_id,
                                                size_t client_id_size,
                                                tolvern_connection** connection);
TOLVERN_API int32_t tolvern_server_get_statistics(tolvern_server* server,
                                                  tolvern_statistics** statistics);
/* Settings: as the C++ setters of the same names (0 or less: the default). */
TOLVERN_API int32_t tolvern_server_set_max_packet_size(tolvern_server* server, int32_t size);
TOLVERN_API int32_t tolvern_server_set_max_buffer_size(tolvern_server* server, int64_t bytes);
TOLVERN_API int32_t tolvern_server_set_max_queue_size(tolvern_server* server, int64_t bytes);
TOLVERN_API int32_t tolvern_server_set_max_total_buffer_size(tolvern_server* server, int64_t bytes);
TOLVERN_API int32_t tolvern_server_set_max_pending_size(tolvern_server* server, int64_t bytes);
/* Negative: the default; 0: what is queued is dropped at once. */
TOLVERN_API int32_t tolvern_server_set_linger_time(tolvern_server* server, int64_t ms);
/* How long a connection's writes may wait for more (0, the default: none); 5 below 0 or
   above 1 s. */
TOLVERN_API int32_t tolvern_server_set_send_coalescing(tolvern_server* server, int64_t us);

/* ---- A server's connection (CClient) ---- */

TOLVERN_API void tolvern_connection_free(tolvern_connection* connection);
TOLVERN_API int32_t tolvern_connection_get_client_id(tolvern_connection* connection,
                                                     const char** text, size_t* size);
/* Sends the text unchanged (it is no frame unless the host makes it one). */
TOLVERN_API int32_t tolvern_connection_send(tolvern_connection* connection, const char* text,
                                            size_t text_size);
/* 0 after CloseSocket, otherwise the socket's state (1 closed, 4 connected). */
TOLVERN_API int32_t tolvern_connection_get_socket_state(tolvern_connection* connection,
                                                        int32_t* state);
TOLVERN_API int32_t tolvern_connection_get_socket_state_string(tolvern_connection* connection,
                                                               const char** text, size_t* size);
TOLVERN_API int32_t tolvern_connection_get_message_buffer_size(tolvern_connection* connection,
                                                               int32_t* size);
TOLVERN_API int32_t tolvern_connection_close(tolvern_connection* connection);

/* ---- The client endpoint ---- */

TOLVERN_API int32_t tolvern_client_create(tolvern_client** client);
/* Unsets its events and drops the handle's reference (it disconnects when the last goes). */
TOLVERN_API void tolvern_client_free(tolvern_client* client);
TOLVERN_API int32_t tolvern_client_share(tolvern_client* client, tolvern_client** copy);

TOLVERN_API int32_t tolvern_client_on_connect(tolvern_client* client, tolvern_status_fn fn,
                                              void* user);
TOLVERN_API int32_t tolvern_client_on_close(tolvern_client* client, tolvern_status_fn fn,
                                            void* user);
TOLVERN_API int32_t tolvern_client_on_send(tolvern_client* client, tolvern_status_fn fn,
                                           void* user);
TOLVERN_API int32_t tolvern_client_on_message(tolvern_client* client, tolvern_message_fn fn,
                                              void* user);

/* Connect: the outcome arrives as the connect event. */
TOLVERN_API int32_t tolvern_client_connect(tolvern_client* client, const char* address,
                                           size_t address_size, int32_t port);
TOLVERN_API int32_t tolvern_client_close(tolvern_client* client);
/* SendMessage; `broadcast` nonzero asks the server to relay it to its other clients. */
TOLVERN_API int32_t tolvern_client_send_message(tolvern_client* client, int32_t message_id,
                                                const char* text, size_t text_size, int broadcast);
/* SendMessageObject: the data set's stream (NULL: empty text). */
TOLVERN_API int32_t tolvern_client_send_dataset(tolvern_client* client, int32_t message_id,
                                                tolvern_dataset* dataset, int broadcast);
/* RPC: calls `rpc_id` with `value_count` parameter texts and waits at most `expire_seconds`
 * (0 or less: 30). The returned text goes to `reply`/`reply_size` and the returned data set to
 * `returned` (NULL when none came); either may be NULL when not wanted. */
TOLVERN_API int32_t tolvern_client_rpc(tolvern_client* client, int32_t rpc_id,
                                       int32_t expire_seconds, const tolvern_text* values,
                                       size_t value_count, const char** reply, size_t* reply_size,
                                       tolvern_dataset** returned);
TOLVERN_API int32_t tolvern_client_get_server_id(tolvern_client* client, const char** text,
                                                 size_t* size);
TOLVERN_API int32_t tolvern_client_get_client_id(tolvern_client* client, const char** text,
                                                 size_t* size);
TOLVERN_API int32_t tolvern_client_get_message_buffer_size(tolvern_client* client, int32_t* size);
TOLVERN_API int32_t tolvern_client_get_tcp_addr_by_name(tolvern_client* client, const char* name,
                                                        size_t name_size, const char** text,
                                                        size_t* size);
TOLVERN_API int32_t tolvern_client_get_inet_tcpip_address(tolvern_client* client,
                                                          const char* external_url,
                                                          size_t external_url_size,
                                                          const char** text, size_t* size);
TOLVERN_API int32_t tolvern_client_get_statistics(tolvern_client* client,
                                                  tolvern_statistics** statistics);
/* Settings: as the C++ setters of the same names (0 or less: the default). */
TOLVERN_API int32_t tolvern_client_set_max_packet_size(tolvern_client* client, int32_t size);
TOLVERN_API int32_t tolvern_client_set_max_buffer_size(tolvern_client* client, int64_t bytes);
TOLVERN_API int32_t tolvern_client_set_max_queue_size(tolvern_client* client, int64_t bytes);
TOLVERN_API int32_t tolvern_client_set_max_pending_size(tolvern_client* client, int64_t bytes);
TOLVERN_API int32_t tolvern_client_set_connect_timeout(tolvern_client* client, int64_t ms);
/* 0 to 200 microseconds (negative: the default; more raises 5). */
TOLVERN_API int32_t tolvern_client_set_rpc_poll_time(tolvern_client* client, int64_t us);
/* Negative: the default; 0: what is queued is dropped at once. */
TOLVERN_API int32_t tolvern_client_set_linger_time(tolvern_client* client, int64_t ms);

/* ---- Statistics ---- */

TOLVERN_API void tolvern_statistics_free(tolvern_statistics* statistics);
/* How many connections the reading holds. */
TOLVERN_API int32_t tolvern_statistics_connection_count(const tolvern_statistics* statistics,
                                                        int32_t* count);
/* The figure `name` ("messagesIn", "pendingBytes", ...: the member names of tolvern::Statistics
 * and tolvern::ConnectionStatistics) of the endpoint (`connection` 0) or of its connection at a
 * position (1 to count). Flags read as 0 or 1. An unknown name fails with 5, a position outside
 * with 9. */
TOLVERN_API int32_t tolvern_statistics_value(const tolvern_statistics* statistics,
                                             int32_t connection, const char* name, int64_t* value);
/* The ID of the connection at a position (1 to count). */
TOLVERN_API int32_t tolvern_statistics_connection_id(const tolvern_statistics* statistics,
                                                     int32_t connection, const char** text,
                                                     size_t* size);
/* The names there are, for listing them: the `index`th (from 0) of the endpoint's figures
 * (`connection_figures` 0) or of a connection's (nonzero); 9 past the last. */
TOLVERN_API int32_t tolvern_statistics_name(int connection_figures, int32_t index,
                                            const char** name);

/* ---- Messages ---- */

/* An empty record: ID 0, not a broadcast, empty text. */
TOLVERN_API int32_t tolvern_message_create(tolvern_message** message);
TOLVERN_API void tolvern_message_free(tolvern_message* message);
TOLVERN_API int32_t tolvern_message_share(tolvern_message* message, tolvern_message** copy);
TOLVERN_API int32_t tolvern_message_get_id(tolvern_message* message, int32_t* id);
/* Accepts 1 and 1001 up; anything else fails with -2147171503 and keeps the ID. */
TOLVERN_API int32_t tolvern_message_set_id(tolvern_message* message, int32_t id);
TOLVERN_API int32_t tolvern_message_get_broadcast(tolvern_message* message, int* broadcast);
TOLVERN_API int32_t tolvern_message_set_broadcast(tolvern_message* message, int broadcast);
TOLVERN_API int32_t tolvern_message_get_text(tolvern_message* message, const char** text,
                                             size_t* size);
TOLVERN_API int32_t tolvern_message_set_text(tolvern_message* message, const char* text,
                                             size_t size);
/* The ID of the connection end it came from (FromClient). */
TOLVERN_API int32_t tolvern_message_get_from_client(tolvern_message* message, const char** text,
                                                    size_t* size);
TOLVERN_API int32_t tolvern_message_set_from_client(tolvern_message* message, const char* text,
                                                    size_t size);
/* The data set / call record its text decoded to; NULL when none. */
TOLVERN_API int32_t tolvern_message_get_dataset(tolvern_message* message,
                                                tolvern_dataset** dataset);
TOLVERN_API int32_t tolvern_message_get_rpc(tolvern_message* message, tolvern_rpc** call);
/* The record's frame (CreateStream). */
TOLVERN_API int32_t tolvern_message_create_stream(tolvern_message* message, const char** text,
                                                  size_t* size);
/* ParseStream: `parsed` gets 1, or 0 for text that is no frame. */
TOLVERN_API int32_t tolvern_message_parse_stream(tolvern_message* message, const char* text,
                                                 size_t size, int* parsed);

/* ---- Call records ---- */

TOLVERN_API int32_t tolvern_rpc_create(tolvern_rpc** call);
TOLVERN_API void tolvern_rpc_free(tolvern_rpc* call);
TOLVERN_API int32_t tolvern_rpc_share(tolvern_rpc* call, tolvern_rpc** copy);
TOLVERN_API int32_t tolvern_rpc_get_id(tolvern_rpc* call, int32_t* rpc_id);
/* SetRPCID: a new request with a fresh GUID; parameters and results cleared. */
TOLVERN_API int32_t tolvern_rpc_set_id(tolvern_rpc* call, int32_t rpc_id);
TOLVERN_API int32_t tolvern_rpc_get_guid(tolvern_rpc* call, const char** text, size_t* size);
TOLVERN_API int32_t tolvern_rpc_get_sender(tolvern_rpc* call, const char** text, size_t* size);
TOLVERN_API int32_t tolvern_rpc_set_sender(tolvern_rpc* call, const char* text, size_t size);
/* The parameter texts: how many (0 when none), and the one at a position (1 to count). */
TOLVERN_API int32_t tolvern_rpc_param_count(tolvern_rpc* call, int32_t* count);
TOLVERN_API int32_t tolvern_rpc_get_param(tolvern_rpc* call, int32_t index, const char** text,
                                          size_t* size);
/* SetParamValues: appends the texts to the parameters. */
TOLVERN_API int32_t tolvern_rpc_set_param_values(tolvern_rpc* call, const tolvern_text* values,
                                                 size_t count);
TOLVERN_API int32_t tolvern_rpc_get_return_string(tolvern_rpc* call, const char** text,
                                                  size_t* size);
TOLVERN_API int32_t tolvern_rpc_set_return_string(tolvern_rpc* call, const char* text, size_t size);
/* The returned data set (NULL when none); the setter stores the set itself (NULL for none). */
TOLVERN_API int32_t tolvern_rpc_get_return_dataset(tolvern_rpc* call, tolvern_dataset** dataset);
TOLVERN_API int32_t tolvern_rpc_set_return_dataset(tolvern_rpc* call, tolvern_dataset* dataset);
TOLVERN_API int32_t tolvern_rpc_create_stream(tolvern_rpc* call, const char** text, size_t* size);
TOLVERN_API int32_t tolvern_rpc_parse_stream(tolvern_rpc* call, const char* text, size_t size,
                                             int* parsed);

/* ---- Data sets ---- */

TOLVERN_API int32_t tolvern_dataset_create(tolvern_dataset** dataset);
TOLVERN_API void tolvern_dataset_free(tolvern_dataset* dataset);
TOLVERN_API int32_t tolvern_dataset_share(tolvern_dataset* dataset, tolvern_dataset** copy);
/* Appends the row itself (not a copy). */
TOLVERN_API int32_t tolvern_dataset_add_row(tolvern_dataset* dataset, tolvern_row* row);
TOLVERN_API int32_t tolvern_dataset_row_count(tolvern_dataset* dataset, int32_t* count);
/* The row at a position (1 to count; 9 outside). */
TOLVERN_API int32_t tolvern_dataset_get_row(tolvern_dataset* dataset, int32_t index,
                                            tolvern_row** row);
TOLVERN_API int32_t tolvern_dataset_remove_row(tolvern_dataset* dataset, int32_t index);
/* The first row whose column `name` holds exactly `value`; NULL when none. */
TOLVERN_API int32_t tolvern_dataset_get_row_by_column(tolvern_dataset* dataset, const char* name,
                                                      size_t name_size, const char* value,
                                                      size_t value_size, tolvern_row** row);
TOLVERN_API int32_t tolvern_dataset_create_stream(tolvern_dataset* dataset, const char** text,
                                                  size_t* size);
/* Appends the rows of a data set stream; `parsed` gets 0 (nothing added) for text that is none. */
TOLVERN_API int32_t tolvern_dataset_parse_stream(tolvern_dataset* dataset, const char* text,
                                                 size_t size, int* parsed);

TOLVERN_API int32_t tolvern_row_create(tolvern_row** row);
TOLVERN_API void tolvern_row_free(tolvern_row* row);
TOLVERN_API int32_t tolvern_row_share(tolvern_row* row, tolvern_row** copy);
/* Appends a column; `column` (may be NULL) gets it, or NULL when the row already has the name. */
TOLVERN_API int32_t tolvern_row_add_column(tolvern_row* row, const char* name, size_t name_size,
                                           const char* value, size_t value_size,
                                           tolvern_column** column);
TOLVERN_API int32_t tolvern_row_column_count(tolvern_row* row, int32_t* count);
/* The column at a position (9 outside) or under a name (5 when missing). */
TOLVERN_API int32_t tolvern_row_get_column(tolvern_row* row, int32_t index,
                                           tolvern_column** column);
TOLVERN_API int32_t tolvern_row_get_column_by_name(tolvern_row* row, const char* name,
                                                   size_t name_size, tolvern_column** column);
TOLVERN_API int32_t tolvern_row_remove_column(tolvern_row* row, int32_t index);
TOLVERN_API int32_t tolvern_row_remove_column_by_name(tolvern_row* row, const char* name,
                                                      size_t name_size);
/* GetColumnValue by name: the value, or the empty text when the row has no such column. */
TOLVERN_API int32_t tolvern_row_get_column_value(tolvern_row* row, const char* name,
                                                 size_t name_size, const char** text, size_t* size);

TOLVERN_API int32_t tolvern_column_create(tolvern_column** column);
TOLVERN_API void tolvern_column_free(tolvern_column* column);
TOLVERN_API int32_t tolvern_column_share(tolvern_column* column, tolvern_column** copy);
TOLVERN_API int32_t tolvern_column_get_name(tolvern_column* column, const char** text,
                                            size_t* size);
TOLVERN_API int32_t tolvern_column_set_name(tolvern_column* column, const char* text, size_t size);
TOLVERN_API int32_t tolvern_column_get_value(tolvern_column* column, const char** text,
                                             size_t* size);
TOLVERN_API int32_t tolvern_column_set_value(tolvern_column* column, const char* text, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* TOLVERN_TOLVERN_C_H */
