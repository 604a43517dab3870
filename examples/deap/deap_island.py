#!/usr/bin/env python3
"""An island of the island-model demo built on DEAP: a real-coded genetic
algorithm (--algorithm ga: tournament selection, simulated binary crossover
and polynomial mutation within the box, one elite) or DEAP's CMA-ES
(--algorithm cma), trading migrants with any other island of the demo
through the library's Python binding. CMA-ES takes migrants into its next
update together with the generation it sampled, so a good migrant pulls
its mean.

It takes the options and writes the "island ..." lines of every island
program (examples/islands/island_runtime.py), so the launcher can mix it
with the C++ DE and pagmo islands in one network: every --migrate-every
generations it takes in what the peers sent in place of its worst
individuals, then broadcasts its best and --migrants random individuals,
each with its fitness as the last value.

DEAP comes from Debian's python3-deap, which Debian's own /usr/bin/python3
sees; a python3 from pyenv or /usr/local may not. Run it with
/usr/bin/python3 (the demo's launcher picks an interpreter that has DEAP).
"""

import math
import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "islands"))
import island_runtime  # noqa: E402
import problems  # noqa: E402

try:
    import numpy
    from deap import base, cma, creator, tools
except ImportError:  # pragma: no cover - depends on the interpreter
    sys.stderr.write("deap_island: DEAP is not importable by %s; run it with /usr/bin/python3 "
                     "(Debian package python3-deap)\n" % sys.executable)
    sys.exit(1)

CROSSOVER_RATE = 0.9
CROSSOVER_ETA = 15.0
MUTATION_ETA = 20.0
TOURNAMENT = 3

creator.create("FitnessMin", base.Fitness, weights=(-1.0,))
creator.create("Individual", list, fitness=creator.FitnessMin)


class Island:
    """What both algorithms keep alike: the budget and its count, the best
    point so far, and the check of a migrant before it joins. Emigrants are
    chosen with a generator of their own so that sending does not change
    the search."""

    def __init__(self, problem, budget, seed, eval_cost_us):
        self.migration_rng = random.Random("migration-%d" % seed)
        self.problem = problem
        self.budget = budget
        self.evals = 0
        self.generation = 0
        self.cost = island_runtime.EvaluationCost(eval_cost_us)
        self.best = None
        self.best_fitness = math.inf

    def budget_left(self):
        return self.evals < self.budget

    def _evaluate(self, individual):
        self.evals += 1
        self.cost.spend()
        fitness = self.problem.evaluate(individual)
        individual.fitness.values = (fitness,)
        self._note(individual, fitness)

    def _note(self, x, fitness):
        if fitness < self.best_fitness:
            self.best_fitness = fitness
            self.best = list(x)

    def _migrant(self, x, fitness):
        """The migrant x as an individual with its fitness (evaluated here
        when `fitness` is None); None when it lies outside the box or, to be
        evaluated, finds no budget left."""
        low, up = self.problem.lower, self.problem.upper
        if len(x) != self.problem.dim or not all(low <= v <= up for v in x):
            return None
        migrant = creator.Individual(x)
        if fitness is None:
            if not self.budget_left():
                return None
            self._evaluate(migrant)
        else:
            migrant.fitness.values = (fitness,)
        return migrant


class GeneticAlgorithm(Island):
    """DEAP's operators over a population, one generation per step(); never
    spends more evaluations than its budget. DEAP draws from the module
    `random`, seeded here with the island's seed."""

    def __init__(self, problem, pop_size, budget, seed, eval_cost_us):
        random.seed(seed)
        super().__init__(problem, budget, seed, eval_cost_us)
        low, up = problem.lower, problem.upper
        t = base.Toolbox()
        t.register("attribute", random.uniform, low, up)
        t.register("individual", tools.initRepeat, creator.Individual, t.attribute, problem.dim)
        t.register("population", tools.initRepeat, list, t.individual)
        t.register("mate", tools.cxSimulatedBinaryBounded, eta=CROSSOVER_ETA, low=low, up=up)
        t.register("mutate", tools.mutPolynomialBounded, eta=MUTATION_ETA, low=low, up=up,
                   indpb=1.0 / problem.dim)
        t.register("select", tools.selTournament, tournsize=TOURNAMENT)
        self.toolbox = t
        self.population = [ind for ind in t.population(n=max(pop_size, 4))]
        self.population = self._evaluate_all(self.population)

    def _evaluate_all(self, individuals):
        """Evaluates the individuals that need it, as far as the budget goes;
        returns those that have a fitness."""
        for ind in individuals:
            if not ind.fitness.valid and self.budget_left():
                self._evaluate(ind)
        return [ind for ind in individuals if ind.fitness.valid]

    def step(self):
        """One generation; False when the budget ran out first."""
        if not self.budget_left():
            return False
        t = self.toolbox
        elite = t.clone(tools.selBest(self.population, 1)[0])
        offspring = [t.clone(ind) for ind in t.select(self.population, len(self.population))]
        for a, b in zip(offspring[::2], offspring[1::2]):
            if random.random() < CROSSOVER_RATE:
                t.mate(a, b)
                del a.fitness.values, b.fitness.values
        for ind in offspring:
            t.mutate(ind)
            del ind.fitness.values
        evaluated = self._evaluate_all(offspring)
        if len(evaluated) < len(offspring):
            return False
        offspring[0] = elite
        self.population = offspring
        self.generation += 1
        return True

    def accept_migrant(self, x, fitness=None):
        migrant = self._migrant(x, fitness)
        if migrant is None:
            return False
        worst = max(range(len(self.population)),
                    key=lambda k: self.population[k].fitness.values[0])
        if migrant.fitness.values[0] >= self.population[worst].fitness.values[0]:
            return False
        self.population[worst] = migrant
        self._note(migrant, migrant.fitness.values[0])
        return True

    def sample_members(self, count):
        best = min(range(len(self.population)),
                   key=lambda k: self.population[k].fitness.values[0])
        others = [k for k in range(len(self.population)) if k != best]
        self.migration_rng.shuffle(others)
        return [(list(self.population[k]), self.population[k].fitness.values[0])
                for k in others[:count]]


class CovarianceMatrixAdaptation(Island):
    """DEAP's CMA-ES (cma.Strategy), one generation of --pop samples per
    step(), clipped into the box before evaluation. Migrants wait for the
    next update, where they count as members of the generation. DEAP's
    strategy draws from numpy's global generator, seeded here."""

    def __init__(self, problem, pop_size, budget, seed, eval_cost_us):
        numpy.random.seed(seed % 2 ** 32)
        super().__init__(problem, budget, seed, eval_cost_us)
        start = random.Random(seed)
        centre = [start.uniform(problem.lower, problem.upper) for _ in range(problem.dim)]
        self.strategy = cma.Strategy(centroid=centre, sigma=(problem.upper - problem.lower) / 4.0,
                                     lambda_=max(pop_size, 4))
        self.population = []
        self.arrived = []
        # One evaluated point to greet the peers with before the first step.
        first = creator.Individual(centre)
        self._evaluate(first)
        self.population = [first]

    def step(self):
        if self.budget - self.evals < self.strategy.lambda_:
            return False
        low, up = self.problem.lower, self.problem.upper
        sampled = self.strategy.generate(creator.Individual)
        for ind in sampled:
            for d, v in enumerate(ind):
                ind[d] = min(max(v, low), up)
            self._evaluate(ind)
        self.strategy.update(sampled + self.arrived)
        self.arrived = []
        self.population = sampled
        self.generation += 1
        return True

    def accept_migrant(self, x, fitness=None):
        migrant = self._migrant(x, fitness)
        if migrant is None:
            return False
        worst = max(ind.fitness.values[0] for ind in self.population)
        if migrant.fitness.values[0] >= worst:
            return False
        self.arrived.append(migrant)
        self._note(migrant, migrant.fitness.values[0])
        return True

    def sample_members(self, count):
        order = sorted(range(len(self.population)),
                       key=lambda k: self.population[k].fitness.values[0])[1:]
        self.migration_rng.shuffle(order)
        return [(list(self.population[k]), self.population[k].fitness.values[0])
                for k in order[:count]]


ALGORITHMS = {"ga": GeneticAlgorithm, "cma": CovarianceMatrixAdaptation}


def optimise(runtime):
    o = runtime.o
    ga = ALGORITHMS[o.algorithm](problems.make_problem(o.function, o.dim, o.problem_seed),
                                 o.pop, o.evals, o.seed, o.eval_cost_us)
    runtime.evolve(ga)


def main(argv=None):
    parser = island_runtime.island_parser(__doc__.splitlines()[0], sorted(ALGORITHMS), "ga")
    return island_runtime.island_main(parser, "deap", optimise, argv)


if __name__ == "__main__":
    sys.exit(main())
