"""What every Python island of the demo does around its optimiser, the
mirror of island_runtime.cpp: the options all island programs share, the
"island ..." lines a launcher reads, the warm-up that greets the peers until
they are heard from and the launcher's start barrier releases every island
together, migrants in and out, and the end (a final exchange, the summary,
leave).

Migrant convention (the same in every island): a payload is the decision
vector followed by its objective value. A receiver takes that value as it
is, or with --reevaluate evaluates the vector itself. Greetings travel with
generation 0 and are not migrants: they are not counted, and every migrant
carries generation 1 or more.
"""

import argparse
import math
import os
import select
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "python"))
sys.path.insert(0, HERE)
import quorvel  # noqa: E402
import problems  # noqa: E402

MAX_POPS_PER_EXCHANGE = 64
# The warm-up greets the peers this often, and looks for their greetings
# every ARRIVAL_POLL: the last greeting an island waits for is seen within a
# millisecond, while the greetings themselves stay few.
GREETING_INTERVAL = 0.02
ARRIVAL_POLL = 0.001
FINAL_EXCHANGE_INTERVAL = 0.005
# Largest payload, in doubles, that a peer accepts; one of them is the fitness.
MAX_PAYLOAD_VALUES = 8185
MAX_DIMENSION = MAX_PAYLOAD_VALUES - 1


class _HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """The defaults in the help, at the terminal's width as argparse finds
    it, but without importing shutil for it (with its compression modules):
    argparse makes a formatter for every option it is given, so each island
    would pay for that at every start, for a help text rarely shown."""

    def __init__(self, prog):
        try:
            width = int(os.environ["COLUMNS"])
        except (KeyError, ValueError):
            try:
                width = os.get_terminal_size(sys.__stdout__.fileno()).columns
            except (AttributeError, ValueError, OSError):
                width = 80
        super().__init__(prog, width=max(width - 2, 11))


def island_parser(description, algorithms=None, default_algorithm=None):
    """The options every island program takes (those of quorvel_island)."""
    p = argparse.ArgumentParser(description=description, formatter_class=_HelpFormatter)
    p.add_argument("--function", default="rastrigin", choices=problems.NAMES,
                   help="objective to minimise")
    p.add_argument("--dim", type=int, default=20, help="number of decision variables")
    p.add_argument("--problem-seed", type=int, default=1,
                   help="shift and rotation of the -sr problems (same on every island)")
    p.add_argument("--evals", type=int, default=200000, help="evaluation budget")
    p.add_argument("--pop", type=int, default=40, help="population size")
    p.add_argument("--seed", type=int, default=1, help="seed of the search")
    if algorithms:
        p.add_argument("--algorithm", default=default_algorithm, choices=algorithms,
                       help="algorithm of this island")
    else:
        p.add_argument("--algorithm", default="", help=argparse.SUPPRESS)
    p.add_argument("--migrate-every", type=int, default=30,
                   help="generations between exchanges")
    p.add_argument("--migrants", type=int, default=1,
                   help="members sent as candidates at each exchange, besides the best")
    p.add_argument("--reevaluate", action="store_true",
                   help="evaluate received migrants instead of taking the fitness they carry")
    p.add_argument("--isolated", action="store_true", help="no network at all")
    p.add_argument("--progress-file", default="",
                   help="where the island lines go (default: standard output)")
    p.add_argument("--progress-every", type=int, default=0,
                   help="evaluations between progress lines (0: a hundredth of the budget)")
    p.add_argument("--expect-peers", type=int, default=0,
                   help="distinct peers to hear from before starting")
    p.add_argument("--expect-outbound", type=int, default=0,
                   help="sessions to the listed peers to have operating before greeting them")
    p.add_argument("--barrier-timeout", type=float, default=60.0,
                   help="seconds each wait (warm-up and start barrier, final exchange) may "
                        "last at most")
    p.add_argument("--finalize-timeout", type=float, default=600.0,
                   help="seconds the neighbours have to finish after this island")
    p.add_argument("--log-level", type=int, default=1, choices=range(6),
                   help="the library's log threshold")
    p.add_argument("--eval-cost-us", type=float, default=0.0,
                   help="simulated extra cost of one evaluation, in microseconds")
    return p


def parse_island_options(parser, argv):
    o = parser.parse_args(argv)
    if (o.dim < 1 or o.pop < 4 or o.evals < 1 or o.migrate_every < 1 or o.migrants < 0
            or o.barrier_timeout <= 0 or o.finalize_timeout < 0 or o.eval_cost_us < 0):
        parser.error("need --dim >= 1, --pop >= 4, --evals >= 1, --migrate-every >= 1, "
                     "--migrants >= 0, a positive --barrier-timeout, --finalize-timeout >= 0 "
                     "and --eval-cost-us >= 0")
    if o.dim > MAX_DIMENSION:
        parser.error("--dim %d does not fit a payload: at most %d (%d values, one of them "
                     "the fitness)" % (o.dim, MAX_DIMENSION, MAX_PAYLOAD_VALUES))
    return o


class StartBarrier:
    """The start barrier of `quorvel-run --local` (examples/islands/start_barrier.h
    describes it): one line to QUORVEL_READY_FD once ready, then a wait on
    QUORVEL_GO_FD, which ends for every island at once when the launcher
    closes its end. Absent (a no-op) without the two variables."""

    def __init__(self, env=os.environ):
        self.ready_fd = self._descriptor(env.get("QUORVEL_READY_FD"))
        self.go_fd = self._descriptor(env.get("QUORVEL_GO_FD"))
        self.present = self.go_fd is not None

    @staticmethod
    def _descriptor(text):
        if not text or not text.isdigit():
            return None
        try:
            os.fstat(int(text))
        except OSError:
            return None
        return int(text)

    def arrive(self):
        if self.ready_fd is None:
            return
        try:
            os.write(self.ready_fd, ("%s\n" % os.environ.get("QUORVEL_TASK", "?")).encode())
        finally:
            os.close(self.ready_fd)
            self.ready_fd = None

    def wait_released(self, timeout, between=None):
        """True once released (at once without a barrier), False when
        `timeout` seconds passed first; calls `between` every greeting
        interval meanwhile."""
        if self.go_fd is None:
            return True
        deadline = time.monotonic() + timeout
        poller = select.poll()
        poller.register(self.go_fd, select.POLLIN)
        while True:
            if poller.poll(GREETING_INTERVAL * 1000):
                if not os.read(self.go_fd, 1):
                    os.close(self.go_fd)
                    self.go_fd = None
                    return True
            if time.monotonic() >= deadline:
                return False
            if between is not None:
                between()


class EvaluationCost:
    """Waits out a simulated cost per evaluation, in slices of a millisecond."""

    def __init__(self, microseconds):
        self.each = microseconds * 1e-6
        self.owed = 0.0

    def spend(self):
        self.owed += self.each
        if self.owed >= 0.001:
            time.sleep(self.owed)
            self.owed = 0.0


class IslandRuntime:
    """The network and the line protocol of one island. `run(optimise)`
    joins (unless isolated), calls `optimise(self)`, then finishes."""

    def __init__(self, options, engine, out):
        self.o = options
        self.engine = engine
        self.out = out
        self.node = None
        self.sent = 0
        self.received = 0
        self.accepted = 0
        self.malformed = 0
        self.by_source = {}
        # Migrants popped in the warm-up (a neighbour released a moment
        # earlier sent them while this island still greeted): counted, and
        # handed out first.
        self.held = []

    # -------------------------------------------------------------- lines

    def line(self, text):
        self.out.write("island " + text + "\n")
        self.out.flush()

    def progress(self, evals, generation, best):
        self.line("progress evals=%d gen=%d best=%.17g sent=%d received=%d t=%.6f"
                  % (evals, generation, best, self.sent, self.received, time.time()))

    # -------------------------------------------------------------- network

    def broadcast(self, x, fitness, generation, best):
        payload = list(x) + [float(fitness)]
        if best:
            self.node.broadcast_best(payload, generation)
        else:
            self.node.broadcast_candidate(payload, generation)
        self.sent += 1

    def _count(self, item):
        if item is not None and item[1] != 0:
            self.received += 1
            key = quorvel.guid_text(item[2])
            self.by_source[key] = self.by_source.get(key, 0) + 1

    def _pop(self):
        if self.held:
            return self.held.pop(0)
        item = self.node.pop_best() or self.node.pop_candidate()
        self._count(item)
        return item

    def take_in_migrants(self, accept):
        """Calls accept(x, fitness or None) for each migrant waiting (best
        solutions first); counts the ones it took in."""
        for _ in range(MAX_POPS_PER_EXCHANGE):
            item = self._pop()
            if item is None:
                break
            if item[1] == 0:
                continue  # a late greeting
            values = item[0]
            if len(values) != self.o.dim + 1:
                self.malformed += 1
                continue
            fitness = None if self.o.reevaluate else values[-1]
            if fitness is not None and math.isnan(fitness):
                continue
            if accept(values[:-1], fitness):
                self.accepted += 1

    def warm_up(self, x, fitness):
        """Greets with (x, fitness) until the expected peers were heard
        from, then waits at the start barrier, greeting on. The greetings
        still queued are not dropped here: a neighbour released a moment
        earlier may already have sent a migrant behind them, and
        take_in_migrants passes greetings by."""
        o = self.o
        deadline = time.monotonic() + o.barrier_timeout
        barrier = StartBarrier()
        heard = set()
        # No greeting, and no start, before every listed peer can be
        # reached: an island whose greeting releases one receiver while the
        # session to another is still coming up could spend its whole budget
        # before that receiver starts, which drops what arrived meanwhile
        # with the greetings. Waiting here costs no evaluation, so both
        # modes still spend the same budget. The wait ends the moment the
        # sessions operate.
        linked = self.node is None or o.expect_outbound == 0 or self.node.wait_for_peers(
            o.expect_outbound, timeout=max(deadline - time.monotonic(), 0.0))
        state = {"linked": linked, "greeted": -math.inf}

        def collect():
            if self.node is not None and linked:
                for item in self.node.best_solutions(limit=MAX_POPS_PER_EXCHANGE):
                    heard.add(item[2])
                    if item[1] != 0:
                        # Not a greeting: kept for the optimiser.
                        self._count(item)
                        self.held.append(item)

        def greet():
            if self.node is not None and linked:
                self.node.broadcast_best(list(x) + [float(fitness)], 0)
                state["greeted"] = time.monotonic()
            collect()

        while True:
            if time.monotonic() - state["greeted"] >= GREETING_INTERVAL:
                greet()
            else:
                collect()
            if linked and len(heard) >= o.expect_peers:
                break
            if time.monotonic() >= deadline:
                break
            time.sleep(ARRIVAL_POLL)
        if not state["linked"] or len(heard) < o.expect_peers:
            if not state["linked"]:
                self.line("warning not every listed peer reachable before the timeout")
            self.line("warning heard from %d of %d peers before the timeout"
                      % (len(heard), o.expect_peers))
        self.line("ready peers=%d" % len(heard))
        # The neighbours may not have heard from this island yet: it goes
        # on greeting until the barrier lets every island go together.
        barrier.arrive()
        if not barrier.wait_released(max(deadline - time.monotonic(), 0.0), greet):
            self.line("warning the start barrier did not open before the timeout, "
                      "starting anyway")
        self.line("go at=%d barrier=%s" % (time.monotonic_ns(),
                                          "launcher" if barrier.present else "none"))

    def final_exchange(self, x, fitness, generation):
        """The island's best once more, then the neighbours' migrants until
        each was heard from (bounded): island_runtime.h's Finish says why.
        What arrives is counted, not taken in."""
        o = self.o
        if self.node is None:
            return
        self.broadcast(x, fitness, max(generation, 1), best=True)
        deadline = time.monotonic() + o.barrier_timeout
        while True:
            while self._pop() is not None:
                pass
            if len(self.by_source) >= o.expect_peers:
                return
            if time.monotonic() >= deadline:
                break
            time.sleep(FINAL_EXCHANGE_INTERVAL)
        self.line("warning final exchange heard from %d of %d peers"
                  % (len(self.by_source), o.expect_peers))

    # -------------------------------------------------------------- run

    def evolve(self, island):
        """The loop every Python island runs its optimiser in: the warm-up,
        then a generation a step with progress lines, migrants in and out
        every --migrate-every generations, and the summary at the end.
        `island` has evals, generation, best and best_fitness, and step()
        (False once the budget ran out), accept_migrant(x, fitness or None)
        and sample_members(count) -> [(x, fitness)]."""
        o = self.o
        self.warm_up(island.best, island.best_fitness)
        every = o.progress_every or max(o.evals // 100, 1)
        next_progress = 0
        started = time.monotonic()
        while True:
            if island.evals >= next_progress:
                self.progress(island.evals, island.generation, island.best_fitness)
                next_progress = island.evals + every
            if not island.step():
                break
            if self.node is not None and island.generation % o.migrate_every == 0:
                self.take_in_migrants(island.accept_migrant)
                self.broadcast(island.best, island.best_fitness, island.generation, best=True)
                for x, fitness in island.sample_members(o.migrants):
                    self.broadcast(x, fitness, island.generation, best=False)
        seconds = time.monotonic() - started
        self.progress(island.evals, island.generation, island.best_fitness)
        self.final_exchange(island.best, island.best_fitness, island.generation)
        self.finish(island.best_fitness, island.evals, island.generation, seconds)

    def finish(self, best, evals, generations, seconds):
        self.line("summary best=%.17g evals=%d gen=%d sent=%d received=%d accepted=%d "
                  "malformed=%d seconds=%.3f"
                  % (best, evals, generations, self.sent, self.received, self.accepted,
                     self.malformed, seconds))
        for source, count in sorted(self.by_source.items()):
            self.line("source %s received=%d" % (source, count))
        self.line("done")

    def run(self, optimise):
        o = self.o
        self.line("start function=%s dim=%d evals=%d pop=%d seed=%d engine=%s mode=%s "
                  "migrants=%s language=python"
                  % (o.function, o.dim, o.evals, o.pop, o.seed, self.engine,
                     "isolated" if o.isolated else "cooperative",
                     "reevaluated" if o.reevaluate else "fitness"))
        if o.isolated:
            optimise(self)
        else:
            # Leaving the block finalises once more without waiting: the
            # bounded wait is the explicit one below.
            with quorvel.Node(level=o.log_level, finalize_timeout=0) as node:
                self.node = node
                self.line("guid %s" % quorvel.guid_text(node.local_guid))
                optimise(self)
                if not node.finalize(o.finalize_timeout):
                    self.line("error quorvel_finalize_for: a peer had not finished after %g s"
                              % o.finalize_timeout)
                    return 2
        self.line("finalized")
        return 0


def island_main(parser, engine, optimise, argv=None):
    """Parses the options and runs `optimise(runtime)`; returns the exit status."""
    o = parse_island_options(parser, sys.argv[1:] if argv is None else argv)
    out = open(o.progress_file, "w") if o.progress_file else sys.stdout
    try:
        return IslandRuntime(o, engine, out).run(optimise)
    except quorvel.QuorvelError as error:
        out.write("island error %s\n" % error)
        out.flush()
        return 2
    finally:
        if out is not sys.stdout:
            out.close()
