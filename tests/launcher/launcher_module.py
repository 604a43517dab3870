"""Loads the launcher's module (quorvel_run.py, beside the command
tools/quorvel-run), and small helpers the launcher tests share."""

import importlib.machinery
import importlib.util
import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
LAUNCHER = Path(os.environ.get("QUORVEL_RUN") or REPO / "tools" / "quorvel-run")
# The command the tests start: the Python launcher under this interpreter,
# or the native quorvel-run when QUORVEL_RUN_NATIVE names it (the same tests
# then hold it to the same behaviour).
NATIVE = os.environ.get("QUORVEL_RUN_NATIVE")
COMMAND = [NATIVE] if NATIVE else [sys.executable, str(LAUNCHER)]


def load():
    if "quorvel_run" in sys.modules:
        return sys.modules["quorvel_run"]
    loader = importlib.machinery.SourceFileLoader("quorvel_run",
                                                  str(LAUNCHER.parent / "quorvel_run.py"))
    module_spec = importlib.util.spec_from_loader("quorvel_run", loader)
    module = importlib.util.module_from_spec(module_spec)
    sys.modules["quorvel_run"] = module
    loader.exec_module(module)
    return module


def expected_senders(topology, count):
    """Whom task i hears from, written out from the topologies' meaning
    rather than from the launcher's code."""
    if count == 1:
        return [set() for _ in range(count)]
    if topology == "mesh":
        return [set(range(count)) - {i} for i in range(count)]
    if topology == "ring":
        return [{(i - 1) % count} for i in range(count)]
    if topology == "ring2":
        return [{(i - 1) % count, (i + 1) % count} - {i} for i in range(count)]
    raise ValueError(topology)


def read_probe_report(path):
    """probe.txt of a quorvel_probe run as a dict; 'heard' as a set."""
    report = {}
    for line in Path(path).read_text().splitlines():
        key, _, value = line.partition(" ")
        report[key] = value
    heard = report.get("heard", "")
    report["heard"] = {int(v) for v in heard.split(",") if v}
    for key in ("task", "pid", "started_ns", "heard_all_ns", "finalize", "status"):
        if key in report:
            report[key] = int(report[key])
    return report
