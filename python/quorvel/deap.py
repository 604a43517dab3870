"""Migration between DEAP populations in separate processes.

``migrate`` is ``deap.tools.migRing`` for demes that are processes linked by
a ``quorvel.Node``: the same arguments (less the list of populations and the
migration array, which the node's peers stand for) and the same rule. The
``k`` individuals chosen by ``selection(population, k)`` are sent to every
peer with their fitness values; the individuals the peers sent replace the
ones chosen by ``replacement(population, k)``, or the emigrants themselves
when ``replacement`` is None::

    from deap import tools
    import quorvel, quorvel.deap

    with quorvel.Node() as node:
        node.wait_for_peers(2, timeout=30.0)
        for generation in range(1, 101):
            population = algorithms.varAnd(...)            # evolve as usual
            quorvel.deap.migrate(node, population, 2, tools.selBest,
                                 replacement=tools.selWorst)

On the wire a migrant is one candidate payload: the individual's values,
then its fitness values (so the problem's length plus the number of
objectives), with the migration's generation. A payload of another length,
or whose fitness holds a NaN, is no migrant of this population: it is
dropped and counted, never inserted. As with the ring, each peer offers its
latest emigrants (of several groups a peer sent since the last call, the one
with the highest generation). When more than ``k`` arrive (a node hears
from several peers), the ``k`` best of them by fitness take the ``k`` slots.
A slot is found by identity, so that two equal individuals chosen by
``replacement`` are two slots.

Needs DEAP only for the individuals it is given: the new ones are made as
``type(population[0])(values)``, the way ``creator`` classes are built.
"""

from __future__ import annotations

import itertools
import math
from typing import Any, Callable, Dict, List, MutableSequence, NamedTuple, Optional, Tuple

__all__ = ["migrate", "Migration"]

# Bounds one call's pops; the library keeps at most 10 payloads per source.
MAX_POPS = 4096

_generations = itertools.count(1)


class Migration(NamedTuple):
    """What one ``migrate`` call did."""

    sent: int
    """Emigrants broadcast."""
    received: int
    """Payloads taken out of the node's candidate queue."""
    taken: int
    """Immigrants put into the population."""
    dropped: int
    """Payloads that were no migrant of this population."""
    by_source: Dict[Any, int]
    """Payloads received from each source GUID (``uuid.UUID``)."""


def _values_of(individual: Any) -> List[float]:
    return [float(v) for v in individual] + [float(f) for f in individual.fitness.values]


def _latest_by_source(node: Any, length: int, counts: Dict[Any, int]
                      ) -> Tuple[Dict[Any, Tuple[int, List[List[float]]]], int, int]:
    """The latest group of each source waiting in the node's queue; counts
    every payload per source in ``counts``."""
    groups: Dict[Any, Tuple[int, List[List[float]]]] = {}
    received = dropped = 0
    for values, generation, source in node.candidates(limit=MAX_POPS):
        received += 1
        counts[source] = counts.get(source, 0) + 1
        if len(values) != length or any(math.isnan(v) for v in values):
            dropped += 1
            continue
        latest = groups.get(source)
        if latest is None or generation > latest[0]:
            groups[source] = (generation, [list(values)])
        elif generation == latest[0]:
            latest[1].append(list(values))
    return groups, received, dropped


def migrate(node: Any, population: MutableSequence[Any], k: int,
            selection: Callable[[Any, int], List[Any]],
            replacement: Optional[Callable[[Any, int], List[Any]]] = None,
            generation: Optional[int] = None) -> Migration:
    """One migration of ``population`` with the node's peers, as migRing.

    ``selection(population, k)`` picks the emigrants, sent to every
    operating outbound peer; what the peers sent replaces the individuals
    ``replacement(population, k)`` picks, or the emigrants when
    ``replacement`` is None. ``generation`` numbers the emigrants (default:
    1, 2, ... per process; it must be at least 1). Changes ``population`` in
    place and returns a ``Migration`` with the counts. Raises ValueError for
    an empty population or ``k`` below 0, and QuorvelError when the library
    refuses a call.
    """
    if not population:
        raise ValueError("migrate needs a population with at least one individual")
    if k < 0:
        raise ValueError("k must be 0 or more, not %r" % (k,))
    if generation is None:
        generation = next(_generations)
    if generation < 1:
        raise ValueError("generation 0 is left to greetings; give 1 or more")
    template = population[0]
    size = len(template)
    length = size + len(template.fitness.weights)

    emigrants = selection(population, k) if k else []
    for individual in emigrants:
        node.broadcast_candidate(_values_of(individual), generation)

    counts: Dict[Any, int] = {}
    groups, received, dropped = _latest_by_source(node, length, counts)
    arrived = []
    for _, group in groups.values():
        for values in group:
            immigrant = type(template)(values[:size])
            immigrant.fitness.values = tuple(values[size:])
            arrived.append(immigrant)
    if not arrived or k == 0:
        return Migration(len(emigrants), received, 0, dropped, counts)
    # DEAP's fitness orders by its weights: the greatest is the best.
    arrived.sort(key=lambda individual: individual.fitness, reverse=True)
    leaving = emigrants if replacement is None else replacement(population, k)
    slots = []
    for individual in leaving:
        index = next((i for i, member in enumerate(population)
                      if member is individual and i not in slots), None)
        if index is None:  # a copy the operator made: the first equal member
            index = next((i for i, member in enumerate(population)
                          if member == individual and i not in slots), None)
        if index is not None:
            slots.append(index)
    taken = 0
    for index, immigrant in zip(slots, arrived):
        population[index] = immigrant
        taken += 1
    return Migration(len(emigrants), received, taken, dropped, counts)
