"""Free TCP ports on 127.0.0.1 for local node runs.

When tests/support/isolated runs a test outside a network namespace of its
own, it reserves a block of ports for it (QUORVEL_PORT_BASE,
QUORVEL_PORT_COUNT) and ports come from that block only, so nodes of other
tests never reach this one's. Otherwise the kernel picks. The C++ tests use
tests/support/free_port.h, which works alike.
"""

import os
import socket


# Successive calls walk the block; processes of one test start apart.
_cursor = [os.getpid()]


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def free_ports(count):
    """`count` distinct ports that were free on 127.0.0.1 a moment ago."""
    base = int(os.environ.get("QUORVEL_PORT_BASE", "0"))
    size = int(os.environ.get("QUORVEL_PORT_COUNT", "0"))
    if base <= 0 or size <= 0:
        sockets = []
        try:
            for _ in range(count):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sockets.append(s)
                s.bind(("127.0.0.1", 0))
            return [s.getsockname()[1] for s in sockets]
        finally:
            for s in sockets:
                s.close()
    ports = []
    for _ in range(size):
        if len(ports) == count:
            break
        port = base + _cursor[0] % size
        _cursor[0] += 1
        if _bindable(port):
            ports.append(port)
    if len(ports) < count:
        raise RuntimeError("only %d of %d ports free in the block %d-%d"
                           % (len(ports), count, base, base + size - 1))
    return ports
