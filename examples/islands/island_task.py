#!/usr/bin/env python3
"""Starts one island of a demo run, as the program quorvel-run runs for
every task (on this machine with --local, or on the hosts of a Slurm
step).

quorvel-run has already written the task's quorvel.ini and node list into
the task directory, which is the working directory here, and says in the
environment which task this is (QUORVEL_TASK) and which tasks list it
(QUORVEL_HEARS_FROM). The demo wrote one plan for all tasks (the file
named on the command line): per task the island's command. This program
adds --expect-peers (the number of tasks it will hear from) and
--expect-outbound (the number it lists and sends to), sends the
island's output to output.log, records who it is in task.json, runs the
island and records its exit status in exit-status, which is also its own.

Usage: island_task.py PLAN.json
"""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path


def task_ids(text):
    return [int(t) for t in (text or "").split(",") if t.strip()]


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: island_task.py PLAN.json\n")
        return 2
    plan = json.loads(Path(argv[1]).read_text())
    task = int(os.environ["QUORVEL_TASK"])
    hears_from = task_ids(os.environ.get("QUORVEL_HEARS_FROM"))
    command = list(plan["commands"][task])
    if not plan["isolated"]:
        command += ["--expect-peers", str(len(hears_from)),
                    "--expect-outbound", str(len(task_ids(os.environ.get("QUORVEL_PEERS"))))]

    output = open("output.log", "w")
    os.dup2(output.fileno(), 1)
    os.dup2(output.fileno(), 2)
    # The launcher's start barrier (QUORVEL_READY_FD, QUORVEL_GO_FD) is the
    # island's to join: its two descriptors go on to it.
    barrier = [int(os.environ[name]) for name in ("QUORVEL_READY_FD", "QUORVEL_GO_FD")
               if os.environ.get(name, "").isdigit()]
    try:
        island = subprocess.Popen(command, stdin=subprocess.DEVNULL, pass_fds=barrier)
    except OSError as error:
        # For example a program that is not at this path on this host.
        sys.stderr.write("island_task: cannot start %s: %s\n" % (command[0], error))
        Path("exit-status").write_text("127\n")
        return 127
    Path("task.json").write_text(json.dumps({
        "task": task,
        "address": os.environ.get("QUORVEL_ADDRESS"),
        "port": os.environ.get("QUORVEL_PORT"),
        "peers": task_ids(os.environ.get("QUORVEL_PEERS")),
        "hears_from": hears_from,
        "island_pid": island.pid,
        # Slurm names the host a task runs on; hosts may share a kernel name.
        "host": os.environ.get("SLURMD_NODENAME") or os.uname().nodename,
    }))

    def forward(signum, _frame):
        island.send_signal(signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, forward)
    status = island.wait()
    status = status if status >= 0 else 128 - status
    Path("exit-status").write_text("%d\n" % status)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
