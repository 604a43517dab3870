#!/usr/bin/env python3
"""A DEAP user's island: a real-coded genetic algorithm (--algorithm ga:
tournament selection, simulated binary crossover and polynomial mutation in
the box, one elite) or DEAP's CMA-ES (--algorithm cma), migrating through
quorvel.deap.migrate as it would with tools.migRing: every --migrate-every
generations its best 1 + --migrants go to the peers, and what they sent
replaces its worst. CMA-ES takes the migrants into its next update.

The demo's --engine deap runs it; the options and "island ..." lines are
the demo's (examples/islands/island_runtime.py). DEAP comes from Debian's
python3-deap, which /usr/bin/python3 sees.
"""

import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))),
                                "islands"))
import island_runtime  # noqa: E402  (the demo's options and lines)
import problems  # noqa: E402
import quorvel  # noqa: E402
import quorvel.deap  # noqa: E402

import numpy  # noqa: E402
from deap import base, cma, creator, tools  # noqa: E402

creator.create("FitnessMin", base.Fitness, weights=(-1.0,))
creator.create("Individual", list, fitness=creator.FitnessMin)


def ga_step(t, population, low, up):
    """One generation of the GA: offspring by tournament, crossover and
    mutation, with the best of the parents kept."""
    elite = t.clone(tools.selBest(population, 1)[0])
    offspring = [t.clone(ind) for ind in tools.selTournament(population, len(population), 3)]
    for a, b in zip(offspring[::2], offspring[1::2]):
        if random.random() < 0.9:
            tools.cxSimulatedBinaryBounded(a, b, eta=15.0, low=low, up=up)
    for ind in offspring:
        tools.mutPolynomialBounded(ind, eta=20.0, low=low, up=up, indpb=1.0 / len(ind))
        del ind.fitness.values
    offspring[0] = elite
    return offspring


def count(runtime, m):
    """Adds a migration's counts to the island's lines."""
    runtime.sent += m.sent
    runtime.received += m.received
    runtime.accepted += m.taken
    runtime.malformed += m.dropped
    for source, n in m.by_source.items():
        key = quorvel.guid_text(source)
        runtime.by_source[key] = runtime.by_source.get(key, 0) + n


def optimise(runtime):
    o = runtime.o
    problem = problems.make_problem(o.function, o.dim, o.problem_seed)
    low, up = problem.lower, problem.upper
    random.seed(o.seed)
    numpy.random.seed(o.seed % 2 ** 32)
    cost = island_runtime.EvaluationCost(o.eval_cost_us)
    evals = 0

    def evaluate(individuals):
        nonlocal evals
        for ind in individuals:
            if not ind.fitness.valid and evals < o.evals:
                cost.spend()
                ind[:] = [min(max(v, low), up) for v in ind]
                ind.fitness.values = (problem.evaluate(ind),)
                evals += 1
        return all(ind.fitness.valid for ind in individuals)

    t = base.Toolbox()
    if o.algorithm == "cma":
        start = [random.uniform(low, up) for _ in range(o.dim)]
        strategy = cma.Strategy(centroid=start, sigma=(up - low) / 4.0, lambda_=o.pop)
        population = [creator.Individual(start)]
    else:
        population = [creator.Individual(random.uniform(low, up) for _ in range(o.dim))
                      for _ in range(o.pop)]
    evaluate(population)
    best = tools.HallOfFame(1)
    best.update(population)
    runtime.warm_up(best[0], best[0].fitness.values[0])
    generation, started = 0, time.monotonic()
    while True:
        runtime.progress(evals, generation, best[0].fitness.values[0])
        if o.algorithm == "cma":
            offspring = strategy.generate(creator.Individual)
        else:
            offspring = ga_step(t, population, low, up)
        if not evaluate(offspring):
            break
        population, generation = offspring, generation + 1
        if runtime.node is not None and generation % o.migrate_every == 0:
            before = {id(ind) for ind in population}
            m = quorvel.deap.migrate(runtime.node, population, 1 + o.migrants, tools.selBest,
                                     replacement=tools.selWorst)
            count(runtime, m)
            for ind in population:  # --reevaluate: as far as the budget goes
                if o.reevaluate and id(ind) not in before and evals < o.evals:
                    del ind.fitness.values
                    evaluate([ind])
        if o.algorithm == "cma":
            strategy.update(population)
        best.update(population)
    seconds = time.monotonic() - started
    runtime.progress(evals, generation, best[0].fitness.values[0])
    # The demo's final exchange, so that a short budget still hears from
    # every neighbour (island_runtime.py).
    runtime.final_exchange(best[0], best[0].fitness.values[0], generation)
    runtime.finish(best[0].fitness.values[0], evals, generation, seconds)


def main(argv=None):
    parser = island_runtime.island_parser(__doc__.splitlines()[0], ["cma", "ga"], "ga")
    return island_runtime.island_main(parser, "deap", optimise, argv)


if __name__ == "__main__":
    sys.exit(main())
