"""quorvel-run - lays out one libquorvel node per task and starts the program.

Every task gets a working directory DIR/JOB/TASK with its own quorvel.ini
(bind address and port) and node list (the peers its topology names), then
the program runs there. Under a Slurm step, with a host list and an index, the
launcher replaces itself with the program; with --local N it starts N tasks on
127.0.0.1 behind a start barrier, labels their output, ends them all when one
fails and returns that task's exit status.

Every task computes the same global table of (IPv4 address, port) on its own,
without talking to the others: tasks are numbered 0..N-1 over the hosts in
order, a host name is resolved to its IPv4 address, and the port of a task is
the base port plus its index among the tasks of its host.

The installed quorvel-run is the native command of tools/launcher, which
starts plain --local lines itself and hands every other line to this
launcher: what --local does here, it does there too (tests/launcher/
test_native.py holds the two to the same files, arguments and environment).

Standard library only, so that it runs under the system's python3. The
command tools/quorvel-run only loads this module: Python caches a
module's compiled form, while a script is compiled anew on every start,
which took longer than starting the tasks. The modules only some
placements need (subprocess, socket) are imported
where they are used: each costs milliseconds of start-up, and with --local
the tasks wait for every one of them.
"""

import collections
import ipaddress
import os
import re
import resource
import select
import signal
import sys
import time

PROGRAM_NAME = "quorvel-run"
EXIT_USAGE = 2
DEFAULT_BASE_PORT = 12001
DEFAULT_WORKDIR = "quorvel-work"
TOPOLOGIES = ("mesh", "ring", "ring2", "random:K")
SETTINGS_FILE = "quorvel.ini"
NODE_FILE = "nodes.txt"
# How long the tasks' process groups have between the signal passed on and
# SIGKILL, unless --grace says otherwise (srun's KillWait is 30 s).
GRACE_SECONDS = 10.0
DEFAULT_BARRIER_TIMEOUT = 120.0
EPHEMERAL_RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range"

HELP_EPILOG = ("""\
topologies (a node opens a session to every task of its list and accepts
anyone; payloads travel on the sessions a node opened, so a task hears from
the tasks whose lists name it):
  mesh       every task lists every other task (default)
  ring       task i lists only its successor i+1: it sends to i+1 and hears
             from its predecessor i-1 alone
  ring2      task i lists both neighbours i-1 and i+1, and hears from both
  random:K   every task lists K other tasks drawn from a seed all tasks share
             (random:K:SEED; the default seed is the Slurm job id, else 0);
             a task hears from the tasks that drew it

placement (the first that applies):
  --local N             N tasks on 127.0.0.1, started and waited for here
  --hosts LIST          HOST[:SLOTS],... with --index K
  --hostfile FILE       one "HOST", "HOST:SLOTS" or "HOST slots=SLOTS" a line,
                        '#' comments, with --index K
  a Slurm step          SLURM_PROCID, SLURM_NTASKS, SLURM_STEP_NODELIST,
                        SLURM_STEP_TASKS_PER_NODE, SLURM_LOCALID

the program:
  PROGRAM and relative paths among ARGS are resolved from the directory
  quorvel-run was started in: PROGRAM by PATH when it has no '/', else from
  there; an argument (or the value of --option=VALUE) that names an existing
  file or directory there is made absolute. Other arguments are passed as
  written; the program runs in its task directory, so a relative path that
  does not exist in the launch directory counts from the task directory.

environment of the program (all values plain text):
  QUORVEL_TASK        this task's id, 0..N-1
  QUORVEL_NTASKS      the number of tasks N
  QUORVEL_ADDRESS     the IPv4 address it listens on (also in quorvel.ini)
  QUORVEL_PORT        the port it listens on (also in quorvel.ini)
  QUORVEL_TOPOLOGY    the --topology given
  QUORVEL_PEERS       the task ids of its node list, comma-separated in
                      increasing order, e.g. "1,3" (empty: none)
  QUORVEL_HEARS_FROM  the task ids whose node lists name it, the same form
  QUORVEL_TASK_DIR    its task directory, its working directory
  QUORVEL_LAUNCH_DIR  the directory quorvel-run was started in
  QUORVEL_LEVEL       with --level, the log level for quorvel_init
  QUORVEL_READY_FD,   with --local, the start barrier: once ready, the task
  QUORVEL_GO_FD       writes one line (its id) to descriptor READY_FD and
                      closes it, then waits until descriptor GO_FD reads end
                      of file; quorvel-run closes the other end when every
                      task has written its line (or one ended first, or
                      --barrier-timeout passed), which releases all tasks at
                      the same instant. A program may ignore both.

running the tasks (with --local, unless said otherwise):
  ports       --base-port 0 picks a free block below (or above) this host's
              ephemeral port range, /proc/sys/net/ipv4/ip_local_port_range;
              a --base-port whose block overlaps that range is refused on
              any placement, since an outgoing connection may take such a
              port as its source port
  output      --label (default) prefixes every line of a task's standard
              output and error with "K: ", its id
  failures    when a task exits non-zero the others are ended (as srun
              --kill-on-bad-exit does) and quorvel-run exits with that
              task's status, naming it; --no-kill-on-bad-exit lets them run
  signals     SIGINT, SIGTERM and SIGHUP go to every task's process group
              (a wrapper script and what it started included); a group still
              there --grace seconds later (default %g) gets SIGKILL
  limits      every task starts with its soft RLIMIT_NOFILE raised to the
              hard limit (on every placement)

exit status: the program's (with --local: the first task that failed, else
0; 128+N when signal N stopped the run); 2 for a bad layout or command line,
with nothing started. The protocol has no authentication: bind only to a
trusted network.
""" % GRACE_SECONDS)


class LayoutError(Exception):
    """A layout that cannot be laid out; reported with exit status 2."""


# Named tuples rather than dataclasses: every task of a step starts this
# script, and the dataclasses module alone costs a sixth of its start-up.
class Task(collections.namedtuple("Task", "index host address port local_id peers")):
    __slots__ = ()

    @property
    def endpoint(self):
        return "%s:%d" % (self.address, self.port)


# Where the tasks are: hosts in order, tasks per host, the distribution of
# task ids over them, and which task this process is (None for all); under
# Slurm also what Slurm says about this task (node_id, local_id), checked
# against the computed table.
Placement = collections.namedtuple(
    "Placement", "hosts counts index job distribution seed node_id local_id",
    defaults=(None, "local", "block", 0, None, None))


# ------------------------------------------------------------------ parsing

def parse_topology(text):
    """'mesh', 'ring', 'ring2' or 'random:K[:SEED]' into (name, K, SEED)."""
    if text in ("mesh", "ring", "ring2"):
        return text, None, None
    match = re.fullmatch(r"random:(\d+)(?::(\d+))?", text or "")
    if match:
        seed = int(match.group(2)) if match.group(2) is not None else None
        return "random", int(match.group(1)), seed
    raise LayoutError("unknown topology %r: use one of %s" % (text, ", ".join(TOPOLOGIES)))


def parse_tasks_per_node(text):
    """Slurm's task counts per node, '2(x3),1' standing for 2,2,2,1."""
    counts = []
    for item in (text or "").split(","):
        match = re.fullmatch(r"\s*(\d+)(?:\(x(\d+)\))?\s*", item)
        if not match:
            raise LayoutError("cannot read the tasks per node %r" % text)
        counts.extend([int(match.group(1))] * int(match.group(2) or 1))
    return counts


def expand_hostlist(text, run=None):
    """A Slurm host list ('node[01-03,7],login1') as single host names, in
    order, through `scontrol show hostnames` (or `run` in its place)."""
    if not text or text.startswith("/"):
        # scontrol reads a file for a text that starts with '/'.
        raise LayoutError("not a host list: %r" % text)
    if "[" not in text:
        # Nothing to expand: the names are the list itself, and a machine
        # without Slurm's configuration can still read it.
        return [name for name in text.split(",") if name]
    import subprocess
    run = run or subprocess.run
    try:
        result = run(["scontrol", "show", "hostnames", text], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise LayoutError("cannot expand the host list %r with scontrol: %s" % (text, error))
    names = result.stdout.split()
    # scontrol prints "Invalid hostlist: ..." on standard output and exits 0.
    if result.returncode != 0 or not names or result.stdout.startswith("Invalid hostlist"):
        detail = (result.stderr or result.stdout).strip().splitlines()
        raise LayoutError("scontrol cannot expand the host list %r%s" %
                          (text, ": " + detail[-1] if detail else ""))
    return names


def parse_hosts(text):
    """'--hosts' text: HOST[:SLOTS],... into (hosts, counts)."""
    hosts, counts = [], []
    for item in text.split(","):
        item = item.strip()
        if not item:
            continue
        host, _, slots = item.partition(":")
        hosts.append(host)
        counts.append(parse_slots(slots, item) if slots else 1)
    if not hosts:
        raise LayoutError("--hosts names no host")
    return hosts, counts


def parse_hostfile(text, name="host file"):
    """MPI-style host file: 'HOST', 'HOST:SLOTS' or 'HOST slots=SLOTS' per
    line; blank lines and '#' comments are skipped."""
    hosts, counts = [], []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        host, _, slots = words[0].partition(":")
        for word in words[1:]:
            key, _, value = word.partition("=")
            if key in ("slots", "max_slots", "max-slots") and value:
                if key == "slots":
                    slots = value
            else:
                raise LayoutError("%s line %d: cannot read %r" % (name, number, word))
        hosts.append(host)
        counts.append(parse_slots(slots, "%s line %d" % (name, number)) if slots else 1)
    if not hosts:
        raise LayoutError("%s names no host" % name)
    return hosts, counts


def parse_slots(text, where):
    if not re.fullmatch(r"\d+", text) or int(text) < 1:
        raise LayoutError("%s: the slot count must be a whole number of at least 1" % where)
    return int(text)


# ------------------------------------------------------------------ placement

def slurm_placement(env, expand=expand_hostlist):
    """The placement of a Slurm step from its task's environment."""
    def number(name, fallback=None):
        value = env.get(name, fallback)
        if value is None or not re.fullmatch(r"\d+", str(value)):
            raise LayoutError("%s is %r, not a number" % (name, value))
        return int(value)

    # The job's variables describe the allocation, not the tasks started:
    # a batch script sees them all but runs alone.
    nodelist = env.get("SLURM_STEP_NODELIST")
    per_node = env.get("SLURM_STEP_TASKS_PER_NODE")
    if not nodelist or not per_node:
        raise LayoutError("not in a Slurm job step (SLURM_STEP_NODELIST and "
                          "SLURM_STEP_TASKS_PER_NODE are not set): start it with srun")
    hosts = expand(nodelist)
    counts = parse_tasks_per_node(per_node)
    if len(hosts) != len(counts):
        raise LayoutError("the step has %d hosts (%s) but task counts for %d (%s)" %
                          (len(hosts), nodelist, len(counts), per_node))
    ntasks = number("SLURM_NTASKS", env.get("SLURM_STEP_NUM_TASKS"))
    if sum(counts) != ntasks:
        raise LayoutError("SLURM_NTASKS is %d but the hosts hold %d tasks (%s)" %
                          (ntasks, sum(counts), per_node))
    job = "%s.%s" % (number("SLURM_JOB_ID", env.get("SLURM_JOBID")),
                     number("SLURM_STEP_ID", env.get("SLURM_STEPID")))
    distribution = (env.get("SLURM_DISTRIBUTION") or "block").split(":")[0].split(",")[0]
    if distribution == "plane":
        distribution = "plane=%d" % number("SLURM_DIST_PLANESIZE")
    return Placement(hosts=tuple(hosts), counts=tuple(counts), index=number("SLURM_PROCID"),
                     job=job, distribution=distribution, seed=number("SLURM_JOB_ID"),
                     node_id=number("SLURM_NODEID"), local_id=number("SLURM_LOCALID"))


def distribute(counts, distribution="block"):
    """Task id -> (host position, local id) for Slurm's task distributions
    over hosts that hold `counts` tasks each."""
    total = sum(counts)
    if distribution in ("block", "*", ""):
        order = [host for host, count in enumerate(counts) for _ in range(count)]
    elif distribution == "cyclic" or distribution.startswith("plane="):
        # Round robin over the hosts that still have room, one task (cyclic)
        # or a plane of tasks at a time.
        block = 1 if distribution == "cyclic" else int(distribution[6:] or 0)
        if block < 1:
            raise LayoutError("plane size must be at least 1")
        left = list(counts)
        order = []
        while len(order) < total:
            for host in range(len(counts)):
                take = min(block, left[host])
                order.extend([host] * take)
                left[host] -= take
    else:
        raise LayoutError("task distribution %r is not supported; use block, cyclic or plane" %
                          distribution)
    seen = [0] * len(counts)
    placed = []
    for host in order:
        placed.append((host, seen[host]))
        seen[host] += 1
    return placed


def resolve_ipv4(host):
    """A host name or IPv4 literal to the first IPv4 address it resolves to."""
    try:
        return str(ipaddress.IPv4Address(host))
    except ValueError:
        pass
    import socket
    try:
        infos = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError) as error:
        raise LayoutError("host %r does not resolve to an IPv4 address: %s" % (host, error))
    if not infos:
        raise LayoutError("host %r does not resolve to an IPv4 address" % host)
    return infos[0][4][0]


# ------------------------------------------------------------------ topology

def _splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
    return state, z ^ (z >> 31)


def random_peers(count, k, seed):
    """K distinct peers per task, the same on every machine: a generator
    written out here rather than Python's, whose draws may change between
    versions installed on different hosts."""
    state = seed & 0xFFFFFFFFFFFFFFFF
    lists = []
    for task in range(count):
        pool = [j for j in range(count) if j != task]
        for position in range(k):
            state, value = _splitmix64(state)
            pick = position + value % (len(pool) - position)
            pool[position], pool[pick] = pool[pick], pool[position]
        lists.append(tuple(sorted(pool[:k])))
    return lists


def topology_peers(topology, count, seed=0):
    """The node list (as task ids) of every task, in task order."""
    name, k, fixed_seed = parse_topology(topology)
    if name == "random":
        if k >= count:
            raise LayoutError("random:%d needs more than %d tasks" % (k, k))
        return random_peers(count, k, fixed_seed if fixed_seed is not None else seed)
    lists = []
    for task in range(count):
        if name == "mesh":
            peers = [j for j in range(count) if j != task]
        elif name == "ring":
            peers = [(task + 1) % count]
        else:
            peers = [(task - 1) % count, (task + 1) % count]
        lists.append(tuple(sorted(set(peers) - {task})))
    return lists


def hears_from(tasks, index):
    """The task ids whose node lists name task `index`."""
    return tuple(task.index for task in tasks if index in task.peers)


# ------------------------------------------------------------------ layout

def layout(hosts, counts, base_port, topology, distribution="block", seed=0,
           resolve=resolve_ipv4, ephemeral=None):
    """The global table: one Task per task id, with its host, IPv4 address,
    port (base port plus local id) and the task ids of its node list."""
    if len(hosts) != len(counts) or not hosts:
        raise LayoutError("%d hosts but %d task counts" % (len(hosts), len(counts)))
    total = sum(counts)
    if total < 1:
        raise LayoutError("the layout has no task")
    if not 1 <= base_port <= 65535:
        raise LayoutError("base port %d is outside 1..65535" % base_port)
    addresses = {}
    for host in hosts:
        if host not in addresses:
            addresses[host] = resolve(host)
    # A host whose own name resolves to loopback (Debian's 127.0.1.1 line)
    # would listen where the other hosts cannot reach it; loopback
    # addresses alone are one machine, and fine.
    loopback = [h for h, a in addresses.items() if ipaddress.IPv4Address(a).is_loopback]
    if loopback and len(loopback) < len(addresses):
        raise LayoutError("host %r resolves to the loopback address %s, which the other hosts "
                          "cannot reach; give it its network address in DNS or /etc/hosts" %
                          (loopback[0], addresses[loopback[0]]))
    # The same address under two names (or twice in a host list) takes the
    # next ports, so that no two tasks share an endpoint.
    placed = distribute(counts, distribution)
    taken = {}
    host_base = {}
    for position, host in enumerate(hosts):
        address = addresses[host]
        host_base[position] = taken.get(address, 0)
        taken[address] = host_base[position] + counts[position]
    highest = base_port + max(taken.values()) - 1
    if highest > 65535:
        raise LayoutError("port %d is above 65535 (base port %d, %d tasks on one address)" %
                          (highest, base_port, max(taken.values())))
    check_ephemeral(base_port, highest, ephemeral)
    peers = topology_peers(topology, total, seed)
    tasks = []
    for index, (position, local) in enumerate(placed):
        host = hosts[position]
        tasks.append(Task(index=index, host=host, address=addresses[host],
                          port=base_port + host_base[position] + local, local_id=local,
                          peers=peers[index]))
    return tasks


def check_own_entry(tasks, placement):
    """Under Slurm, the computed entry of this task must be where Slurm put
    it; otherwise the tasks would disagree about the table."""
    if placement.node_id is None:
        return
    task = tasks[placement.index]
    expected_host = placement.hosts[placement.node_id] if placement.node_id < len(
        placement.hosts) else None
    if task.host != expected_host or task.local_id != placement.local_id:
        raise LayoutError(
            "task %d was placed on %s as local task %s, but the %s distribution puts it on %s "
            "as local task %d" % (placement.index, expected_host, placement.local_id,
                                  placement.distribution, task.host, task.local_id))


# ------------------------------------------------------------------ files

def settings_text(task, allow_list=False):
    text = ("[general]\nnode-file = %s\n\n[network]\nbind-address = %s\nbind-port = %d\n" %
            (NODE_FILE, task.address, task.port))
    if allow_list:
        text += "allow-list = true\n"
    if not task.peers:
        # A node without peers would otherwise report an empty node list as
        # an error.
        text += "\n[debug]\nlocal-only = true\n"
    return text


def node_list_text(tasks, task):
    return "".join("%s\n" % tasks[peer].endpoint for peer in task.peers)


def task_directory(workdir, job, index):
    return os.path.join(workdir, job, str(index))


def check_allow_list(tasks):
    """With the allow-list on, a node takes connections only from the
    addresses of its own node list: every task must list an address of
    every task it hears from."""
    for task in tasks:
        listed = {tasks[peer].address for peer in task.peers}
        for sender in hears_from(tasks, task.index):
            if tasks[sender].address not in listed:
                raise LayoutError(
                    "--allow-list needs every task to list the tasks it hears from (mesh and "
                    "ring2 do): task %d would refuse task %d at %s" %
                    (task.index, sender, tasks[sender].address))


def prepare_directory(tasks, task, directory, allow_list=False):
    try:
        os.makedirs(directory, exist_ok=True)
        for name, text in ((SETTINGS_FILE, settings_text(task, allow_list)),
                           (NODE_FILE, node_list_text(tasks, task))):
            with open(os.path.join(directory, name), "w") as out:
                out.write(text)
    except OSError as error:
        raise LayoutError("cannot prepare %s: %s" % (directory, error))


def task_environment(base, tasks, task, directory, topology, level, launch_dir):
    env = dict(base)
    env.update({
        "QUORVEL_TASK": str(task.index),
        "QUORVEL_NTASKS": str(len(tasks)),
        "QUORVEL_ADDRESS": task.address,
        "QUORVEL_PORT": str(task.port),
        "QUORVEL_TOPOLOGY": topology,
        "QUORVEL_PEERS": ",".join(str(p) for p in task.peers),
        "QUORVEL_HEARS_FROM": ",".join(str(p) for p in hears_from(tasks, task.index)),
        "QUORVEL_TASK_DIR": directory,
        "QUORVEL_LAUNCH_DIR": launch_dir,
    })
    if level is not None:
        env["QUORVEL_LEVEL"] = str(level)
    return env


def describe(tasks, task, directory):
    peers = " ".join("%d=%s" % (p, tasks[p].endpoint) for p in task.peers) or "none"
    return "%s: task %d of %d at %s in %s, peers %s" % (
        PROGRAM_NAME, task.index, len(tasks), task.endpoint, directory, peers)


def find_program(program, env):
    """The program's path, found before the launcher leaves its directory."""
    if os.sep in program:
        path = os.path.abspath(program)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
        raise LayoutError("program %r is missing or not executable" % program)
    # As shutil.which searches, written out: shutil and what it imports
    # cost milliseconds of every start.
    search = env.get("PATH", os.defpath)
    for directory in search.split(os.pathsep) if search else ():
        path = os.path.join(directory, program)
        if os.path.exists(path) and os.access(path, os.X_OK) and not os.path.isdir(path):
            return os.path.abspath(path)
    raise LayoutError("program %r is not found on PATH" % program)


def ephemeral_range(path=EPHEMERAL_RANGE_FILE):
    """(first, last) of this host's ephemeral ports, or None when unknown."""
    try:
        with open(path) as source:
            first, last = (int(word) for word in source.read().split()[:2])
    except (OSError, ValueError):
        return None
    return (first, last) if 0 < first <= last else None


def check_ephemeral(first, last, ephemeral):
    """Listening ports must lie outside the ephemeral range: a node retrying
    a connect to a neighbour that is not listening yet can be given that very
    port as its source port (a TCP self-connect), and the neighbour then
    cannot bind it."""
    if ephemeral and first <= ephemeral[1] and last >= ephemeral[0]:
        below = ephemeral[0] - (last - first + 1)
        raise LayoutError(
            "ports %d-%d overlap this host's ephemeral port range %d-%d (%s), from which the "
            "kernel picks the source ports of outgoing connections: a node could find its port "
            "taken by a connection; use a base port of at most %d, or above %d" % (
                first, last, ephemeral[0], ephemeral[1], EPHEMERAL_RANGE_FILE, below,
                ephemeral[1]))


def free_port_block(count, attempts=200, ephemeral=None):
    """A base port whose next `count` ports were all free on 127.0.0.1,
    outside the ephemeral range `ephemeral`.

    Inside a block of ports reserved for this run (QUORVEL_PORT_BASE,
    QUORVEL_PORT_COUNT, as the test wrapper tests/support/isolated sets when
    a test shares the host's network) only that block is searched."""
    import socket
    first = int(os.environ.get("QUORVEL_PORT_BASE", "0"))
    size = int(os.environ.get("QUORVEL_PORT_COUNT", "0"))
    if first > 0 and size > 0:
        bases = range(first, first + size - count + 1)
    else:
        low, high = ephemeral or (32768, 60999)
        # Below the range from 10000 up (or from 1025 when the range starts
        # low), and above it.
        lowest = 10000 if low - count >= 10000 else 1025
        candidates = list(range(lowest, low - count + 1)) + list(range(high + 1, 65536 - count))
        if not candidates:
            raise LayoutError("no block of %d ports lies outside the ephemeral range %d-%d" %
                              (count, low, high))
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.bind(("127.0.0.1", 0))
            start = probe.getsockname()[1]
        finally:
            probe.close()
        bases = [candidates[(start + attempt * 97) % len(candidates)] for attempt in range(attempts)]
    for base in bases:
        held = []
        try:
            for port in range(base, base + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                held.append(s)
                s.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise LayoutError("found no %d free consecutive ports on 127.0.0.1" % count)


def resolve_arguments(command, launch_dir):
    """The program's arguments with every relative path that names an
    existing file or directory of the launch directory made absolute, so
    that `quorvel-run --local 4 -- python3 my_island.py` finds my_island.py
    as the program path itself is found: from where the user launched. An
    `--option=path` counts by its value. Anything else is left as written
    (and a relative path in it then counts from the task directory)."""
    def resolve(text):
        if not text or os.path.isabs(text) or text.startswith("-"):
            return text
        candidate = os.path.join(launch_dir, text)
        return os.path.normpath(candidate) if os.path.exists(candidate) else text

    resolved = [command[0]]
    for argument in command[1:]:
        option, equals, value = argument.partition("=")
        if equals and option.startswith("-"):
            resolved.append(option + "=" + resolve(value))
        else:
            resolved.append(resolve(argument))
    return resolved


def raise_descriptor_limit():
    """Raises the soft RLIMIT_NOFILE to the hard limit for the tasks: a node
    holds one descriptor per session, and many systems start processes at a
    soft limit of 1024 while the hard limit allows far more."""
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != soft:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass  # as high as it goes; the node warns when it is too low


# ------------------------------------------------------------------ running

# The options parse_plain_arguments reads: name -> (attribute, conversion),
# a conversion of None for a flag that sets the value given.
PLAIN_OPTIONS = {
    "--topology": ("topology", str), "--base-port": ("base_port", int),
    "--workdir": ("workdir", str), "--level": ("level", int), "--hosts": ("hosts", str),
    "--hostfile": ("hostfile", str), "--local": ("local", int), "--index": ("index", int),
    "--grace": ("grace", float), "--barrier-timeout": ("barrier_timeout", float),
    "--allow-list": ("allow_list", None, True), "--label": ("label", None, True),
    "--no-label": ("label", None, False), "--kill-on-bad-exit": ("kill_on_bad_exit", None, True),
    "--no-kill-on-bad-exit": ("kill_on_bad_exit", None, False),
}


class Arguments:
    """The parsed command line, as argparse's namespace holds it."""

    def __init__(self, **values):
        self.__dict__.update(values)


def parse_plain_arguments(argv):
    """The command line when it is plain: every option once, spelled out,
    its value beside it or after '=' and not starting with '-', and valid.
    None for anything else, which argparse then reads (and explains). The
    launcher starts without importing argparse (with what it imports, a
    third of its start-up) for the command lines it is mostly given."""
    values = dict(topology="mesh", base_port=DEFAULT_BASE_PORT, workdir=DEFAULT_WORKDIR,
                  level=None, allow_list=False, hosts=None, hostfile=None, local=None,
                  index=None, label=None, kill_on_bad_exit=True, grace=GRACE_SECONDS,
                  barrier_timeout=DEFAULT_BARRIER_TIMEOUT)
    seen = set()
    position = 0
    while position < len(argv) and argv[position].startswith("-") and argv[position] != "--":
        name, equals, value = argv[position].partition("=")
        option = PLAIN_OPTIONS.get(name)
        if option is None or option[0] in seen:
            return None
        seen.add(option[0])
        position += 1
        if option[1] is None:
            if equals:
                return None
            values[option[0]] = option[2]
            continue
        if not equals:
            if position == len(argv):
                return None
            value = argv[position]
            position += 1
        if value.startswith("-"):
            return None
        try:
            values[option[0]] = option[1](value)
        except ValueError:
            return None
    command = argv[position + 1:] if argv[position:position + 1] == ["--"] else argv[position:]
    if (not command or values["level"] not in (None, 0, 1, 2, 3, 4, 5) or
            len(seen & {"hosts", "hostfile", "local"}) > 1 or
            ("hosts" in seen or "hostfile" in seen) != ("index" in seen) or
            not values["barrier_timeout"] > 0 or not values["grace"] >= 0):
        return None
    if values["label"] is None:
        values["label"] = values["local"] is not None
    return Arguments(command=list(command), **values)


def parse_arguments(argv):
    args = parse_plain_arguments(argv)
    return args if args is not None else parse_any_arguments(argv)


def parse_any_arguments(argv):
    import argparse

    parser = argparse.ArgumentParser(
        prog=PROGRAM_NAME, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [--topology T] [--base-port P] [--workdir DIR] [--level L] [--allow-list]\n"
              "       [--hosts LIST | --hostfile FILE --index K | --local N]\n"
              "       [--[no-]label] [--[no-]kill-on-bad-exit] [--grace S] [--barrier-timeout S]\n"
              "       -- PROGRAM [ARGS...]",
        description="Lay out one libquorvel node per task (quorvel.ini and node list in "
                    "DIR/JOB/TASK) and start PROGRAM there.",
        epilog=HELP_EPILOG)
    parser.add_argument("--topology", default="mesh", metavar="T",
                        help="mesh (default), ring, ring2 or random:K[:SEED]")
    parser.add_argument("--base-port", type=int, default=DEFAULT_BASE_PORT, metavar="P",
                        help="port of the first task of every host (default %d); with "
                             "--local, 0 picks free ports" % DEFAULT_BASE_PORT)
    parser.add_argument("--workdir", default=DEFAULT_WORKDIR, metavar="DIR",
                        help="where the task directories go (default ./%s)" % DEFAULT_WORKDIR)
    parser.add_argument("--level", type=int, choices=range(0, 6), metavar="L",
                        help="log level 0..5 for the program, as QUORVEL_LEVEL")
    parser.add_argument("--allow-list", action="store_true",
                        help="every node takes inbound connections only from the addresses of "
                             "its node list (allow-list = true; off by default); needs a "
                             "topology in which every task lists the tasks it hears from")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--hosts", metavar="LIST", help="HOST[:SLOTS],... (needs --index)")
    where.add_argument("--hostfile", metavar="FILE", help="host file (needs --index)")
    where.add_argument("--local", type=int, metavar="N", help="N tasks on 127.0.0.1")
    parser.add_argument("--index", type=int, metavar="K", help="this task's id with a host list")
    parser.add_argument("--label", action=argparse.BooleanOptionalAction, default=None,
                        help="with --local, prefix every line the tasks write with the task's "
                             "index, as srun --label does (on by default with --local)")
    parser.add_argument("--kill-on-bad-exit", action=argparse.BooleanOptionalAction,
                        default=True,
                        help="with --local, end the other tasks when one exits non-zero "
                             "(default); --no-kill-on-bad-exit lets them run on")
    parser.add_argument("--grace", type=float, default=GRACE_SECONDS, metavar="S",
                        help="with --local, seconds between a signal passed on to the tasks' "
                             "process groups and SIGKILL (default %g)" % GRACE_SECONDS)
    parser.add_argument("--barrier-timeout", type=float, default=DEFAULT_BARRIER_TIMEOUT,
                        metavar="S",
                        help="with --local, open the start barrier after S seconds even if "
                             "not every task has arrived (default %g)" % DEFAULT_BARRIER_TIMEOUT)
    parser.add_argument("command", nargs=argparse.REMAINDER, metavar="-- PROGRAM [ARGS...]")
    args = parser.parse_args(argv)
    if args.command and args.command[0] == "--":
        args.command = args.command[1:]
    if not args.command:
        parser.error("no program given after --")
    if (args.hosts is not None or args.hostfile is not None) != (args.index is not None):
        parser.error("--index goes with --hosts or --hostfile, and they need it")
    if args.label is None:
        args.label = args.local is not None
    if not args.barrier_timeout > 0 or not args.grace >= 0:
        parser.error("--barrier-timeout must be positive and --grace not negative")
    return args


def placement_of(args, env):
    if args.local is not None:
        if args.local < 1:
            raise LayoutError("--local needs at least 1 task")
        return Placement(hosts=("127.0.0.1",), counts=(args.local,))
    if args.hosts is not None or args.hostfile is not None:
        if args.hosts is not None:
            hosts, counts = parse_hosts(args.hosts)
        else:
            try:
                with open(args.hostfile) as source:
                    hosts, counts = parse_hostfile(source.read(), args.hostfile)
            except OSError as error:
                raise LayoutError("cannot read the host file: %s" % error)
        return Placement(hosts=tuple(hosts), counts=tuple(counts), index=args.index)
    if "SLURM_PROCID" in env or "SLURM_JOB_ID" in env:
        return slurm_placement(env)
    raise LayoutError("no placement: run under srun, or give --hosts/--hostfile with --index, "
                      "or --local N")


def plan(args, env):
    """Everything checked before anything starts: (tasks, placement)."""
    placement = placement_of(args, env)
    base_port = args.base_port
    ephemeral = ephemeral_range()
    if base_port == 0 and args.local is not None:
        base_port = free_port_block(args.local, ephemeral=ephemeral)
    tasks = layout(placement.hosts, placement.counts, base_port, args.topology,
                   placement.distribution, placement.seed, ephemeral=ephemeral)
    if args.allow_list:
        check_allow_list(tasks)
    if placement.index is not None:
        if not 0 <= placement.index < len(tasks):
            raise LayoutError("task index %d is outside 0..%d" % (placement.index, len(tasks) - 1))
        check_own_entry(tasks, placement)
    return tasks, placement


class TaskProcess:
    """A task started by os.posix_spawn: its pid, and its exit code once
    reaped (negative for the signal that ended it), as Popen would keep."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def wait(self):
        if self.returncode is None:
            try:
                _, raw = os.waitpid(self.pid, 0)
                self.returncode = os.waitstatus_to_exitcode(raw)
            except ChildProcessError:
                self.returncode = 0
        return self.returncode


def keep_descriptors_from_tasks(keep=()):
    """Marks every descriptor above standard error that this launcher was
    given close-on-exec, except `keep`: a task gets only the descriptors
    meant for it, whatever its starter left open."""
    try:
        entries = os.listdir("/proc/self/fd")
    except OSError:
        return
    for entry in entries:
        fd = int(entry)
        if fd > 2 and fd not in keep:
            try:
                os.set_inheritable(fd, False)
            except OSError:
                pass  # the directory's own descriptor, closed since


def spawn_task(program, command, directory, env, stdout=None, stderr=None):
    """Starts one task in `directory`, in a process group of its own, with
    standard input from /dev/null and the signals Python ignores back at
    their defaults. os.posix_spawn rather than subprocess: the subprocess
    module alone takes longer to import than starting all the tasks, and
    posix_spawn returns once the program is executing. It cannot change
    the child's directory, so the launcher enters it for the moment of the
    spawn (it is single-threaded and uses absolute paths only)."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0)]
    for target, fd in ((1, stdout), (2, stderr)):
        if fd is not None:
            actions.append((os.POSIX_SPAWN_DUP2, fd, target))
    # O_PATH: the way back needs no read permission on the directory.
    here = os.open(".", getattr(os, "O_PATH", os.O_RDONLY) | getattr(os, "O_DIRECTORY", 0))
    try:
        os.chdir(directory)
        try:
            return TaskProcess(os.posix_spawn(
                program, command, env, file_actions=actions, setpgroup=0,
                setsigdef=[s for s in (signal.SIGPIPE, getattr(signal, "SIGXFSZ", None)) if s]))
        finally:
            os.fchdir(here)
    finally:
        os.close(here)


class LocalStep:
    """The tasks of --local N on this machine, watched from one event loop.

    Every task runs in a process group of its own (so that a terminal's
    Ctrl-C reaches the launcher alone, which passes it on once) and every
    signal the launcher passes on goes to the whole group: a wrapper such as
    `sh -c '...; exec python ...'` and whatever it started get it too. A group
    left running --grace seconds after a signal is killed.

    The loop waits on descriptors only: the start barrier's ready pipe, the
    tasks' output pipes (with --label) and the pipe Python's signal handling
    writes to on SIGCHLD and the forwarded signals; nothing is polled.
    """

    def __init__(self, tasks, args, program, command, workdir, launch_dir):
        self.tasks = tasks
        self.args = args
        self.program = program
        self.command = command
        self.workdir = workdir
        self.launch_dir = launch_dir
        self.children = {}  # task index -> TaskProcess
        self.status = 0
        self.failed_task = None
        self.stopping = None  # the signal being passed on, and when
        self.kill_at = None
        self.give_up_at = None
        self.ready = set()
        self.released = False
        self.streams = {}  # descriptor -> (task index, output stream, partial line)
        self.width = len(str(len(tasks) - 1))

    # ------------------------------------------------------------ barrier

    def open_barrier(self):
        # os.pipe gives descriptors that a child does not inherit; the task
        # gets exactly the two ends it uses, never the go pipe's write end,
        # so the launcher's close is the one that counts.
        self.ready_read, self.ready_write = os.pipe()
        self.go_read, self.go_write = os.pipe()
        os.set_blocking(self.ready_read, False)
        os.set_inheritable(self.ready_write, True)
        os.set_inheritable(self.go_read, True)

    def release(self):
        """Opens the barrier: every task blocked on its go descriptor sees
        end of file at the same instant."""
        if not self.released:
            self.released = True
            os.close(self.go_write)

    def take_ready_lines(self):
        try:
            data = os.read(self.ready_read, 4096)
        except BlockingIOError:
            return
        for word in data.decode(errors="replace").split():
            if word.isdigit():
                self.ready.add(int(word))
        self.release_when_all_arrived()

    def release_when_all_arrived(self):
        if len(self.ready) >= len(self.tasks):
            self.release()

    # ------------------------------------------------------------ output

    def label(self, index):
        return ("%*d: " % (self.width, index)).encode()

    def take_output(self, fd):
        index, stream, partial = self.streams[fd]
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return
        if not data:
            if partial:
                self.write_lines(stream, index, [partial])
            del self.streams[fd]
            os.close(fd)
            return
        lines = (partial + data).split(b"\n")
        self.streams[fd] = (index, stream, lines.pop())
        self.write_lines(stream, index, lines)

    def write_lines(self, stream, index, lines):
        prefix = self.label(index)
        stream.write(b"".join(prefix + line + b"\n" for line in lines))
        stream.flush()

    # ------------------------------------------------------------ tasks

    def start(self):
        for task in self.tasks:
            directory = task_directory(self.workdir, "local", task.index)
            prepare_directory(self.tasks, task, directory, self.args.allow_list)
        self.open_barrier()
        keep_descriptors_from_tasks(keep=(self.ready_write, self.go_read))
        for task in self.tasks:
            directory = task_directory(self.workdir, "local", task.index)
            print(describe(self.tasks, task, directory), file=sys.stderr, flush=True)
            env = task_environment(os.environ, self.tasks, task, directory, self.args.topology,
                                   self.args.level, self.launch_dir)
            env["QUORVEL_READY_FD"] = str(self.ready_write)
            env["QUORVEL_GO_FD"] = str(self.go_read)
            outputs = {}
            if self.args.label:
                for name, stream in (("stdout", sys.stdout.buffer), ("stderr", sys.stderr.buffer)):
                    read_end, write_end = os.pipe()
                    os.set_blocking(read_end, False)
                    outputs[name] = write_end
                    self.streams[read_end] = (task.index, stream, b"")
            try:
                # Tasks share no standard input: N readers of one stream
                # would each get an arbitrary part of it.
                self.children[task.index] = spawn_task(
                    self.program, self.command, directory, env, outputs.get("stdout"),
                    outputs.get("stderr"))
            finally:
                for write_end in outputs.values():
                    os.close(write_end)
        os.close(self.ready_write)
        os.close(self.go_read)

    def signal_groups(self, signum):
        for child in self.children.values():
            try:
                os.killpg(child.pid, signum)
            except (ProcessLookupError, PermissionError):
                pass

    def groups_left(self):
        """Whether a live process of any task's group is still there (a task
        that ended may have left children behind in its group). Read from
        /proc rather than asked with killpg(pgid, 0), which also counts the
        zombies that the orphans' new parent has not reaped yet."""
        groups = {child.pid for child in self.children.values()}
        try:
            entries = os.listdir("/proc")
        except OSError:
            entries = None
        if entries is None:
            return self._groups_signalable(groups)
        for entry in entries:
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as source:
                    fields = source.read().rpartition(")")[2].split()
            except OSError:
                continue
            if len(fields) > 2 and fields[0] != "Z" and int(fields[2]) in groups:
                return True
        return False

    @staticmethod
    def _groups_signalable(groups):
        for group in groups:
            try:
                os.killpg(group, 0)
                return True
            except (ProcessLookupError, PermissionError):
                pass
        return False

    def stop(self, signum, why=None):
        """Passes `signum` on to every task's group; a group still there
        --grace seconds later is killed."""
        if why:
            print("%s: %s" % (PROGRAM_NAME, why), file=sys.stderr, flush=True)
        if self.stopping is None:
            self.stopping = signum
            self.kill_at = time.monotonic() + self.args.grace
        self.signal_groups(signum)

    def reap(self):
        for index, child in self.children.items():
            if child.returncode is not None:
                continue
            try:
                pid, raw = os.waitpid(child.pid, os.WNOHANG)
            except ChildProcessError:
                pid, raw = child.pid, 0
            if pid == 0:
                continue
            code = os.waitstatus_to_exitcode(raw)
            child.returncode = code
            code = 128 - code if code < 0 else code
            # A task that ends before it is ready (or never uses the
            # barrier) must not hold the others back: it counts as arrived.
            self.ready.add(index)
            self.release_when_all_arrived()
            if code == 0:
                continue
            if self.stopping is not None:
                continue  # ended by the signal passed on
            print("%s: task %d exited with status %d" % (PROGRAM_NAME, index, code),
                  file=sys.stderr, flush=True)
            if self.failed_task is not None:
                continue
            self.status = code
            self.failed_task = index
            others = [i for i, c in self.children.items() if c.returncode is None]
            if others and self.args.kill_on_bad_exit:
                self.stop(signal.SIGTERM, "ending task%s %s because task %d failed "
                          "(--no-kill-on-bad-exit lets them run on)" % (
                              "s" if len(others) > 1 else "", ", ".join(map(str, others)),
                              index))

    def running(self):
        return any(child.returncode is None for child in self.children.values())

    def run(self):
        wake_read, wake_write = os.pipe()
        os.set_blocking(wake_read, False)
        os.set_blocking(wake_write, False)
        received = []

        def on_signal(signum, _frame):
            received.append(signum)

        old_wakeup = signal.set_wakeup_fd(wake_write)
        handled = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
        for signum in handled + (signal.SIGCHLD,):
            signal.signal(signum, on_signal)
        deadline = (time.monotonic() + self.args.barrier_timeout)
        try:
            self.start()
            while self.running() or self.streams or (self.stopping and self.groups_left()):
                while received:
                    signum = received.pop(0)
                    if signum in handled:
                        self.stop(signum)
                self.reap()
                now = time.monotonic()
                if not self.released and now >= deadline:
                    self.release()
                if self.kill_at is not None and now >= self.kill_at:
                    self.signal_groups(signal.SIGKILL)
                    self.kill_at = None
                    self.give_up_at = now + max(self.args.grace, 5.0)
                if self.give_up_at is not None and now >= self.give_up_at:
                    break  # a process that even SIGKILL does not end
                if not (self.running() or self.streams or (self.stopping and self.groups_left())):
                    break
                waits = [d for d in (self.kill_at, None if self.released else deadline) if d]
                # At most a day at a time: select refuses a timeout as long as
                # --barrier-timeout or --grace may ask (1e300 s), and the loop
                # looks again anyway.
                timeout = min(max(min(waits) - now, 0.0), 86400.0) if waits else None
                if self.stopping is not None and not self.running() and not self.streams:
                    # Only stray members of a group are left: their end
                    # sends no signal here, so look again now and then.
                    timeout = 0.05 if timeout is None else min(timeout, 0.05)
                readers = [wake_read] + list(self.streams)
                if not self.released:
                    readers.append(self.ready_read)
                ready, _, _ = select.select(readers, [], [], timeout)
                for fd in ready:
                    if fd == wake_read:
                        try:
                            os.read(wake_read, 512)
                        except BlockingIOError:
                            pass
                    elif fd == getattr(self, "ready_read", None):
                        self.take_ready_lines()
                    elif fd in self.streams:
                        self.take_output(fd)
        finally:
            signal.set_wakeup_fd(old_wakeup)
            for signum in handled + (signal.SIGCHLD,):
                signal.signal(signum, signal.SIG_DFL)
            # Stop only what this launcher started, should it leave early.
            for child in self.children.values():
                if child.returncode is None:
                    try:
                        os.killpg(child.pid, signal.SIGKILL)
                    except (ProcessLookupError, PermissionError):
                        pass
                    child.wait()
            for fd in list(self.streams) + [wake_read, wake_write]:
                os.close(fd)
            if hasattr(self, "ready_read"):
                os.close(self.ready_read)
            if hasattr(self, "go_write") and not self.released:
                os.close(self.go_write)
        if self.stopping is not None and self.failed_task is None:
            return 128 + self.stopping
        return self.status


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    launch_dir = os.getcwd()
    workdir = os.path.abspath(args.workdir)
    try:
        program = find_program(args.command[0], os.environ)
        command = resolve_arguments(args.command, launch_dir)
        tasks, placement = plan(args, os.environ)
        raise_descriptor_limit()
        if args.local is not None:
            return LocalStep(tasks, args, program, command, workdir, launch_dir).run()
        if not re.fullmatch(r"[A-Za-z0-9_.-]+", placement.job):
            raise LayoutError("job name %r is not a plain directory name" % placement.job)
        task = tasks[placement.index]
        directory = task_directory(workdir, placement.job, task.index)
        prepare_directory(tasks, task, directory, args.allow_list)
        env = task_environment(os.environ, tasks, task, directory, args.topology, args.level,
                               launch_dir)
        print(describe(tasks, task, directory), file=sys.stderr, flush=True)
        os.chdir(directory)
    except LayoutError as error:
        print("%s: %s" % (PROGRAM_NAME, error), file=sys.stderr)
        return EXIT_USAGE
    try:
        os.execve(program, command, env)
    except OSError as error:
        print("%s: cannot start %s: %s" % (PROGRAM_NAME, program, error), file=sys.stderr)
        return 127
