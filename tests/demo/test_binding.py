"""Tests of the Python binding (python/quorvel/).

The library holds one global state per process, so every test that loads it
runs its calls in a fresh interpreter inside a temporary working directory
with its own quorvel.ini, and reports back as JSON.
"""

import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
import quorvel  # noqa: E402
from free_ports import free_ports  # noqa: E402

CHILD_TIMEOUT = 60


def run_child(body, ini):
    """Runs `body` in a new interpreter in a temp dir holding `ini` as
    quorvel.ini; the body stores its findings in the dict `out`."""
    script = "import json, uuid, quorvel\nout = {}\n" + textwrap.dedent(body) + \
             "\nprint('RESULT ' + json.dumps(out))\n"
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"), PYTHONDONTWRITEBYTECODE="1")
    with tempfile.TemporaryDirectory() as work:
        Path(work, "quorvel.ini").write_text(ini)
        done = subprocess.run([sys.executable, "-c", script], cwd=work, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=CHILD_TIMEOUT)
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    if done.returncode != 0 or not lines:
        raise AssertionError("child failed (%d):\n%s" % (done.returncode, done.stdout))
    return json.loads(lines[-1][len("RESULT "):])


def loopback_ini():
    return ("[network]\nbind-address = 127.0.0.1\nbind-port = %d\n\n"
            "[debug]\nlocal-only = true\nloopback-candidates = true\n" % free_ports(1)[0])


class ResultCodeMapping(unittest.TestCase):
    def test_every_nonzero_code_raises_with_its_name(self):
        table = {
            2: "QUORVEL_WRONG_INIT_STATE",
            3: "QUORVEL_INVALID_STATE",
            4: "QUORVEL_FAILED",
            5: "QUORVEL_INVALID_ARGUMENT",
            6: "QUORVEL_NO_DATA",
            7: "QUORVEL_LENGTH_MISMATCH",
        }
        for code, name in table.items():
            with self.subTest(code=code):
                with self.assertRaises(quorvel.QuorvelError) as caught:
                    quorvel.check(code, "quorvel_start")
                self.assertEqual(caught.exception.code, code)
                self.assertEqual(caught.exception.name, name)
                self.assertIn(name, str(caught.exception))
                self.assertIn("quorvel_start", str(caught.exception))

    def test_zero_passes_and_an_unknown_code_still_raises(self):
        self.assertEqual(quorvel.check(0), 0)
        with self.assertRaises(quorvel.QuorvelError) as caught:
            quorvel.check(1)
        self.assertEqual(caught.exception.code, 1)
        self.assertTrue(caught.exception.name.startswith("QUORVEL_"))

    def test_guid_forms_agree(self):
        u = uuid.UUID("01234567-89ab-cdef-0123-456789abcdef")
        expected = "{01234567-89AB-CDEF-0123-456789ABCDEF}"
        for form in (u, u.bytes_le, str(u), expected):
            with self.subTest(form=form):
                self.assertEqual(quorvel.guid_text(form), expected)
        record = quorvel.GUID.from_any(u)
        self.assertEqual((record.Data1, record.Data2, record.Data3), (0x01234567, 0x89AB, 0xCDEF))
        self.assertEqual(list(record.Data4), [0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF])
        with self.assertRaises(ValueError):
            quorvel.GUID.from_any(b"short")


class LibrarySearch(unittest.TestCase):
    def candidates(self, **env):
        saved = dict(os.environ)
        try:
            os.environ.pop("QUORVEL_LIBRARY", None)
            os.environ.update(env)
            return list(quorvel.library_candidates())
        finally:
            os.environ.clear()
            os.environ.update(saved)

    def test_a_named_library_is_the_only_candidate(self):
        self.assertEqual(self.candidates(QUORVEL_LIBRARY="/opt/q/libquorvel.so.1"),
                         ["/opt/q/libquorvel.so.1"])

    def test_loader_first_then_the_install_prefix(self):
        from quorvel import _library
        saved = _library._installed_library_dir
        _library._installed_library_dir = lambda: "/opt/prefix/lib"
        try:
            found = self.candidates()
        finally:
            _library._installed_library_dir = saved
        sonames = [c for c in found if "/" not in c]
        self.assertTrue(sonames and found[:len(sonames)] == sonames, found)
        self.assertEqual(found[len(sonames):], ["/opt/prefix/lib/" + s for s in sonames])


class LibraryCalls(unittest.TestCase):
    def test_library_codes_surface_as_exceptions(self):
        out = run_child("""
            def code_of(call):
                try:
                    call()
                except quorvel.QuorvelError as e:
                    return [e.code, e.name]
                return None

            node = quorvel.Node(level=0)
            out["guid_before_init"] = code_of(lambda: node.local_guid)
            out["deinit_before_init"] = code_of(lambda: quorvel.check(
                quorvel.load_library().quorvel_deinit(), "quorvel_deinit"))
            with node:
                out["second_init"] = code_of(lambda: quorvel.Node(level=0).__enter__())
                out["empty_values"] = code_of(lambda: node.broadcast_candidate([], 1))
                out["zero_source"] = code_of(
                    lambda: node.broadcast_best([1.0], 1, source=uuid.UUID(int=0)))
                out["empty_queue"] = list(node.candidates())
            out["guid_after_exit"] = code_of(lambda: node.local_guid)
            out["peers_after_exit"] = code_of(lambda: node.peer_count())
            out["wait_after_exit"] = code_of(lambda: node.wait_for_peers(1, timeout=0.1))
        """, loopback_ini())
        self.assertEqual(out["guid_before_init"], [3, "QUORVEL_INVALID_STATE"])
        self.assertEqual(out["deinit_before_init"], [2, "QUORVEL_WRONG_INIT_STATE"])
        self.assertEqual(out["second_init"], [2, "QUORVEL_WRONG_INIT_STATE"])
        self.assertEqual(out["empty_values"], [5, "QUORVEL_INVALID_ARGUMENT"])
        self.assertEqual(out["zero_source"], [5, "QUORVEL_INVALID_ARGUMENT"])
        self.assertEqual(out["empty_queue"], [])
        self.assertEqual(out["guid_after_exit"], [3, "QUORVEL_INVALID_STATE"])
        self.assertEqual(out["peers_after_exit"], [3, "QUORVEL_INVALID_STATE"])
        self.assertEqual(out["wait_after_exit"], [3, "QUORVEL_INVALID_STATE"])

    def test_peer_status_of_a_node_without_peers(self):
        out = run_child("""
            import time
            with quorvel.Node(level=0) as node:
                out["count"] = list(node.peer_count())
                out["count_fields"] = node.peer_count()._fields
                out["none_needed"] = node.wait_for_peers(0)
                begin = time.monotonic()
                out["timed_out"] = node.wait_for_peers(1, timeout=0.3)
                out["waited"] = time.monotonic() - begin
                out["at_once"] = node.wait_for_peers(1, timeout=0)
        """, loopback_ini())
        self.assertEqual(out["count"], [0, 0])
        self.assertEqual(out["count_fields"], ["outbound", "inbound"])
        self.assertTrue(out["none_needed"])
        self.assertFalse(out["timed_out"])
        self.assertGreaterEqual(out["waited"], 0.3)
        self.assertFalse(out["at_once"])

    def test_bounded_finalize_gives_up_on_a_peer_that_stays(self):
        port = free_ports(1)[0]
        out = run_child("""
            import socket, struct, time
            def unit(opcode, payload):
                return struct.pack("<IIB", 0x4449454D, len(payload), opcode) + payload
            guid = struct.pack("<IHHQ", 0x5EED0051, 0, 0x4000, 8) + bytes(8)
            with quorvel.Node(level=0, finalize_timeout=30.0) as node:
                peer = socket.create_connection(("127.0.0.1", %d), timeout=20)
                peer.sendall(unit(1, struct.pack("<H", 1) + guid))
                reply = b""
                while len(reply) < 34:
                    reply += peer.recv(34 - len(reply))
                out["reply_code"] = reply[9]
                deadline = time.monotonic() + 20
                while node.peer_count().inbound < 1 and time.monotonic() < deadline:
                    time.sleep(0.01)
                out["gave_up"] = node.finalize(timeout=0.3)
                peer.sendall(unit(6, b"\\x01"))
                out["finished"] = node.finalize(timeout=30.0)
                peer.close()
        """ % port, "[network]\nbind-address = 127.0.0.1\nbind-port = %d\n\n"
                    "[debug]\nlocal-only = true\n" % port)
        self.assertEqual(out["reply_code"], 0)
        self.assertFalse(out["gave_up"])
        self.assertTrue(out["finished"])

    def test_round_trip_through_loopback(self):
        out = run_child("""
            other = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")
            with quorvel.Node(level=0) as node:
                me = node.local_guid
                out["me"] = str(me)
                node.broadcast_candidate((1.5, -2.25, 3e300), 7)
                node.broadcast_candidate([4.0], 8, source=str(other))
                node.broadcast_best(iter([0.125, 6.5]), 2**63 + 5, source=other)
                out["has"] = [node.has_candidate(), node.has_best()]
                out["candidates"] = [[v, g, str(s)] for v, g, s in node.candidates()]
                out["best"] = [[v, g, str(s)] for v, g, s in node.best_solutions()]
                out["has_after"] = [node.has_candidate(), node.has_best()]
        """, loopback_ini())
        me = out["me"]
        other = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
        self.assertNotEqual(me, str(uuid.UUID(int=0)))
        self.assertEqual(out["has"], [True, True])
        self.assertCountEqual(out["candidates"], [[[1.5, -2.25, 3e300], 7, me],
                                                  [[4.0], 8, other]])
        self.assertEqual(out["best"], [[[0.125, 6.5], 2**63 + 5, other]])
        self.assertEqual(out["has_after"], [False, False])

    @unittest.skipIf(importlib.util.find_spec("numpy") is None, "numpy is not installed")
    def test_numpy_arrays_in_and_out(self):
        out = run_child("""
            import numpy
            with quorvel.Node(level=0, as_numpy=True) as node:
                node.broadcast_best(numpy.arange(6.0).reshape(2, 3)[:, ::2], 4)
                node.broadcast_candidate(numpy.array([1, 2], dtype=numpy.int32), 5)
                values, generation, _ = node.pop_best()
                out["best"] = [type(values).__name__, str(values.dtype), values.tolist(), generation]
                listed = node.pop_candidate(as_numpy=False)
                out["candidate"] = [type(listed[0]).__name__, listed[0]]
                out["empty"] = node.pop_best()
        """, loopback_ini())
        self.assertEqual(out["best"], ["ndarray", "float64", [0.0, 2.0, 3.0, 5.0], 4])
        self.assertEqual(out["candidate"], ["list", [1.0, 2.0]])
        self.assertIsNone(out["empty"])


if __name__ == "__main__":
    unittest.main()
