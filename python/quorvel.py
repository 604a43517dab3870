"""Python binding of libquorvel, on ctypes and the standard library.

A process that uses this module is one node of a quorvel network. The node
reads ``quorvel.ini`` and its node list from the working directory when it
is initialised, so change to the node's directory before entering ``Node``.

    with quorvel.Node(level=quorvel.LOG_ERROR) as node:
        node.broadcast_best([0.5, 1.5], generation=3)
        for values, generation, source in node.best_solutions():
            ...

Every call of the library that returns a code other than 0 raises
``QuorvelError``, which carries the code (``.code``) and its name
(``.name``, e.g. "QUORVEL_INVALID_ARGUMENT"). An empty queue is not an
error for the iterators: they simply end.

GUIDs are given out as ``uuid.UUID`` values whose ``bytes_le`` are the 16
bytes of the library's record; ``guid_text`` writes the library's braced
upper-case form. Where a GUID is taken, a ``uuid.UUID``, 16 raw bytes or a
text form (with or without braces) is accepted.

The library keeps one set of global state per process: use one ``Node`` at
a time, from one thread.
"""

import ctypes
import ctypes.util
import os
import uuid
from pathlib import Path

__all__ = [
    "Node", "QuorvelError", "RESULT_NAMES", "check", "guid_text", "load_library",
    "LOG_NONE", "LOG_ERROR", "LOG_WARNING", "LOG_INFO", "LOG_DEBUG", "LOG_VERBOSE",
]

LOG_NONE, LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_VERBOSE = range(6)

RESULT_NAMES = {
    0: "QUORVEL_OK",
    2: "QUORVEL_WRONG_INIT_STATE",
    3: "QUORVEL_INVALID_STATE",
    4: "QUORVEL_FAILED",
    5: "QUORVEL_INVALID_ARGUMENT",
    6: "QUORVEL_NO_DATA",
    7: "QUORVEL_LENGTH_MISMATCH",
}
_NO_DATA = 6


class QuorvelError(Exception):
    """A library call returned a result code other than 0."""

    def __init__(self, code, function=None):
        self.code = int(code)
        self.name = RESULT_NAMES.get(self.code, "QUORVEL_UNKNOWN_%d" % self.code)
        self.function = function
        where = "%s: " % function if function else ""
        super().__init__("%s%s (%d)" % (where, self.name, self.code))


class GUID(ctypes.Structure):
    """The library's 16-byte identifier record (Windows layout)."""

    _fields_ = [
        ("Data1", ctypes.c_uint32),
        ("Data2", ctypes.c_uint16),
        ("Data3", ctypes.c_uint16),
        ("Data4", ctypes.c_uint8 * 8),
    ]

    def to_uuid(self):
        return uuid.UUID(bytes_le=bytes(self))

    @classmethod
    def from_any(cls, value):
        if isinstance(value, GUID):
            return value
        if isinstance(value, uuid.UUID):
            raw = value.bytes_le
        elif isinstance(value, (bytes, bytearray)):
            raw = bytes(value)
        elif isinstance(value, str):
            raw = uuid.UUID(value.strip().strip("{}")).bytes_le
        else:
            raise TypeError("a GUID is a uuid.UUID, 16 bytes or a text form, not %r" % (value,))
        if len(raw) != ctypes.sizeof(cls):
            raise ValueError("a GUID has 16 bytes, not %d" % len(raw))
        return cls.from_buffer_copy(raw)


def guid_text(value):
    """The braced upper-case text of a GUID, as the library logs it."""
    return "{%s}" % str(GUID.from_any(value).to_uuid()).upper()


def _candidate_paths():
    env = os.environ.get("QUORVEL_LIBRARY")
    if env:
        yield env
    repo = Path(__file__).resolve().parent.parent
    for name in ("libquorvel.so", "libquorvel.dylib"):
        yield str(repo / "build" / name)
    found = ctypes.util.find_library("quorvel")
    if found:
        yield found
    yield "libquorvel.so.1"
    yield "libquorvel.so"


_library = None


def _declare(lib):
    c_double_p = ctypes.POINTER(ctypes.c_double)
    u64 = ctypes.c_uint64
    u64_p = ctypes.POINTER(u64)
    guid_p = ctypes.POINTER(GUID)
    bool_p = ctypes.POINTER(ctypes.c_bool)
    signatures = {
        "quorvel_init": [ctypes.c_int],
        "quorvel_deinit": [],
        "quorvel_start": [ctypes.c_char_p, ctypes.c_int],
        "quorvel_broadcast_candidate": [c_double_p, u64, u64, guid_p],
        "quorvel_broadcast_best": [c_double_p, u64, u64, guid_p],
        "quorvel_has_foreign_candidate": [bool_p],
        "quorvel_has_foreign_best": [bool_p],
        "quorvel_pop_foreign_candidate": [c_double_p, u64_p, u64_p, guid_p],
        "quorvel_pop_foreign_best": [c_double_p, u64_p, u64_p, guid_p],
        "quorvel_finalize": [],
        "quorvel_get_local_guid": [guid_p],
    }
    for name, argtypes in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_int


def load_library(path=None):
    """Loads libquorvel once per process and returns it.

    Looks at ``path``, then $QUORVEL_LIBRARY, then build/ of the source tree
    this module lives in, then the system's library search path.
    """
    global _library
    if _library is not None:
        return _library
    tried = []
    for candidate in ([path] if path else _candidate_paths()):
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as error:
            tried.append("%s (%s)" % (candidate, error))
            continue
        _declare(lib)
        _library = lib
        return lib
    raise OSError("libquorvel not found; set QUORVEL_LIBRARY. Tried: " + "; ".join(tried))


def check(code, function=None):
    """Raises QuorvelError for any result code other than 0."""
    if code != 0:
        raise QuorvelError(code, function)
    return code


def _call(name, *args):
    return check(getattr(load_library(), name)(*args), name)


try:  # optional: numpy arrays of float64 are passed without a copy
    import numpy as _numpy
except ImportError:  # pragma: no cover - numpy is not required
    _numpy = None


def _as_doubles(values):
    """A ctypes view of the values and their count. The first item keeps the
    memory alive for the duration of the call."""
    if _numpy is not None and isinstance(values, _numpy.ndarray):
        array = _numpy.ascontiguousarray(values, dtype=_numpy.float64).ravel()
        return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), len(array), array
    # Any other sequence of floats.
    data = [float(v) for v in values]
    return (ctypes.c_double * len(data))(*data), len(data), None


class Node:
    """One node of the network for the duration of a ``with`` block.

    Entering initialises the library at the given log level and starts the
    node (listening, connecting); leaving finalises (announces the end to
    the peers and waits for the inbound ones) and deinitialises.
    """

    def __init__(self, level=LOG_ERROR, bind_address=None, bind_port=0, library=None):
        self.level = int(level)
        self.bind_address = bind_address
        self.bind_port = int(bind_port)
        self._lib = load_library(library)
        self._initialised = False

    def __enter__(self):
        _call("quorvel_init", self.level)
        self._initialised = True
        try:
            address = self.bind_address.encode() if self.bind_address else None
            _call("quorvel_start", address, self.bind_port)
        except BaseException:
            self._deinit_quietly()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            _call("quorvel_finalize")
        except QuorvelError:
            self._deinit_quietly()
            if exc_type is None:
                raise
            return False
        self._initialised = False
        _call("quorvel_deinit")
        return False

    def _deinit_quietly(self):
        self._initialised = False
        self._lib.quorvel_deinit()

    @property
    def local_guid(self):
        """This node's GUID as a ``uuid.UUID`` (all zero before start)."""
        guid = GUID()
        _call("quorvel_get_local_guid", ctypes.byref(guid))
        return guid.to_uuid()

    def _broadcast(self, name, values, generation, source):
        pointer, length, keep_alive = _as_doubles(values)
        guid = GUID.from_any(source) if source is not None else self._local_guid_record()
        _call(name, pointer, length, int(generation), ctypes.byref(guid))
        del keep_alive

    def _local_guid_record(self):
        guid = GUID()
        _call("quorvel_get_local_guid", ctypes.byref(guid))
        return guid

    def broadcast_candidate(self, values, generation, source=None):
        """Sends an intermediate candidate; ``source`` defaults to this node."""
        self._broadcast("quorvel_broadcast_candidate", values, generation, source)

    def broadcast_best(self, values, generation, source=None):
        """Sends a best solution; ``source`` defaults to this node."""
        self._broadcast("quorvel_broadcast_best", values, generation, source)

    def has_candidate(self):
        flag = ctypes.c_bool(False)
        _call("quorvel_has_foreign_candidate", ctypes.byref(flag))
        return bool(flag.value)

    def has_best(self):
        flag = ctypes.c_bool(False)
        _call("quorvel_has_foreign_best", ctypes.byref(flag))
        return bool(flag.value)

    def _pop(self, name):
        length = ctypes.c_uint64(0)
        generation = ctypes.c_uint64(0)
        source = GUID()
        try:
            _call(name, None, ctypes.byref(length), ctypes.byref(generation),
                  ctypes.byref(source))
        except QuorvelError as error:
            if error.code == _NO_DATA:
                return None
            raise
        buffer = (ctypes.c_double * length.value)()
        _call(name, buffer, ctypes.byref(length), ctypes.byref(generation),
              ctypes.byref(source))
        return list(buffer), generation.value, source.to_uuid()

    def pop_candidate(self):
        """One received candidate as (values, generation, source), or None."""
        return self._pop("quorvel_pop_foreign_candidate")

    def pop_best(self):
        """One received best solution as (values, generation, source), or None."""
        return self._pop("quorvel_pop_foreign_best")

    def candidates(self, limit=None):
        """Yields received candidates until none is waiting (at most ``limit``)."""
        return self._drain(self.pop_candidate, limit)

    def best_solutions(self, limit=None):
        """Yields received best solutions until none is waiting (at most ``limit``)."""
        return self._drain(self.pop_best, limit)

    @staticmethod
    def _drain(pop, limit):
        taken = 0
        while limit is None or taken < limit:
            item = pop()
            if item is None:
                return
            taken += 1
            yield item
