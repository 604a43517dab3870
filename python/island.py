#!/usr/bin/env python3
"""One island of the island-model demo, written in Python.

It speaks the same options and prints the same "island ..." lines as the
C++ island (examples/islands), so the launcher can mix both in one network:
self-adaptive DE/rand/1/bin on a benchmark function, broadcasting its best
and a few members every few generations and taking in what the peers send
in place of its worst members. Runs in its working directory, which holds
quorvel.ini and the node list.
"""

import argparse
import math
import os
import random
import select
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quorvel  # noqa: E402

MAX_POPS_PER_EXCHANGE = 64
GREETING_INTERVAL = 0.02
TAU_F = 0.1
TAU_CR = 0.1


def rastrigin(x):
    return 10.0 * len(x) + sum(v * v - 10.0 * math.cos(2.0 * math.pi * v) for v in x)


def rosenbrock(x):
    return sum(100.0 * (x[i + 1] - x[i] * x[i]) ** 2 + (1.0 - x[i]) ** 2
               for i in range(len(x) - 1))


def ackley(x):
    n = float(len(x))
    squares = sum(v * v for v in x)
    cosines = sum(math.cos(2.0 * math.pi * v) for v in x)
    return (-20.0 * math.exp(-0.2 * math.sqrt(squares / n)) - math.exp(cosines / n)
            + 20.0 + math.e)


def schwefel(x):
    return 418.9828872724338 * len(x) - sum(v * math.sin(math.sqrt(abs(v))) for v in x)


FUNCTIONS = {
    "rastrigin": (rastrigin, -5.12, 5.12),
    "rosenbrock": (rosenbrock, -5.0, 10.0),
    "ackley": (ackley, -32.768, 32.768),
    "schwefel": (schwefel, -500.0, 500.0),
}


class DifferentialEvolution:
    """jDE: DE/rand/1/bin with per-member F and CR; never exceeds its budget."""

    def __init__(self, function, dim, pop, budget, seed, eval_cost=0.0):
        self.f, self.lower, self.upper = FUNCTIONS[function]
        self.eval_cost = eval_cost  # seconds waited out per evaluation
        self.cost_owed = 0.0
        self.dim = dim
        self.pop_size = max(pop, 4)
        self.budget = budget
        self.rng = random.Random(seed)
        self.evals = 0
        self.generation = 0
        self.best = [0.0] * dim
        self.best_fitness = math.inf
        self.members = []  # [x, fitness, F, CR]

    def budget_left(self):
        return self.evals < self.budget

    def evaluate(self, x):
        self.evals += 1
        self.cost_owed += self.eval_cost
        if self.cost_owed >= 0.001:
            time.sleep(self.cost_owed)
            self.cost_owed = 0.0
        fitness = self.f(x)
        if fitness < self.best_fitness:
            self.best_fitness = fitness
            self.best = list(x)
        return fitness

    def initialize(self):
        for _ in range(self.pop_size):
            if not self.budget_left():
                break
            x = [self.rng.uniform(self.lower, self.upper) for _ in range(self.dim)]
            self.members.append([x, self.evaluate(x), 0.5, 0.9])

    def step(self):
        n = len(self.members)
        if n < 4:
            return False
        rng = self.rng
        for i in range(n):
            if not self.budget_left():
                return False
            target = self.members[i]
            f = 0.1 + 0.9 * rng.random() if rng.random() < TAU_F else target[2]
            cr = rng.random() if rng.random() < TAU_CR else target[3]
            r1, r2, r3 = rng.sample([j for j in range(n) if j != i], 3)
            a, b, c = self.members[r1][0], self.members[r2][0], self.members[r3][0]
            parent = target[0]
            forced = rng.randrange(self.dim)
            trial = list(parent)
            for d in range(self.dim):
                if d == forced or rng.random() < cr:
                    v = a[d] + f * (b[d] - c[d])
                    if v < self.lower:
                        v = 0.5 * (self.lower + parent[d])
                    elif v > self.upper:
                        v = 0.5 * (self.upper + parent[d])
                    trial[d] = v
            fitness = self.evaluate(trial)
            if fitness <= target[1]:
                self.members[i] = [trial, fitness, f, cr]
        self.generation += 1
        return True

    def accept_migrant(self, values):
        if len(values) != self.dim or not self.members or not self.budget_left():
            return False
        if not all(self.lower <= v <= self.upper for v in values):
            return False
        fitness = self.evaluate(values)
        worst = max(range(len(self.members)), key=lambda k: self.members[k][1])
        if fitness >= self.members[worst][1]:
            return False
        self.members[worst] = [list(values), fitness, 0.5, 0.9]
        return True

    def sample_members(self, count):
        best = min(range(len(self.members)), key=lambda k: self.members[k][1])
        others = [k for k in range(len(self.members)) if k != best]
        self.rng.shuffle(others)
        return [self.members[k][0] for k in others[:count]]


class Control:
    """Line commands on standard input; end of input counts as every command."""

    def __init__(self):
        self.buffer = b""
        self.ended = False

    def wait_for(self, command, timeout, done=None):
        deadline = time.monotonic() + timeout
        while True:
            if command:
                while b"\n" in self.buffer:
                    line, self.buffer = self.buffer.split(b"\n", 1)
                    if line.strip().decode(errors="replace") == command:
                        return True
                if self.ended:
                    return True
            if done is not None and done():
                return True
            if time.monotonic() >= deadline:
                return False
            if not command:
                time.sleep(GREETING_INTERVAL)
                continue
            readable, _, _ = select.select([sys.stdin.fileno()], [], [], GREETING_INTERVAL)
            if readable:
                chunk = os.read(sys.stdin.fileno(), 256)
                if chunk:
                    self.buffer += chunk
                else:
                    self.ended = True


class Island:
    def __init__(self, options, out):
        self.o = options
        self.out = out
        self.de = DifferentialEvolution(options.function, options.dim, options.pop,
                                        options.evals, options.seed,
                                        options.eval_cost_us * 1e-6)
        self.node = None
        self.sent = 0
        self.received = 0
        self.by_source = {}
        self.control = Control()

    def line(self, text):
        self.out.write("island " + text + "\n")
        self.out.flush()

    def progress(self):
        self.line("progress evals=%d gen=%d best=%.9e sent=%d received=%d" % (
            self.de.evals, self.de.generation, self.de.best_fitness, self.sent, self.received))

    def pop(self):
        item = self.node.pop_best() or self.node.pop_candidate()
        if item is not None:
            self.received += 1
            key = quorvel.guid_text(item[2])
            self.by_source[key] = self.by_source.get(key, 0) + 1
        return item

    def warm_up(self):
        o = self.o
        heard = set()
        state = {"ready": False}

        def greet():
            if self.node is not None:
                self.node.broadcast_best(self.de.best, 0)
                for _, _, source in self.node.best_solutions(limit=MAX_POPS_PER_EXCHANGE):
                    heard.add(source)
            if not state["ready"] and len(heard) >= o.expect_peers:
                state["ready"] = True
                self.line("ready peers=%d" % len(heard))
            return state["ready"] and not o.barrier

        on_time = self.control.wait_for("go" if o.barrier else "", o.barrier_timeout, greet)
        if not state["ready"]:
            self.line("warning heard from %d of %d peers before the timeout"
                      % (len(heard), o.expect_peers))
            self.line("ready peers=%d" % len(heard))
        elif not on_time:
            self.line("warning no go command before the timeout, starting anyway")
        if self.node is not None:
            for _ in self.node.best_solutions(limit=16 * MAX_POPS_PER_EXCHANGE):
                pass
            for _ in self.node.candidates(limit=16 * MAX_POPS_PER_EXCHANGE):
                pass

    def exchange(self):
        accepted = 0
        for _ in range(MAX_POPS_PER_EXCHANGE):
            item = self.pop()
            if item is None:
                break
            accepted += self.de.accept_migrant(item[0])
        self.node.broadcast_best(self.de.best, self.de.generation)
        self.sent += 1
        for member in self.de.sample_members(self.o.migrants):
            self.node.broadcast_candidate(member, self.de.generation)
            self.sent += 1
        return accepted

    def optimise(self):
        o = self.o
        every = o.progress_every or max(o.evals // 100, 1)
        next_progress = 0
        accepted = 0
        started = time.monotonic()
        while True:
            if self.de.evals >= next_progress:
                self.progress()
                next_progress = self.de.evals + every
            if not self.de.step():
                break
            if self.node is not None and self.de.generation % o.migrate_every == 0:
                accepted += self.exchange()
        seconds = time.monotonic() - started
        self.progress()
        self.line("summary best=%.9e evals=%d gen=%d sent=%d received=%d accepted=%d "
                  "seconds=%.3f" % (self.de.best_fitness, self.de.evals, self.de.generation,
                                    self.sent, self.received, accepted, seconds))
        for source, count in sorted(self.by_source.items()):
            self.line("source %s received=%d" % (source, count))
        self.line("done")

    def run(self):
        o = self.o
        self.line("start function=%s dim=%d evals=%d pop=%d seed=%d mode=%s language=python"
                  % (o.function, o.dim, o.evals, o.pop, o.seed,
                     "isolated" if o.isolated else "cooperative"))
        if o.isolated:
            self.optimise_until_finalize()
        else:
            with quorvel.Node(level=o.log_level) as node:
                self.node = node
                self.line("guid %s" % quorvel.guid_text(node.local_guid))
                self.optimise_until_finalize()
        self.line("finalized")
        return 0

    def optimise_until_finalize(self):
        o = self.o
        self.de.initialize()
        self.warm_up()
        self.optimise()
        if o.barrier and not self.control.wait_for("finalize", o.barrier_timeout):
            self.line("warning no finalize command before the timeout, finalizing anyway")


def parse_options(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--function", default="rastrigin", choices=sorted(FUNCTIONS))
    p.add_argument("--dim", type=int, default=20)
    p.add_argument("--evals", type=int, default=200000)
    p.add_argument("--pop", type=int, default=40)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--migrate-every", type=int, default=30)
    p.add_argument("--migrants", type=int, default=1)
    p.add_argument("--isolated", action="store_true")
    p.add_argument("--progress-file", default="")
    p.add_argument("--progress-every", type=int, default=0)
    p.add_argument("--expect-peers", type=int, default=0)
    p.add_argument("--barrier", action="store_true")
    p.add_argument("--barrier-timeout", type=float, default=60.0)
    p.add_argument("--log-level", type=int, default=1, choices=range(6))
    p.add_argument("--eval-cost-us", type=float, default=0.0,
                   help="simulated extra cost of one evaluation")
    o = p.parse_args(argv)
    if (o.dim < 1 or o.pop < 4 or o.evals < 1 or o.migrate_every < 1 or o.barrier_timeout <= 0
            or o.eval_cost_us < 0):
        p.error("need --dim >= 1, --pop >= 4, --evals >= 1, --migrate-every >= 1 "
                "a positive --barrier-timeout and --eval-cost-us >= 0")
    return o


def main(argv=None):
    o = parse_options(sys.argv[1:] if argv is None else argv)
    out = open(o.progress_file, "w") if o.progress_file else sys.stdout
    try:
        return Island(o, out).run()
    except quorvel.QuorvelError as error:
        out.write("island error %s\n" % error)
        out.flush()
        return 2
    finally:
        if out is not sys.stdout:
            out.close()


if __name__ == "__main__":
    sys.exit(main())
