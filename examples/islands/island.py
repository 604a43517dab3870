#!/usr/bin/env python3
"""One island of the island-model demo, written in Python.

It speaks the same options and prints the same "island ..." lines as the
C++ island (examples/islands), so the launcher can mix both in one network:
self-adaptive DE/rand/1/bin on a benchmark function, broadcasting its best
and a few members every few generations and taking in what the peers send
in place of its worst members. Runs in its working directory, which holds
quorvel.ini and the node list.
"""

import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import island_runtime  # noqa: E402
import problems  # noqa: E402

TAU_F = 0.1
TAU_CR = 0.1


class DifferentialEvolution:
    """jDE: DE/rand/1/bin with per-member F and CR; never exceeds its budget.
    The search and the choice of emigrants draw from separate generators, so
    sending migrants does not change the search."""

    def __init__(self, problem, pop, budget, seed, eval_cost_us=0.0):
        self.problem = problem
        self.lower, self.upper = problem.lower, problem.upper
        self.cost = island_runtime.EvaluationCost(eval_cost_us)
        self.dim = problem.dim
        self.pop_size = max(pop, 4)
        self.budget = budget
        self.rng = random.Random(seed)
        self.migration_rng = random.Random("migration-%d" % seed)
        self.evals = 0
        self.generation = 0
        self.best = [0.0] * self.dim
        self.best_fitness = math.inf
        self.members = []  # [x, fitness, F, CR]

    def budget_left(self):
        return self.evals < self.budget

    def evaluate(self, x):
        self.evals += 1
        self.cost.spend()
        fitness = self.problem.evaluate(x)
        self._note(x, fitness)
        return fitness

    def _note(self, x, fitness):
        if fitness < self.best_fitness:
            self.best_fitness = fitness
            self.best = list(x)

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

    def accept_migrant(self, x, fitness=None):
        """Replaces the worst member with x when better; evaluates x only
        when no fitness came with it."""
        if len(x) != self.dim or not self.members:
            return False
        if not all(self.lower <= v <= self.upper for v in x):
            return False
        if fitness is None:
            if not self.budget_left():
                return False
            fitness = self.evaluate(x)
        worst = max(range(len(self.members)), key=lambda k: self.members[k][1])
        if fitness >= self.members[worst][1]:
            return False
        self.members[worst] = [list(x), fitness, 0.5, 0.9]
        self._note(x, fitness)
        return True

    def sample_members(self, count):
        best = min(range(len(self.members)), key=lambda k: self.members[k][1])
        others = [k for k in range(len(self.members)) if k != best]
        self.migration_rng.shuffle(others)
        return [(self.members[k][0], self.members[k][1]) for k in others[:count]]


def optimise(runtime):
    o = runtime.o
    de = DifferentialEvolution(problems.make_problem(o.function, o.dim, o.problem_seed),
                               o.pop, o.evals, o.seed, o.eval_cost_us)
    de.initialize()
    runtime.evolve(de)


def main(argv=None):
    parser = island_runtime.island_parser(__doc__.splitlines()[0])
    return island_runtime.island_main(parser, "de", optimise, argv)


if __name__ == "__main__":
    sys.exit(main())
