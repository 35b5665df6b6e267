"""The shared library through ctypes: finding it, the C functions' prototypes, errors, texts."""

import ctypes
import ctypes.util
import os
import sys
import threading

c_int32 = ctypes.c_int32
c_int64 = ctypes.c_int64
c_size_t = ctypes.c_size_t
c_int = ctypes.c_int
c_void_p = ctypes.c_void_p
c_char_p = ctypes.c_char_p
Handle = ctypes.c_void_p
HandleOut = ctypes.POINTER(ctypes.c_void_p)
TextOut = ctypes.POINTER(ctypes.POINTER(ctypes.c_char))
SizeOut = ctypes.POINTER(ctypes.c_size_t)


class Text(ctypes.Structure):
    """tolvern_text: a text going in."""

    _fields_ = [("data", ctypes.c_char_p), ("size", ctypes.c_size_t)]


class TlsSettings(ctypes.Structure):
    """tolvern_tls_settings: TLS settings going in."""

    _fields_ = [("enabled", ctypes.c_int), ("certificate_file", ctypes.c_char_p),
                ("private_key_file", ctypes.c_char_p), ("private_key_password", ctypes.c_char_p),
                ("ca_file", ctypes.c_char_p), ("verify_peer", ctypes.c_int),
                ("require_client_certificate", ctypes.c_int), ("server_name", ctypes.c_char_p),
                ("minimum_version", ctypes.c_int32)]


# The callbacks' types (tolvern_c.h).
STATUS_FN = ctypes.CFUNCTYPE(c_int32, c_void_p, c_int32, ctypes.POINTER(ctypes.c_char), c_size_t)
ACCEPT_FN = ctypes.CFUNCTYPE(c_int32, c_void_p, ctypes.POINTER(ctypes.c_char), c_size_t, c_int32,
                             ctypes.POINTER(ctypes.c_char), c_size_t)
MESSAGE_FN = ctypes.CFUNCTYPE(c_int32, c_void_p, c_void_p)
RPC_FN = ctypes.CFUNCTYPE(c_int32, c_void_p, c_void_p)
NOTIFY_FN = ctypes.CFUNCTYPE(c_int32, c_void_p)
RELEASE_FN = ctypes.CFUNCTYPE(None, c_void_p)


class Error(Exception):
    """A failure the library reports: its number, its description (with the trail of operations
    it passed through) and its source."""

    def __init__(self, number, description, source=""):
        super().__init__("error %d: %s" % (number, description))
        self.number = number
        self.description = description
        self.source = source


def _candidates():
    """Where the library may be: $TOLVERN_LIBRARY, then the system's usual search."""
    named = os.environ.get("TOLVERN_LIBRARY")
    if named:
        yield named
        return
    found = ctypes.util.find_library("tolvern")
    if found:
        yield found
    if sys.platform == "win32":
        yield "tolvern.dll"
    elif sys.platform == "darwin":
        yield "libtolvern.dylib"
    else:
        yield "libtolvern.so.0"
        yield "libtolvern.so"


def _load():
    failures = []
    for candidate in _candidates():
        try:
            return ctypes.CDLL(candidate)
        except OSError as e:
            failures.append(str(e))
    raise ImportError("cannot load the tolvern shared library (set TOLVERN_LIBRARY to its path): "
                      + "; ".join(failures or ["not found"]))


lib = _load()

_T = (c_char_p, c_size_t)       # a text going in
_TO = (TextOut, SizeOut)        # a text coming out
_H = Handle

# Each function: its argument types; all return the error number unless listed in _VOID.
_PROTOTYPES = {
    "tolvern_tls_settings_init": (ctypes.POINTER(TlsSettings),),
    "tolvern_identity_common_name": (_H,) + _TO,
    "tolvern_identity_dns_name_count": (_H, ctypes.POINTER(c_int32)),
    "tolvern_identity_dns_name": (_H, c_int32) + _TO,
    "tolvern_identity_uri_count": (_H, ctypes.POINTER(c_int32)),
    "tolvern_identity_uri": (_H, c_int32) + _TO,

    "tolvern_loop_current": (HandleOut,),
    "tolvern_loop_poll": (_H, SizeOut),
    "tolvern_loop_run_one": (_H, c_int64, SizeOut),
    "tolvern_loop_run_for": (_H, c_int64, SizeOut),
    "tolvern_loop_run": (_H,),
    "tolvern_loop_stop": (_H,),
    "tolvern_loop_post": (_H, NOTIFY_FN, c_void_p, RELEASE_FN),
    "tolvern_loop_every": (_H, c_int64, NOTIFY_FN, c_void_p, HandleOut),
    "tolvern_timer_stop": (_H,),

    "tolvern_server_create": (HandleOut,),
    "tolvern_server_on_connect": (_H, STATUS_FN, c_void_p),
    "tolvern_server_on_close": (_H, STATUS_FN, c_void_p),
    "tolvern_server_on_accept": (_H, ACCEPT_FN, c_void_p),
    "tolvern_server_on_client_close": (_H, ACCEPT_FN, c_void_p),
    "tolvern_server_on_message": (_H, MESSAGE_FN, c_void_p),
    "tolvern_server_on_rpc": (_H, RPC_FN, c_void_p),
    "tolvern_server_on_queued": (_H, NOTIFY_FN, c_void_p),
    "tolvern_server_listen": (_H,) + _T + (c_int32,),
    "tolvern_server_close": (_H,),
    "tolvern_server_reply_rpc": (_H, _H),
    "tolvern_server_send_message": (_H, c_int32) + _T + _T,
    "tolvern_server_send_dataset": (_H, c_int32, _H) + _T,
    "tolvern_server_raise_messages": (_H,),
    "tolvern_server_get_server_address": (_H,) + _TO,
    "tolvern_server_get_server_port": (_H,) + _TO,
    "tolvern_server_get_tcp_addr_by_name": (_H,) + _T + _TO,
    "tolvern_server_clear_stale_client_sockets": (_H, ctypes.POINTER(c_int32)),
    "tolvern_server_client_count": (_H, ctypes.POINTER(c_int32)),
    "tolvern_server_client_at": (_H, c_int32, HandleOut),
    "tolvern_server_client_by_id": (_H,) + _T + (HandleOut,),
    "tolvern_server_get_statistics": (_H, HandleOut),
    "tolvern_server_set_tls": (_H, ctypes.POINTER(TlsSettings)),
    "tolvern_server_set_allowed_addresses": (_H,) + _T,

    "tolvern_connection_get_client_id": (_H,) + _TO,
    "tolvern_connection_send": (_H,) + _T,
    "tolvern_connection_get_socket_state": (_H, ctypes.POINTER(c_int32)),
    "tolvern_connection_get_socket_state_string": (_H,) + _TO,
    "tolvern_connection_get_message_buffer_size": (_H, ctypes.POINTER(c_int32)),
    "tolvern_connection_close": (_H,),
    "tolvern_connection_get_peer_identity": (_H, HandleOut),

    "tolvern_client_create": (HandleOut,),
    "tolvern_client_on_connect": (_H, STATUS_FN, c_void_p),
    "tolvern_client_on_close": (_H, STATUS_FN, c_void_p),
    "tolvern_client_on_send": (_H, STATUS_FN, c_void_p),
    "tolvern_client_on_message": (_H, MESSAGE_FN, c_void_p),
    "tolvern_client_connect": (_H,) + _T + (c_int32,),
    "tolvern_client_close": (_H,),
    "tolvern_client_send_message": (_H, c_int32) + _T + (c_int,),
    "tolvern_client_send_dataset": (_H, c_int32, _H, c_int),
    "tolvern_client_rpc": (_H, c_int32, c_int32, ctypes.POINTER(Text), c_size_t) + _TO
                          + (HandleOut,),
    "tolvern_client_get_server_id": (_H,) + _TO,
    "tolvern_client_get_client_id": (_H,) + _TO,
    "tolvern_client_get_message_buffer_size": (_H, ctypes.POINTER(c_int32)),
    "tolvern_client_get_tcp_addr_by_name": (_H,) + _T + _TO,
    "tolvern_client_get_inet_tcpip_address": (_H,) + _T + _TO,
    "tolvern_client_get_statistics": (_H, HandleOut),
    "tolvern_client_set_tls": (_H, ctypes.POINTER(TlsSettings)),
    "tolvern_client_set_reconnect": (_H, c_int64, c_int64),
    "tolvern_client_get_server_identity": (_H, HandleOut),

    "tolvern_statistics_connection_count": (_H, ctypes.POINTER(c_int32)),
    "tolvern_statistics_value": (_H, c_int32, c_char_p, ctypes.POINTER(c_int64)),
    "tolvern_statistics_connection_id": (_H, c_int32) + _TO,
    "tolvern_statistics_name": (c_int, c_int32, ctypes.POINTER(c_char_p)),

    "tolvern_message_get_id": (_H, ctypes.POINTER(c_int32)),
    "tolvern_message_set_id": (_H, c_int32),
    "tolvern_message_get_broadcast": (_H, ctypes.POINTER(c_int)),
    "tolvern_message_set_broadcast": (_H, c_int),
    "tolvern_message_get_text": (_H,) + _TO,
    "tolvern_message_set_text": (_H,) + _T,
    "tolvern_message_get_from_client": (_H,) + _TO,
    "tolvern_message_set_from_client": (_H,) + _T,
    "tolvern_message_get_dataset": (_H, HandleOut),
    "tolvern_message_get_rpc": (_H, HandleOut),
    "tolvern_message_create_stream": (_H,) + _TO,
    "tolvern_message_parse_stream": (_H,) + _T + (ctypes.POINTER(c_int),),

    "tolvern_rpc_get_id": (_H, ctypes.POINTER(c_int32)),
    "tolvern_rpc_set_id": (_H, c_int32),
    "tolvern_rpc_get_guid": (_H,) + _TO,
    "tolvern_rpc_get_sender": (_H,) + _TO,
    "tolvern_rpc_set_sender": (_H,) + _T,
    "tolvern_rpc_param_count": (_H, ctypes.POINTER(c_int32)),
    "tolvern_rpc_get_param": (_H, c_int32) + _TO,
    "tolvern_rpc_set_param_values": (_H, ctypes.POINTER(Text), c_size_t),
    "tolvern_rpc_get_return_string": (_H,) + _TO,
    "tolvern_rpc_set_return_string": (_H,) + _T,
    "tolvern_rpc_get_return_dataset": (_H, HandleOut),
    "tolvern_rpc_set_return_dataset": (_H, _H),
    "tolvern_rpc_create_stream": (_H,) + _TO,
    "tolvern_rpc_parse_stream": (_H,) + _T + (ctypes.POINTER(c_int),),

    "tolvern_dataset_add_row": (_H, _H),
    "tolvern_dataset_row_count": (_H, ctypes.POINTER(c_int32)),
    "tolvern_dataset_get_row": (_H, c_int32, HandleOut),
    "tolvern_dataset_remove_row": (_H, c_int32),
    "tolvern_dataset_get_row_by_column": (_H,) + _T + _T + (HandleOut,),
    "tolvern_dataset_create_stream": (_H,) + _TO,
    "tolvern_dataset_parse_stream": (_H,) + _T + (ctypes.POINTER(c_int),),

    "tolvern_row_add_column": (_H,) + _T + _T + (HandleOut,),
    "tolvern_row_column_count": (_H, ctypes.POINTER(c_int32)),
    "tolvern_row_get_column": (_H, c_int32, HandleOut),
    "tolvern_row_get_column_by_name": (_H,) + _T + (HandleOut,),
    "tolvern_row_remove_column": (_H, c_int32),
    "tolvern_row_remove_column_by_name": (_H,) + _T,
    "tolvern_row_get_column_value": (_H,) + _T + _TO,

    "tolvern_column_get_name": (_H,) + _TO,
    "tolvern_column_set_name": (_H,) + _T,
    "tolvern_column_get_value": (_H,) + _TO,
    "tolvern_column_set_value": (_H,) + _T,
}
# Every handle type's _create, _share and _free.
for _kind in ("server", "client", "message", "rpc", "dataset", "row", "column"):
    _PROTOTYPES.setdefault("tolvern_%s_create" % _kind, (HandleOut,))
    _PROTOTYPES["tolvern_%s_share" % _kind] = (_H, HandleOut)
_VOID = {"tolvern_%s_free" % kind: (_H,) for kind in (
    "loop", "timer", "server", "connection", "client", "statistics", "message", "rpc", "dataset",
    "row", "column", "identity")}

for _name, _args in _PROTOTYPES.items():
    _fn = getattr(lib, _name)
    _fn.argtypes = _args
    _fn.restype = c_int32
for _name, _args in _VOID.items():
    _fn = getattr(lib, _name)
    _fn.argtypes = _args
    _fn.restype = None
lib.tolvern_error_number.argtypes = ()
lib.tolvern_error_number.restype = c_int32
for _name in ("tolvern_error_description", "tolvern_error_source"):
    getattr(lib, _name).argtypes = (SizeOut,)
    getattr(lib, _name).restype = ctypes.POINTER(ctypes.c_char)


# ---- Failures ----

# A callback that raised: its exception waits here until the library call that ran the callback
# returns, which then raises it in place of an Error ("Host" is the source the library gives).
_pending = threading.local()
CALLBACK_FAILED = 1


def callback(fn):
    """Runs fn for the library: 0 when it returns, CALLBACK_FAILED when it raised (kept)."""
    def run(*args):
        try:
            fn(*args)
            return 0
        except BaseException as e:  # noqa: B902 - it is raised again where the call returns
            _pending.exception = e
            return CALLBACK_FAILED
    return run


def _read_error_text(getter):
    size = c_size_t()
    text = getter(ctypes.byref(size))
    return ctypes.string_at(text, size.value).decode("utf-8", "surrogateescape")


def check(result):
    """Raises the failure of a call that returned `result` (nonzero)."""
    if result == 0:
        return
    pending = getattr(_pending, "exception", None)
    _pending.exception = None
    source = _read_error_text(lib.tolvern_error_source)
    if pending is not None and source == "Host":
        raise pending
    raise Error(result, _read_error_text(lib.tolvern_error_description), source)


def call(name, *args):
    """Calls the C function `name` and raises its failure."""
    check(getattr(lib, name)(*args))


# ---- Texts ----

def encode(value):
    """A text going in, as bytes: str as UTF-8 (any code point, lone surrogates as the bytes they
    stand for), bytes-like as it is."""
    if value is None:
        return b""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    return bytes(value)


def decode(data):
    return data.decode("utf-8", "surrogateescape")


def read_bytes(name, *args):
    """Calls a getter that hands out a text; returns it as bytes."""
    text = ctypes.POINTER(ctypes.c_char)()
    size = c_size_t()
    call(name, *args, ctypes.byref(text), ctypes.byref(size))
    return ctypes.string_at(text, size.value) if size.value else b""


def read_text(name, *args):
    return decode(read_bytes(name, *args))


def read_value(name, ctype, *args):
    """Calls a getter that stores a number; returns it."""
    value = ctype()
    call(name, *args, ctypes.byref(value))
    return value.value


def read_handle(name, *args):
    """Calls a function that hands out a handle; returns it (None for NULL)."""
    handle = c_void_p()
    call(name, *args, ctypes.byref(handle))
    return handle.value


def texts(values):
    """An array of tolvern_text for `values` (already bytes), and the bytes it points into."""
    array = (Text * len(values))(*[Text(v, len(v)) for v in values])
    return array, len(values)
