"""Messages, calls and data sets as Python objects, each holding one handle on its record."""

import ctypes

from . import _native as n
from ._native import Error


class _Record:
    """One handle on a library object; the handle goes with the Python object."""

    _kind = ""

    def __init__(self, handle=None):
        if handle is None:
            handle = n.read_handle("tolvern_%s_create" % self._kind)
        self._handle = handle

    @classmethod
    def _adopt(cls, handle):
        """The Python object for a handle of the caller's (None for NULL)."""
        if not handle:
            return None
        record = cls.__new__(cls)
        record._handle = handle
        return record

    @classmethod
    def _lent(cls, handle):
        """The Python object for a handle lent to a callback: a handle of its own on the object,
        so that it may be kept after the callback."""
        return cls._adopt(n.read_handle("tolvern_%s_share" % cls._kind, handle))

    def __del__(self):
        handle = getattr(self, "_handle", None)
        free = getattr(n.lib, "tolvern_%s_free" % self._kind, None) if n.lib else None
        if handle and free:
            self._handle = None
            free(handle)

    def _text(self, getter, *args):
        return n.read_text("tolvern_%s_%s" % (self._kind, getter), self._handle, *args)

    def _set_text(self, setter, value):
        data = n.encode(value)
        n.call("tolvern_%s_%s" % (self._kind, setter), self._handle, data, len(data))


def _parsed(name, handle, text):
    data = n.encode(text)
    parsed = ctypes.c_int()
    n.call(name, handle, data, len(data), ctypes.byref(parsed))
    return bool(parsed.value)


class Column(_Record):
    """CDataColumn: a named text value of a row."""

    _kind = "column"

    def __init__(self, name="", value=""):
        super().__init__()
        if name:
            self.name = name
        if value:
            self.value = value

    name = property(lambda self: self._text("get_name"),
                    lambda self, v: self._set_text("set_name", v))
    value = property(lambda self: self._text("get_value"),
                     lambda self, v: self._set_text("set_value", v))

    def __repr__(self):
        return "Column(%r, %r)" % (self.name, self.value)


class Row(_Record):
    """CDataRow: named columns in the order they were added (names without regard to case)."""

    _kind = "row"

    def __init__(self, columns=None):
        super().__init__()
        for name, value in (columns or {}).items():
            self.add_column(name, value)

    def add_column(self, name, value):
        """Appends a column and returns it; None when the row already has that name."""
        name, value = n.encode(name), n.encode(value)
        return Column._adopt(n.read_handle("tolvern_row_add_column", self._handle, name, len(name),
                                           value, len(value)))

    def column(self, key):
        """The column at a position (from 1; Error 9 outside) or under a name (Error 5)."""
        if isinstance(key, int):
            return Column._adopt(n.read_handle("tolvern_row_get_column", self._handle, key))
        name = n.encode(key)
        return Column._adopt(n.read_handle("tolvern_row_get_column_by_name", self._handle, name,
                                           len(name)))

    def remove_column(self, key):
        if isinstance(key, int):
            n.call("tolvern_row_remove_column", self._handle, key)
        else:
            name = n.encode(key)
            n.call("tolvern_row_remove_column_by_name", self._handle, name, len(name))

    def value(self, name):
        """The value of the column `name`, or "" when there is none."""
        name = n.encode(name)
        return self._text("get_column_value", name, len(name))

    def __len__(self):
        return n.read_value("tolvern_row_column_count", ctypes.c_int32, self._handle)

    def __iter__(self):
        return (self.column(i) for i in range(1, len(self) + 1))

    def to_dict(self):
        return {c.name: c.value for c in self}

    def __repr__(self):
        return "Row(%r)" % self.to_dict()


class DataSet(_Record):
    """CDataSet: a table of rows, reached by position; it holds the very rows added to it."""

    _kind = "dataset"

    def __init__(self, rows=None):
        """An empty set, or one with a row for each mapping (or Row) of `rows`."""
        super().__init__()
        for row in rows or ():
            self.add_row(row if isinstance(row, Row) else Row(row))

    def add_row(self, row):
        n.call("tolvern_dataset_add_row", self._handle, row._handle)

    def row(self, index):
        """The row at a position (from 1; Error 9 outside)."""
        return Row._adopt(n.read_handle("tolvern_dataset_get_row", self._handle, index))

    def remove_row(self, index):
        n.call("tolvern_dataset_remove_row", self._handle, index)

    def row_by_column(self, name, value):
        """The first row whose column `name` holds exactly `value`, or None."""
        name, value = n.encode(name), n.encode(value)
        return Row._adopt(n.read_handle("tolvern_dataset_get_row_by_column", self._handle, name,
                                        len(name), value, len(value)))

    def create_stream(self):
        """The data set stream (Error 5 for a name or value that would not read back)."""
        return self._text("create_stream")

    def parse_stream(self, text):
        """Appends the rows of a data set stream; False (nothing added) for text that is none."""
        return _parsed("tolvern_dataset_parse_stream", self._handle, text)

    def __len__(self):
        return n.read_value("tolvern_dataset_row_count", ctypes.c_int32, self._handle)

    def __iter__(self):
        return (self.row(i) for i in range(1, len(self) + 1))

    def to_list(self):
        """The rows as dictionaries of column names to values."""
        return [row.to_dict() for row in self]

    def __repr__(self):
        return "DataSet(%r)" % self.to_list()


def value_text(value):
    """A parameter value's text, as tolvern::Value gives it: booleans "True"/"False", numbers
    in decimal (a float as its shortest text that reads back), texts as they are."""
    if isinstance(value, (str, bytes, bytearray, memoryview)):
        return n.encode(value)
    if isinstance(value, bool):
        return b"True" if value else b"False"
    if isinstance(value, (int, float)):
        return repr(value).encode()
    if isinstance(value, (list, tuple)):
        raise Error(13, "Type mismatch", "Tolvern")
    return n.encode(str(value))


def parameter_texts(values):
    """The parameters of a call: one list or tuple stands for its elements."""
    if len(values) == 1 and isinstance(values[0], (list, tuple)):
        values = values[0]
    return n.texts([value_text(v) for v in values])


class Call(_Record):
    """CRPC: a call request and its reply (call number, GUID, parameters, results)."""

    _kind = "rpc"

    @property
    def rpc_id(self):
        return n.read_value("tolvern_rpc_get_id", ctypes.c_int32, self._handle)

    def set_rpc_id(self, rpc_id):
        """Starts a new request: the call number and a fresh GUID; parameters and results go."""
        n.call("tolvern_rpc_set_id", self._handle, rpc_id)

    guid = property(lambda self: self._text("get_guid"))
    sender = property(lambda self: self._text("get_sender"),
                      lambda self, v: self._set_text("set_sender", v))
    return_string = property(lambda self: self._text("get_return_string"),
                             lambda self, v: self._set_text("set_return_string", v))

    @property
    def params(self):
        """The parameter texts, in order."""
        count = n.read_value("tolvern_rpc_param_count", ctypes.c_int32, self._handle)
        return [self._text("get_param", i) for i in range(1, count + 1)]

    def set_param_values(self, *values):
        """Appends the values' texts to the parameters."""
        array, count = parameter_texts(values)
        n.call("tolvern_rpc_set_param_values", self._handle, array, count)

    @property
    def return_dataset(self):
        return DataSet._adopt(n.read_handle("tolvern_rpc_get_return_dataset", self._handle))

    @return_dataset.setter
    def return_dataset(self, dataset):
        n.call("tolvern_rpc_set_return_dataset", self._handle,
               dataset._handle if dataset is not None else None)

    def create_stream(self):
        return self._text("create_stream")

    def parse_stream(self, text):
        return _parsed("tolvern_rpc_parse_stream", self._handle, text)

    def __repr__(self):
        return "Call(%d, %r)" % (self.rpc_id, self.params)


class Message(_Record):
    """CMessage: a message ID, a broadcast flag and a text; received, also its sender and what
    its text decodes to."""

    _kind = "message"

    def __init__(self, message_id=None, text=None, broadcast=False):
        super().__init__()
        if message_id is not None:
            self.id = message_id
        if text is not None:
            self.text = text
        if broadcast:
            self.broadcast = True

    @property
    def id(self):
        return n.read_value("tolvern_message_get_id", ctypes.c_int32, self._handle)

    @id.setter
    def id(self, message_id):
        n.call("tolvern_message_set_id", self._handle, message_id)

    @property
    def broadcast(self):
        return bool(n.read_value("tolvern_message_get_broadcast", ctypes.c_int, self._handle))

    @broadcast.setter
    def broadcast(self, value):
        n.call("tolvern_message_set_broadcast", self._handle, 1 if value else 0)

    text = property(lambda self: self._text("get_text"),
                    lambda self, v: self._set_text("set_text", v))
    from_client = property(lambda self: self._text("get_from_client"),
                           lambda self, v: self._set_text("set_from_client", v))

    @property
    def data(self):
        """The text as the bytes that travelled."""
        return n.read_bytes("tolvern_message_get_text", self._handle)

    @property
    def dataset(self):
        """The data set the text decoded to, or None."""
        return DataSet._adopt(n.read_handle("tolvern_message_get_dataset", self._handle))

    @property
    def rpc(self):
        """The call record of an ID-1 message, or None."""
        return Call._adopt(n.read_handle("tolvern_message_get_rpc", self._handle))

    def create_stream(self):
        """The record's frame, as bytes."""
        return n.read_bytes("tolvern_message_create_stream", self._handle)

    def parse_stream(self, frame):
        return _parsed("tolvern_message_parse_stream", self._handle, frame)

    def __repr__(self):
        return "Message(%d, %r)" % (self.id, self.text)
