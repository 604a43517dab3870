"""The library's 16-byte GUID record and its text form."""

from __future__ import annotations

import ctypes
import uuid
from typing import Union

__all__ = ["GUID", "GuidLike", "guid_text"]

GuidLike = Union["GUID", uuid.UUID, bytes, bytearray, str]


class GUID(ctypes.Structure):
    """The library's 16-byte identifier record (Windows layout).

    ``uuid.UUID(bytes_le=bytes(record))`` is the same identifier; the all-zero
    value is the invalid GUID, refused as a payload source.
    """

    _fields_ = [
        ("Data1", ctypes.c_uint32),
        ("Data2", ctypes.c_uint16),
        ("Data3", ctypes.c_uint16),
        ("Data4", ctypes.c_uint8 * 8),
    ]

    def to_uuid(self) -> uuid.UUID:
        """The same identifier as a ``uuid.UUID``."""
        return uuid.UUID(bytes_le=bytes(self))

    @classmethod
    def from_any(cls, value: GuidLike) -> "GUID":
        """A record from a GUID, a ``uuid.UUID``, 16 raw bytes (the record's
        own layout) or a text form with or without braces.

        Raises TypeError for any other type and ValueError for bytes of
        another length or text that is no GUID.
        """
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


def guid_text(value: GuidLike) -> str:
    """The braced upper-case text of a GUID, as the library logs it."""
    return "{%s}" % str(GUID.from_any(value).to_uuid()).upper()
