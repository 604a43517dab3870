"""The node: one process's membership in a quorvel network."""

from __future__ import annotations

import ctypes
import sys
import time
import uuid
from types import TracebackType
from typing import (Any, Callable, Iterable, Iterator, List, NamedTuple, Optional, Tuple, Type,
                    Union)

from ._guid import GUID, GuidLike
from ._library import NO_DATA, TIMED_OUT, QuorvelError, call, load_library


__all__ = ["Node", "PeerCount", "Payload", "LOG_NONE", "LOG_ERROR", "LOG_WARNING", "LOG_INFO",
           "LOG_DEBUG", "LOG_VERBOSE"]

LOG_NONE, LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_VERBOSE = range(6)

# The longest single wait handed to the library: a wait without a limit is
# made of these, so that the interpreter can deliver a signal (Ctrl-C)
# between them. Each piece still wakes at once when a peer comes up.
_WAIT_SLICE_MS = 250
# The longest bound quorvel_finalize_for takes (its argument is 32 bits of
# milliseconds, about 49 days).
_MAX_FINALIZE_MS = 2**32 - 1

Values = Union[List[float], Any]  # a list, or a numpy.ndarray with as_numpy
Payload = Tuple[Values, int, uuid.UUID]


class PeerCount(NamedTuple):
    """Operating sessions of this node at one moment."""

    outbound: int
    """Sessions this node opened that are operating: the peers a broadcast reaches."""
    inbound: int
    """Sessions peers opened to this node that are operating: the peers it hears from."""


def _as_doubles(values: Iterable[float]) -> Tuple[Any, int, Any]:
    """A ctypes view of the values and their count. The third item keeps the
    memory alive for the duration of the call."""
    # numpy is optional: float64 arrays are passed without a copy. A value
    # can only be an array once the program imported numpy itself, so it is
    # not imported here (it would cost every program a tenth of a second at
    # start, numpy or not).
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(values, numpy.ndarray):
        array = numpy.ascontiguousarray(values, dtype=numpy.float64).ravel()
        return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), len(array), array
    data = [float(v) for v in values]
    return (ctypes.c_double * len(data))(*data), len(data), None


class Node:
    """One node of the network for the duration of a ``with`` block.

    Entering initialises the library at the given log level (it reads
    ``quorvel.ini`` and the node list from the working directory) and starts
    the node: it listens and begins connecting to its peers, without waiting
    for any of them (see ``wait_for_peers``). Leaving finalises (announces the
    end to the peers and blocks until the peers connected to this node have
    finished too, or for at most ``finalize_timeout`` seconds when that is
    given) and deinitialises.

    ``bind_address`` and ``bind_port`` override the configured listening
    address and port (port 0: the configured one). ``library`` is the path
    of the libquorvel to load instead of searching for it. ``as_numpy``
    makes the pop methods return ``numpy.ndarray`` values by default.

    The library keeps one state per process: use one Node at a time. Any
    method raises QuorvelError when the library refuses the call.
    """

    def __init__(self, level: int = LOG_ERROR, bind_address: Optional[str] = None,
                 bind_port: int = 0, library: Optional[str] = None,
                 as_numpy: bool = False, finalize_timeout: Optional[float] = None) -> None:
        self.level = int(level)
        self.finalize_timeout = None if finalize_timeout is None else float(finalize_timeout)
        self.bind_address = bind_address
        self.bind_port = int(bind_port)
        self.as_numpy = bool(as_numpy)
        if self.as_numpy:
            _require_numpy()
        self._lib = load_library(library)
        self._initialised = False

    # Life -----------------------------------------------------------------

    def __enter__(self) -> "Node":
        call("quorvel_init", self.level)
        self._initialised = True
        try:
            address = self.bind_address.encode() if self.bind_address else None
            call("quorvel_start", address, self.bind_port)
        except BaseException:
            self._deinit_quietly()
            raise
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> bool:
        try:
            self.finalize(self.finalize_timeout)
        except QuorvelError:
            self._deinit_quietly()
            if exc_type is None:
                raise
            return False
        self._initialised = False
        call("quorvel_deinit")
        return False

    def finalize(self, timeout: Optional[float] = None) -> bool:
        """Announces the end to the peers and waits for the inbound ones.

        Returns True once every peer connected to this node has finalised
        too or lost its connection. ``timeout=None`` waits without a limit
        (a peer that stays connected without finalising holds it forever);
        with a timeout in seconds it returns False when that passes first.
        Finalisation stays begun either way: calling it again sends the
        announcement again and waits again. Leaving the ``with`` block
        finalises too.
        """
        if timeout is None:
            call("quorvel_finalize")
            return True
        if timeout < 0:
            raise ValueError("a timeout is not negative: %r" % (timeout,))
        milliseconds = min(_MAX_FINALIZE_MS, int(float(timeout) * 1000.0 + 0.999))
        try:
            call("quorvel_finalize_for", milliseconds)
        except QuorvelError as error:
            if error.code != TIMED_OUT:
                raise
            return False
        return True

    def _deinit_quietly(self) -> None:
        self._initialised = False
        self._lib.quorvel_deinit()

    # Identity and peers ---------------------------------------------------

    @property
    def local_guid(self) -> uuid.UUID:
        """This node's GUID (all zero before start). Does not block."""
        return self._local_guid_record().to_uuid()

    def _local_guid_record(self) -> GUID:
        guid = GUID()
        call("quorvel_get_local_guid", ctypes.byref(guid))
        return guid

    def peer_count(self) -> PeerCount:
        """The operating outbound and inbound sessions now. Does not block."""
        outbound = ctypes.c_uint64(0)
        inbound = ctypes.c_uint64(0)
        call("quorvel_get_peer_count", ctypes.byref(outbound), ctypes.byref(inbound))
        return PeerCount(outbound.value, inbound.value)

    def wait_for_peers(self, count: int, timeout: Optional[float] = None) -> bool:
        """Blocks until at least ``count`` outbound sessions are operating.

        Returns True as soon as they are (at once if they already are), and
        False when ``timeout`` seconds pass first; ``timeout=None`` waits
        without a limit. Wakes when a session becomes operating, not by
        polling. Raises QuorvelError (QUORVEL_INVALID_STATE) when the
        library is deinitialised meanwhile. May be called from another
        thread than the one driving the node.
        """
        if count < 0:
            raise ValueError("a peer count is not negative: %r" % (count,))
        deadline = None if timeout is None else time.monotonic() + max(0.0, float(timeout))
        while True:
            if deadline is None:
                slice_ms = _WAIT_SLICE_MS
            else:
                left = deadline - time.monotonic()
                slice_ms = max(0, min(_WAIT_SLICE_MS, int(left * 1000.0 + 0.999)))
            try:
                call("quorvel_wait_for_peers", int(count), slice_ms)
                return True
            except QuorvelError as error:
                if error.code != NO_DATA:
                    raise
            if deadline is not None and time.monotonic() >= deadline:
                return False

    # Broadcasting ---------------------------------------------------------

    def _broadcast(self, name: str, values: Iterable[float], generation: int,
                   source: Optional[GuidLike]) -> None:
        pointer, length, keep_alive = _as_doubles(values)
        guid = GUID.from_any(source) if source is not None else self._local_guid_record()
        call(name, pointer, length, int(generation), ctypes.byref(guid))
        del keep_alive

    def broadcast_candidate(self, values: Iterable[float], generation: int,
                            source: Optional[GuidLike] = None) -> None:
        """Sends an intermediate candidate to every operating outbound peer.

        ``values`` is any iterable of floats (a float64 numpy array is sent
        without a copy); ``source`` defaults to this node's GUID. Sends on
        the calling thread and returns when the bytes are handed to the
        sockets; a peer that is not connected yet does not get it. Raises
        QuorvelError (QUORVEL_INVALID_ARGUMENT) for no values or an all-zero
        source.
        """
        self._broadcast("quorvel_broadcast_candidate", values, generation, source)

    def broadcast_best(self, values: Iterable[float], generation: int,
                       source: Optional[GuidLike] = None) -> None:
        """Sends a best solution; otherwise as ``broadcast_candidate``."""
        self._broadcast("quorvel_broadcast_best", values, generation, source)

    # Receiving ------------------------------------------------------------

    def has_candidate(self) -> bool:
        """Whether a candidate from a peer is waiting. Does not block."""
        flag = ctypes.c_bool(False)
        call("quorvel_has_foreign_candidate", ctypes.byref(flag))
        return bool(flag.value)

    def has_best(self) -> bool:
        """Whether a best solution from a peer is waiting. Does not block."""
        flag = ctypes.c_bool(False)
        call("quorvel_has_foreign_best", ctypes.byref(flag))
        return bool(flag.value)

    def _pop(self, name: str, as_numpy: Optional[bool]) -> Optional[Payload]:
        numpy_out = self.as_numpy if as_numpy is None else bool(as_numpy)
        numpy = _require_numpy() if numpy_out else None
        length = ctypes.c_uint64(0)
        generation = ctypes.c_uint64(0)
        source = GUID()
        try:
            call(name, None, ctypes.byref(length), ctypes.byref(generation), ctypes.byref(source))
        except QuorvelError as error:
            if error.code == NO_DATA:
                return None
            raise
        values: Values
        if numpy_out:
            array = numpy.empty(length.value, dtype=numpy.float64)
            pointer = array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
            call(name, pointer, ctypes.byref(length), ctypes.byref(generation),
                 ctypes.byref(source))
            values = array
        else:
            buffer = (ctypes.c_double * length.value)()
            call(name, buffer, ctypes.byref(length), ctypes.byref(generation),
                 ctypes.byref(source))
            values = list(buffer)
        return values, generation.value, source.to_uuid()

    def pop_candidate(self, as_numpy: Optional[bool] = None) -> Optional[Payload]:
        """One received candidate as (values, generation, source), or None
        when none is waiting. Does not block.

        The values are a list of floats, or a float64 ``numpy.ndarray`` with
        ``as_numpy=True`` (default: the node's ``as_numpy``). Which payload
        comes first and which are dropped when a peer sends faster than they
        are taken is the library's queue rule (see quorvel.h).
        """
        return self._pop("quorvel_pop_foreign_candidate", as_numpy)

    def pop_best(self, as_numpy: Optional[bool] = None) -> Optional[Payload]:
        """One received best solution as (values, generation, source), or
        None; otherwise as ``pop_candidate``."""
        return self._pop("quorvel_pop_foreign_best", as_numpy)

    def candidates(self, limit: Optional[int] = None,
                   as_numpy: Optional[bool] = None) -> Iterator[Payload]:
        """Yields received candidates until none is waiting (at most ``limit``)."""
        return self._drain(lambda: self.pop_candidate(as_numpy), limit)

    def best_solutions(self, limit: Optional[int] = None,
                       as_numpy: Optional[bool] = None) -> Iterator[Payload]:
        """Yields received best solutions until none is waiting (at most ``limit``)."""
        return self._drain(lambda: self.pop_best(as_numpy), limit)

    @staticmethod
    def _drain(pop: Callable[[], Optional[Payload]], limit: Optional[int]) -> Iterator[Payload]:
        taken = 0
        while limit is None or taken < limit:
            item = pop()
            if item is None:
                return
            taken += 1
            yield item


def _require_numpy() -> Any:
    """numpy, imported when first asked for (as_numpy=True)."""
    try:
        import numpy
    except ImportError:
        raise ImportError("as_numpy=True needs numpy, which is not installed") from None
    return numpy
