"""Tolvern for Python: messages, data sets and remote procedure calls over TCP, on the library's
C interface through ctypes.

    import tolvern
    server = tolvern.Server()
    server.on_rpc = lambda call: "got %d values" % len(call.params)   # the reply
    server.listen("127.0.0.1", 5000)
    pump = tolvern.pump(server)                 # raises the server's messages from the loop
    client = tolvern.Client()
    client.connect_and_wait("127.0.0.1", 5000)
    print(client.rpc(7, "a", 12))               # got 2 values

Everything runs on the thread that made it, driven by that thread's loop (run_one, run_for,
run_until, or a call's wait). The shared library is found through $TOLVERN_LIBRARY, then the
system's usual search.
"""

from ._native import Error
from ._records import Call, Column, DataSet, Message, Row
from ._endpoints import (TLS_1_2, TLS_1_3, Client, Connection, Loop, Reply, Server, Timer, poll,
                         pump, run_for, run_one, run_until)

__all__ = ["Error", "Call", "Column", "DataSet", "Message", "Row", "Client", "Connection",
           "Loop", "Reply", "Server", "Timer", "poll", "pump", "run_for", "run_one", "run_until",
           "TLS_1_2", "TLS_1_3"]
