"""The benchmark problems of the islands demo, in Python: the mirror of
test_functions.cpp, so that Python and C++ islands minimise one function.

The shifted-rotated Rastrigin is built from a seed with the same integer
generator (splitmix64) and the same operations in the same order as the
C++ code, so both languages build the same instance bit for bit; the
golden value in tests/demo/test_problems.py and in
differential_evolution_test.cpp pins that.
"""

import math

MASK64 = (1 << 64) - 1
TWO_PI = 2.0 * math.pi


class Splitmix64:
    def __init__(self, seed):
        self.state = seed & MASK64

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        return z ^ (z >> 31)

    def next_unit(self):
        return (self.next() >> 11) * (2.0 ** -53)


def rastrigin(x):
    total = 0.0
    for v in x:
        total += v * v - 10.0 * math.cos(TWO_PI * v) + 10.0
    return total


def rosenbrock(x):
    total = 0.0
    for i in range(len(x) - 1):
        a = x[i + 1] - x[i] * x[i]
        b = 1.0 - x[i]
        total += 100.0 * a * a + b * b
    return total


def ackley(x):
    n = float(len(x))
    squares = 0.0
    cosines = 0.0
    for v in x:
        squares += v * v
        cosines += math.cos(TWO_PI * v)
    return (-20.0 * math.exp(-0.2 * math.sqrt(squares / n)) - math.exp(cosines / n)
            + 20.0 + math.e)


def schwefel(x):
    total = 418.9828872724338 * len(x)
    for v in x:
        total -= v * math.sin(math.sqrt(abs(v)))
    return total


class Problem:
    """A named objective on the box [lower, upper]^dim."""

    def __init__(self, name, dim, lower, upper, objective):
        self.name = name
        self.dim = dim
        self.lower = lower
        self.upper = upper
        self.evaluate = objective


def shifted_rotated_rastrigin(dim, seed):
    """Rastrigin(M (x - o)), o uniform in [-4, 4]^dim, M orthogonal."""
    random = Splitmix64(seed)
    shift = [-4.0 + 8.0 * random.next_unit() for _ in range(dim)]
    rows = [[2.0 * random.next_unit() - 1.0 for _ in range(dim)] for _ in range(dim)]
    for i, row in enumerate(rows):
        for done in rows[:i]:
            dot = 0.0
            for j in range(dim):
                dot += row[j] * done[j]
            for j in range(dim):
                row[j] -= dot * done[j]
        squares = 0.0
        for v in row:
            squares += v * v
        norm = math.sqrt(squares)
        for j in range(dim):
            row[j] /= norm

    def objective(x):
        d = [x[j] - shift[j] for j in range(dim)]
        z = []
        for row in rows:
            total = 0.0
            for j in range(dim):
                total += row[j] * d[j]
            z.append(total)
        return rastrigin(z)

    return Problem("rastrigin-sr", dim, -5.0, 5.0, objective), shift


PLAIN = {
    "rastrigin": (rastrigin, -5.12, 5.12),
    "rosenbrock": (rosenbrock, -5.0, 10.0),
    "ackley": (ackley, -32.768, 32.768),
    "schwefel": (schwefel, -500.0, 500.0),
}
NAMES = sorted(PLAIN) + ["rastrigin-sr"]


def make_problem(name, dim, problem_seed=1):
    """The problem `name` in `dim` coordinates; KeyError for an unknown name."""
    if name == "rastrigin-sr":
        return shifted_rotated_rastrigin(dim, problem_seed)[0]
    objective, lower, upper = PLAIN[name]
    return Problem(name, dim, lower, upper, objective)
