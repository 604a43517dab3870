"""Finding and loading libquorvel, and the result codes of its functions."""

from __future__ import annotations

import ctypes
import os
import sys
from typing import Dict, Iterator, List, Optional

from ._guid import GUID

__all__ = ["MAX_PAYLOAD_LENGTH", "QuorvelError", "RESULT_NAMES", "check", "load_library",
           "library_candidates"]

RESULT_NAMES: Dict[int, str] = {
    0: "QUORVEL_OK",
    2: "QUORVEL_WRONG_INIT_STATE",
    3: "QUORVEL_INVALID_STATE",
    4: "QUORVEL_FAILED",
    5: "QUORVEL_INVALID_ARGUMENT",
    6: "QUORVEL_NO_DATA",
    7: "QUORVEL_LENGTH_MISMATCH",
}
NO_DATA = 6
TIMED_OUT = 6  # quorvel_finalize_for ran out of time (QUORVEL_TIMED_OUT)
# The most values one payload carries (QUORVEL_MAX_PAYLOAD_LENGTH); a
# longer broadcast is refused with QUORVEL_INVALID_ARGUMENT.
MAX_PAYLOAD_LENGTH = 8185
# These figures are quorvel.h's; tests/python/test_constants.py reads the
# header and fails when they part.

# The file names the dynamic loader knows the library by: the versioned
# soname first, so that a development symlink is not needed at run time.
if sys.platform == "darwin":
    _SONAMES = ("libquorvel.1.dylib", "libquorvel.dylib")
else:
    _SONAMES = ("libquorvel.so.1", "libquorvel.so")


class QuorvelError(Exception):
    """A library call returned a result code other than 0.

    ``code`` is the number, ``name`` its constant name in ``quorvel.h``
    (for example "QUORVEL_INVALID_ARGUMENT"), ``function`` the C function
    that returned it, when known.
    """

    def __init__(self, code: int, function: Optional[str] = None) -> None:
        self.code = int(code)
        self.name = RESULT_NAMES.get(self.code, "QUORVEL_UNKNOWN_%d" % self.code)
        self.function = function
        where = "%s: " % function if function else ""
        super().__init__("%s%s (%d)" % (where, self.name, self.code))


def check(code: int, function: Optional[str] = None) -> int:
    """Returns 0 for 0 and raises QuorvelError for any other result code."""
    if code != 0:
        raise QuorvelError(code, function)
    return code


def _installed_library_dir() -> Optional[str]:
    """The library directory of the prefix this package was installed to by
    ``cmake --install``; None for a package installed by pip alone."""
    try:
        from . import _install  # written by cmake --install
    except ImportError:
        return None
    return getattr(_install, "LIBRARY_DIR", None)


def library_candidates() -> Iterator[str]:
    """The places ``load_library`` tries, in order.

    $QUORVEL_LIBRARY, when set, is the one and only candidate: a library the
    user named is never silently replaced by another one. Otherwise the
    soname through the dynamic loader's own search (LD_LIBRARY_PATH, the
    ldconfig cache, the system directories), then the library directory of
    the prefix that ``cmake --install`` put this package in.
    """
    named = os.environ.get("QUORVEL_LIBRARY")
    if named:
        yield named
        return
    yield from _SONAMES
    libdir = _installed_library_dir()
    if libdir:
        for name in _SONAMES:
            yield os.path.join(libdir, name)


_library: Optional[ctypes.CDLL] = None


def _declare(lib: ctypes.CDLL) -> None:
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
        "quorvel_finalize_for": [ctypes.c_uint32],
        "quorvel_get_local_guid": [guid_p],
        "quorvel_get_peer_count": [u64_p, u64_p],
        "quorvel_wait_for_peers": [u64, ctypes.c_uint32],
    }
    for name, argtypes in signatures.items():
        function = getattr(lib, name, None)
        if function is None:
            # An older library without the peer-status functions or the
            # bounded finalisation still serves everything else; Node says
            # so when they are called.
            continue
        function.argtypes = argtypes
        function.restype = ctypes.c_int


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads libquorvel once per process and returns it.

    ``path``, when given, is the only file tried; otherwise the places of
    ``library_candidates`` are tried in order. Raises OSError naming every
    place tried when none loads. Later calls return the library loaded
    first, whatever they are given.
    """
    global _library
    if _library is not None:
        return _library
    tried: List[str] = []
    for candidate in ([path] if path else library_candidates()):
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as error:
            tried.append("%s (%s)" % (candidate, error))
            continue
        _declare(lib)
        _library = lib
        return lib
    raise OSError("libquorvel not found: install it, or set QUORVEL_LIBRARY to its path. "
                  "Tried: " + "; ".join(tried))


def call(name: str, *args: object) -> int:
    """Calls the library function ``name`` and raises QuorvelError unless it
    returns 0."""
    function = getattr(load_library(), name, None)
    if function is None:
        raise QuorvelError(4, name + " (not in this libquorvel; update the library)")
    return check(function(*args), name)
