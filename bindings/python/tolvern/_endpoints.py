"""The event loop, the server and client endpoints, a server's connections, statistics."""

import ctypes
import itertools
import os
import threading
import time
import types

from . import _native as n
from ._records import Call, DataSet, Message, parameter_texts


# ---- The loop ----

# Work posted to a loop, by key, until the library gives its user pointer back.
_posted = {}
_post_keys = itertools.count(1)


@n.NOTIFY_FN
def _run_posted(user):
    fn = _posted.get(user)
    return n.callback(fn)() if fn else 0


@n.RELEASE_FN
def _release_posted(user):
    _posted.pop(user, None)


class Timer:
    """A repeating timer on a loop (Loop.every); it stops when stopped or dropped."""

    def __init__(self, loop, period, fn):
        self._fn = n.NOTIFY_FN(n.callback(lambda user: fn()))  # kept: the library calls it
        self._handle = n.read_handle("tolvern_loop_every", loop._handle,
                                     max(1, int(period * 1000)), self._fn, None)

    def stop(self):
        n.call("tolvern_timer_stop", self._handle)

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle and n.lib:
            self._handle = None
            n.lib.tolvern_timer_free(handle)


class Loop:
    """A thread's event loop. Loop.current() is the calling thread's; post and stop may be
    called from any thread, the rest on the loop's own. Times are in seconds."""

    _mine = threading.local()

    def __init__(self):
        self._handle = n.read_handle("tolvern_loop_current")

    @classmethod
    def current(cls):
        loop = getattr(cls._mine, "loop", None)
        if loop is None:
            loop = cls._mine.loop = cls()
        return loop

    def _run(self, name, *args):
        handled = ctypes.c_size_t()
        n.call(name, self._handle, *args, ctypes.byref(handled))
        return handled.value

    def poll(self):
        """Handles what is ready without waiting; returns how many events."""
        return self._run("tolvern_loop_poll")

    def run_one(self, timeout=0.1):
        """Waits up to `timeout` for one event and handles it; returns 1 or 0."""
        return self._run("tolvern_loop_run_one", int(timeout * 1000))

    def run_for(self, duration):
        """Handles events for `duration` (less when stopped); returns how many."""
        return self._run("tolvern_loop_run_for", int(duration * 1000))

    def run(self):
        """Handles events until stop()."""
        n.call("tolvern_loop_run", self._handle)

    def stop(self):
        n.call("tolvern_loop_stop", self._handle)

    def post(self, fn):
        """Runs fn() on the loop soon."""
        key = next(_post_keys)
        _posted[key] = fn
        n.call("tolvern_loop_post", self._handle, _run_posted, key, _release_posted)

    def every(self, period, fn):
        """Calls fn() every `period` seconds (at least 1 ms) while the Timer is kept."""
        return Timer(self, period, fn)

    def run_until(self, condition, timeout=10.0):
        """Runs the loop until condition() holds or `timeout` passes; returns condition()."""
        deadline = time.monotonic() + timeout
        while not condition():
            left = deadline - time.monotonic()
            if left <= 0:
                return bool(condition())
            self.run_one(min(left, 0.05))
        return True

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle and n.lib:
            self._handle = None
            n.lib.tolvern_loop_free(handle)


def poll():
    return Loop.current().poll()


def run_one(timeout=0.1):
    return Loop.current().run_one(timeout)


def run_for(duration):
    return Loop.current().run_for(duration)


def run_until(condition, timeout=10.0):
    return Loop.current().run_until(condition, timeout)


def pump(server, period=0.001):
    """Raises the server's messages every `period` seconds, from this thread's loop, while the
    returned Timer is kept: the way a host that serves and calls on one thread keeps answering
    while its own client waits in rpc()."""
    return Loop.current().every(period, server.raise_messages)


# ---- Events ----

def _status(fn):
    return n.STATUS_FN(n.callback(
        lambda user, code, text, size: fn(code, n.decode(ctypes.string_at(text, size)))))


def _accept(fn):
    return n.ACCEPT_FN(n.callback(
        lambda user, cid, cid_size, code, text, size: fn(
            n.decode(ctypes.string_at(cid, cid_size)), code,
            n.decode(ctypes.string_at(text, size)))))


def _message(fn):
    return n.MESSAGE_FN(n.callback(lambda user, handle: fn(Message._lent(handle))))


def _notify(fn):
    return n.NOTIFY_FN(n.callback(lambda user: fn()))


def _event(c_name, make):
    """A property that sets the endpoint's event `c_name` to a Python callable (None: unset)."""
    def get(self):
        return self._handlers.get(c_name, (None,))[0]

    def set_(self, fn):
        # None: a NULL function pointer, which unsets the event.
        wrapped = make(fn) if fn is not None else getattr(n.lib, c_name).argtypes[1]()
        n.call(c_name, self._handle, wrapped, None)
        self._handlers[c_name] = (fn, wrapped)  # kept while set: the library calls it
    return property(get, set_)


def _settings(cls, kind, settings):
    """The endpoint's set_NAME methods: (name, ctype, scale), a time setting in seconds scaled to
    the C function's unit."""
    for name, ctype, scale in settings:
        c_name = "tolvern_%s_set_%s" % (kind, name)
        getattr(n.lib, c_name).argtypes = (n.Handle, ctype)
        getattr(n.lib, c_name).restype = n.c_int32

        def setter(self, value, c_name=c_name, scale=scale):
            n.call(c_name, self._handle, int(value * scale) if scale != 1 else int(value))
        setter.__name__ = "set_" + name
        setattr(cls, setter.__name__, setter)


# The lowest TLS versions set_tls takes.
TLS_1_2 = 0x0303
TLS_1_3 = 0x0304


def _c_text(name, value):
    """A text or path for a C string of the TLS settings (None: none); it may hold no NUL."""
    data = os.fsencode(value) if isinstance(value, os.PathLike) else n.encode(value)
    if b"\0" in data:
        raise ValueError("%s holds a NUL byte" % name)
    return data or None


def _identity(handle):
    """What an identity handle names, as an object (common_name, dns_names, uris); frees it."""
    try:
        def names(kind):
            count = n.read_value("tolvern_identity_%s_count" % kind, ctypes.c_int32, handle)
            return [n.read_text("tolvern_identity_" + kind, handle, i)
                    for i in range(1, count + 1)]
        return types.SimpleNamespace(
            common_name=n.read_text("tolvern_identity_common_name", handle),
            dns_names=names("dns_name"), uris=names("uri"))
    finally:
        n.lib.tolvern_identity_free(handle)


class _Endpoint:
    _kind = ""

    def __init__(self):
        self._handlers = {}
        self._handle = n.read_handle("tolvern_%s_create" % self._kind)

    def set_tls(self, certificate_file=None, private_key_file=None, private_key_password=None,
                ca_file=None, verify_peer=True, require_client_certificate=False,
                server_name=None, minimum_version=TLS_1_2, enabled=True):
        """TLS from now on (SetTls; a server before listen, a client for the next connect):
        PEM files read here, an Error 5 naming one that is missing or unusable. enabled=False:
        plain TCP again. The passphrase is neither kept nor shown."""
        settings = n.TlsSettings()
        n.call("tolvern_tls_settings_init", ctypes.byref(settings))
        settings.enabled = 1 if enabled else 0
        settings.certificate_file = _c_text("certificate_file", certificate_file)
        settings.private_key_file = _c_text("private_key_file", private_key_file)
        settings.private_key_password = _c_text("private_key_password", private_key_password)
        settings.ca_file = _c_text("ca_file", ca_file)
        settings.verify_peer = 1 if verify_peer else 0
        settings.require_client_certificate = 1 if require_client_certificate else 0
        settings.server_name = _c_text("server_name", server_name)
        settings.minimum_version = minimum_version
        n.call("tolvern_%s_set_tls" % self._kind, self._handle, ctypes.byref(settings))

    def statistics(self):
        """What the endpoint moved and holds (GetStatistics): the endpoint's figures as
        attributes, and `connections`, one object each with its `id` and figures."""
        handle = n.read_handle("tolvern_%s_get_statistics" % self._kind, self._handle)
        try:
            result = types.SimpleNamespace(**_figures(handle, 0, 0))
            count = n.read_value("tolvern_statistics_connection_count", ctypes.c_int32, handle)
            result.connections = [
                types.SimpleNamespace(id=n.read_text("tolvern_statistics_connection_id", handle, i),
                                      **_figures(handle, 1, i))
                for i in range(1, count + 1)]
            return result
        finally:
            n.lib.tolvern_statistics_free(handle)

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle and n.lib:
            self._handle = None
            getattr(n.lib, "tolvern_%s_free" % self._kind)(handle)


def _figure_names(connection_figures):
    names = []
    name = ctypes.c_char_p()
    while n.lib.tolvern_statistics_name(connection_figures, len(names), ctypes.byref(name)) == 0:
        names.append(name.value)
    return names


_FIGURES = (_figure_names(0), _figure_names(1))


def _figures(handle, connection_figures, connection):
    value = ctypes.c_int64()
    result = {}
    for name in _FIGURES[connection_figures]:
        n.call("tolvern_statistics_value", handle, connection, name, ctypes.byref(value))
        result[name.decode()] = value.value
    return result


class Connection:
    """One of a server's connections (CClient)."""

    def __init__(self, handle):
        self._handle = handle

    client_id = property(lambda self: n.read_text("tolvern_connection_get_client_id",
                                                  self._handle))
    socket_state = property(lambda self: n.read_value("tolvern_connection_get_socket_state",
                                                      ctypes.c_int32, self._handle))
    socket_state_string = property(lambda self: n.read_text(
        "tolvern_connection_get_socket_state_string", self._handle))
    message_buffer_size = property(lambda self: n.read_value(
        "tolvern_connection_get_message_buffer_size", ctypes.c_int32, self._handle))

    def send(self, text):
        """Sends the text unchanged (no frame is made around it)."""
        data = n.encode(text)
        n.call("tolvern_connection_send", self._handle, data, len(data))

    def close(self):
        n.call("tolvern_connection_close", self._handle)

    @property
    def peer_identity(self):
        """What the client's verified certificate names: common_name, dns_names, uris (all
        empty without TLS or a verified certificate)."""
        return _identity(n.read_handle("tolvern_connection_get_peer_identity", self._handle))

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle and n.lib:
            self._handle = None
            n.lib.tolvern_connection_free(handle)


def _rpc_event(fn, server):
    """on_rpc: the handler gets the Call; when it returns a text, or a (text, DataSet) pair, that
    is the reply, sent at once; when it returns None it answers (or not) by itself."""
    def run(user, handle):
        call = Call._lent(handle)
        result = fn(call)
        if result is None:
            return
        text, dataset = result if isinstance(result, tuple) else (result, None)
        call.return_string = text
        if dataset is not None:
            call.return_dataset = dataset
        server.reply_rpc(call)
    return n.RPC_FN(n.callback(run))


class Server(_Endpoint):
    """The server endpoint (CServerSocket). Messages wait until raise_messages() (or pump())."""

    _kind = "server"

    on_connect = _event("tolvern_server_on_connect", _status)      # fn(code, error)
    on_close = _event("tolvern_server_on_close", _status)          # fn(code, error)
    on_accept = _event("tolvern_server_on_accept", _accept)        # fn(client_id, code, error)
    on_client_close = _event("tolvern_server_on_client_close", _accept)
    on_message = _event("tolvern_server_on_message", _message)     # fn(Message)
    on_queued = _event("tolvern_server_on_queued", _notify)        # fn()

    @property
    def on_rpc(self):
        """fn(Call): see _rpc_event for what its result does."""
        return self._handlers.get("tolvern_server_on_rpc", (None,))[0]

    @on_rpc.setter
    def on_rpc(self, fn):
        import weakref
        me = weakref.proxy(self)  # the handler must not keep its server alive
        wrapped = _rpc_event(fn, me) if fn is not None else n.RPC_FN()
        n.call("tolvern_server_on_rpc", self._handle, wrapped, None)
        self._handlers["tolvern_server_on_rpc"] = (fn, wrapped)

    def listen(self, address="", port=0):
        """Listens on `address` (blank: this computer's own) and `port` (0: 1678)."""
        data = n.encode(address)
        n.call("tolvern_server_listen", self._handle, data, len(data), port)

    def close(self):
        """Stops listening and closes the connections (CloseServerSocket)."""
        n.call("tolvern_server_close", self._handle)

    def send_message(self, message_id, text, target=""):
        """To the connection `target`, or to every connection when it is blank."""
        data, to = n.encode(text), n.encode(target)
        n.call("tolvern_server_send_message", self._handle, message_id, data, len(data), to,
               len(to))

    def send_dataset(self, message_id, dataset, target=""):
        to = n.encode(target)
        n.call("tolvern_server_send_dataset", self._handle, message_id,
               dataset._handle if dataset is not None else None, to, len(to))

    def reply_rpc(self, call):
        n.call("tolvern_server_reply_rpc", self._handle, call._handle)

    def set_allowed_addresses(self, addresses):
        """Admits only peers from these IPv4 addresses and CIDR ranges (comma or space
        separated; "" admits all). A bad entry raises tolvern.Error 5 naming it."""
        data = n.encode(addresses)
        n.call("tolvern_server_set_allowed_addresses", self._handle, data, len(data))

    def raise_messages(self):
        n.call("tolvern_server_raise_messages", self._handle)

    def server_address(self):
        return n.read_text("tolvern_server_get_server_address", self._handle)

    def server_port(self):
        return int(n.read_text("tolvern_server_get_server_port", self._handle))

    def tcp_addr_by_name(self, name):
        data = n.encode(name)
        return n.read_text("tolvern_server_get_tcp_addr_by_name", self._handle, data, len(data))

    def clear_stale_client_sockets(self):
        return n.read_value("tolvern_server_clear_stale_client_sockets", ctypes.c_int32,
                            self._handle)

    def clients(self):
        """The registered connections (GetAllClients), in order."""
        count = n.read_value("tolvern_server_client_count", ctypes.c_int32, self._handle)
        return [Connection(n.read_handle("tolvern_server_client_at", self._handle, i))
                for i in range(1, count + 1)]

    def client(self, client_id):
        """The connection registered under `client_id` (Error 5 when none)."""
        data = n.encode(client_id)
        return Connection(n.read_handle("tolvern_server_client_by_id", self._handle, data,
                                        len(data)))


class Reply(str):
    """What rpc() returns: the returned text, with the returned data set (or None) beside it."""

    dataset = None


class Client(_Endpoint):
    """The client endpoint (CClientSocket). Events come from the loop as they happen."""

    _kind = "client"

    on_connect = _event("tolvern_client_on_connect", _status)  # fn(code, error)
    on_close = _event("tolvern_client_on_close", _status)      # fn(code, error)
    on_send = _event("tolvern_client_on_send", _status)        # fn(code, error)
    on_message = _event("tolvern_client_on_message", _message)  # fn(Message)

    def connect(self, address, port=0):
        """Starts connecting; the outcome comes to on_connect."""
        data = n.encode(address)
        n.call("tolvern_client_connect", self._handle, data, len(data), port)

    def connect_and_wait(self, address, port=0, timeout=10.0):
        """Connects and runs this thread's loop until the outcome came: raises an Error with
        the socket's number when the connection failed."""
        outcome = []
        previous = self.on_connect

        def record(code, error):
            outcome.append((code, error))
            if previous is not None:
                previous(code, error)
        self.on_connect = record
        try:
            self.connect(address, port)
            if not run_until(lambda: outcome, timeout):
                raise n.Error(10060, "no answer from %s:%d" % (address, port), "SocketX")
        finally:
            self.on_connect = previous
        code, error = outcome[0]
        if code != 0:
            raise n.Error(code, error, "SocketX")

    def close(self):
        """Disconnects (CloseSocket); a pending reconnect is cancelled."""
        n.call("tolvern_client_close", self._handle)

    def set_reconnect(self, min_wait, max_wait):
        """After a lost connection, connects again by itself (SetReconnect): the first try after
        `min_wait` seconds, the wait doubling up to `max_wait` between failed tries; each try
        comes to on_connect. set_reconnect(0, 0), the default, turns it off."""
        n.call("tolvern_client_set_reconnect", self._handle, int(min_wait * 1000),
               int(max_wait * 1000))

    @property
    def server_identity(self):
        """What the server's verified certificate names: common_name, dns_names, uris (all
        empty without TLS)."""
        return _identity(n.read_handle("tolvern_client_get_server_identity", self._handle))

    def send_message(self, message_id, text, broadcast=False):
        data = n.encode(text)
        n.call("tolvern_client_send_message", self._handle, message_id, data, len(data),
               1 if broadcast else 0)

    def send_dataset(self, message_id, dataset, broadcast=False):
        n.call("tolvern_client_send_dataset", self._handle, message_id,
               dataset._handle if dataset is not None else None, 1 if broadcast else 0)

    def rpc(self, rpc_id, *values, timeout=30):
        """Calls `rpc_id` with the values' texts and waits up to `timeout` whole seconds; returns
        the returned text as a Reply, whose `dataset` is the returned data set (or None). One
        list or tuple stands for its elements. Error -2147171502 when no reply came in time."""
        array, count = parameter_texts(values)
        text = ctypes.POINTER(ctypes.c_char)()
        size = ctypes.c_size_t()
        dataset = ctypes.c_void_p()
        n.call("tolvern_client_rpc", self._handle, rpc_id, int(timeout), array, count,
               ctypes.byref(text), ctypes.byref(size), ctypes.byref(dataset))
        reply = Reply(n.decode(ctypes.string_at(text, size.value) if size.value else b""))
        reply.dataset = DataSet._adopt(dataset.value)
        return reply

    server_id = property(lambda self: n.read_text("tolvern_client_get_server_id", self._handle))
    client_id = property(lambda self: n.read_text("tolvern_client_get_client_id", self._handle))
    message_buffer_size = property(lambda self: n.read_value(
        "tolvern_client_get_message_buffer_size", ctypes.c_int32, self._handle))

    def tcp_addr_by_name(self, name):
        data = n.encode(name)
        return n.read_text("tolvern_client_get_tcp_addr_by_name", self._handle, data, len(data))

    def inet_tcpip_address(self, external_url):
        data = n.encode(external_url)
        return n.read_text("tolvern_client_get_inet_tcpip_address", self._handle, data,
                           len(data))


# The settings, as the C interface names them; times in seconds.
_settings(Server, "server", [
    ("max_packet_size", n.c_int32, 1),
    ("max_buffer_size", n.c_int64, 1),
    ("max_queue_size", n.c_int64, 1),
    ("max_total_buffer_size", n.c_int64, 1),
    ("max_pending_size", n.c_int64, 1),
    ("max_total_pending_size", n.c_int64, 1),
    ("linger_time", n.c_int64, 1000),
    ("max_total_queue_size", n.c_int64, 1),
    ("max_connections", n.c_int32, 1),
    ("max_connections_per_address", n.c_int32, 1),
    ("keep_alive", n.c_int64, 1),
    ("send_coalescing", n.c_int64, 1000000),
    ("handshake_timeout", n.c_int64, 1000),
])
_settings(Client, "client", [
    ("max_packet_size", n.c_int32, 1),
    ("max_buffer_size", n.c_int64, 1),
    ("max_queue_size", n.c_int64, 1),
    ("max_pending_size", n.c_int64, 1),
    ("connect_timeout", n.c_int64, 1000),
    ("rpc_poll_time", n.c_int64, 1000000),
    ("linger_time", n.c_int64, 1000),
    ("keep_alive", n.c_int64, 1),
    ("handshake_timeout", n.c_int64, 1000),
])
