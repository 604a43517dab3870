"""Python binding of libquorvel, on ctypes and the standard library.

A process that uses this package is one node of a quorvel network. The node
reads ``quorvel.ini`` and its node list from the working directory when it
is initialised, so change to the node's directory before entering ``Node``::

    import quorvel

    with quorvel.Node(level=quorvel.LOG_ERROR) as node:
        node.wait_for_peers(1, timeout=10.0)   # start returns before peers connect
        node.broadcast_best([0.5, 1.5], generation=3)
        for values, generation, source in node.best_solutions():
            ...

Every library call that returns a code other than 0 raises ``QuorvelError``,
which carries the code (``.code``) and its name (``.name``, e.g.
"QUORVEL_INVALID_ARGUMENT"). An empty queue is not an error for the pop
methods (they return None) nor for the iterators (they end).

GUIDs are given out as ``uuid.UUID`` values whose ``bytes_le`` are the 16
bytes of the library's record; ``guid_text`` writes the library's braced
upper-case form. Where a GUID is taken, a ``uuid.UUID``, 16 raw bytes or a
text form (with or without braces) is accepted.

The library is found by itself: $QUORVEL_LIBRARY when set, otherwise the
soname through the dynamic loader, then the library directory of the prefix
that ``cmake --install`` installed this package to.

The library keeps one set of global state per process: use one ``Node`` at
a time. Only finalisation (leaving the ``with`` block) and
``wait_for_peers`` block.
"""

from ._guid import GUID, GuidLike, guid_text
from ._library import MAX_PAYLOAD_LENGTH, RESULT_NAMES, QuorvelError, check, library_candidates, load_library
from ._node import (LOG_DEBUG, LOG_ERROR, LOG_INFO, LOG_NONE, LOG_VERBOSE, LOG_WARNING, Node,
                    Payload, PeerCount)

__version__ = "1.1.0"

__all__ = [
    "GUID", "GuidLike", "MAX_PAYLOAD_LENGTH", "Node", "Payload", "PeerCount", "QuorvelError",
    "RESULT_NAMES", "check",
    "guid_text", "library_candidates", "load_library",
    "LOG_NONE", "LOG_ERROR", "LOG_WARNING", "LOG_INFO", "LOG_DEBUG", "LOG_VERBOSE",
]
