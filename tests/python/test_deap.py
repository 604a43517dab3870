"""quorvel.deap.migrate on one node whose broadcasts come back into its own
queue (loopback switch on), with real DEAP individuals: what is sent, what
replaces whom, and what never enters the population. Payloads under other
source GUIDs stand for the peers.

Needs QUORVEL_LIBRARY and an interpreter that imports DEAP.
"""

import math
import os
import sys
import tempfile
import unittest
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
import quorvel  # noqa: E402
import quorvel.deap  # noqa: E402
from free_ports import free_ports  # noqa: E402

try:
    from deap import base, creator, tools
except ImportError:  # pragma: no cover - depends on the interpreter
    tools = None

PEER_A = uuid.UUID("11111111-2222-3333-0102-030405060708")
PEER_B = uuid.UUID("aaaaaaaa-bbbb-cccc-090a-0b0c0d0e0f10")


@unittest.skipIf(tools is None, "DEAP is not importable by %s" % sys.executable)
class DeapMigration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        creator.create("MigrationFitness", base.Fitness, weights=(-1.0,))
        creator.create("MigrationIndividual", list, fitness=creator.MigrationFitness)
        creator.create("TwoObjectiveFitness", base.Fitness, weights=(-1.0, 1.0))
        creator.create("TwoObjectiveIndividual", list, fitness=creator.TwoObjectiveFitness)
        cls.old = os.getcwd()
        cls.directory = tempfile.TemporaryDirectory(prefix="quorvel-deap-test-")
        os.chdir(cls.directory.name)
        Path("quorvel.ini").write_text("[debug]\nloopback-candidates = true\n")
        cls.node = quorvel.Node(level=quorvel.LOG_NONE, bind_address="127.0.0.1",
                                bind_port=free_ports(1)[0]).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.node.__exit__(None, None, None)
        os.chdir(cls.old)
        cls.directory.cleanup()

    def population(self, fitnesses, kind="MigrationIndividual"):
        members = []
        for i, f in enumerate(fitnesses):
            member = getattr(creator, kind)([float(i), float(i) + 0.5])
            member.fitness.values = f if isinstance(f, tuple) else (f,)
            members.append(member)
        return members

    def send(self, values, generation, source):
        self.node.broadcast_candidate(values, generation, source=source)

    def test_arrivals_replace_the_emigrants_or_what_replacement_chose(self):
        # Peer A sends three migrants; the best two of all arrivals take the
        # two slots. The node's own emigrants come back too (loopback) and
        # show what went out: values, then fitness.
        cases = [
            ("emigrants leave their slots", tools.selWorst, None, {4, 5}),
            ("replacement chooses", tools.selBest, tools.selWorst, {4, 5}),
            ("replacement chooses others", tools.selBest, lambda p, k: p[1:1 + k], {1, 2}),
        ]
        for what, selection, replacement, slots in cases:
            with self.subTest(what):
                population = self.population([5.0, 6.0, 7.0, 8.0, 9.0, 10.0])
                kept = [list(m) for m in population]
                for fitness in (1.0, 2.0, 3.0):
                    self.send([40.0 + fitness, 41.0, fitness], 1, PEER_A)
                result = quorvel.deap.migrate(self.node, population, 2, selection, replacement)
                self.assertEqual(result[:4], (2, 5, 2, 0))
                self.assertEqual(result.by_source[PEER_A], 3)
                for index, member in enumerate(population):
                    if index in slots:
                        self.assertIn(member.fitness.values, [(1.0,), (2.0,)])
                        self.assertEqual(member, [40.0 + member.fitness.values[0], 41.0])
                        self.assertIsInstance(member, creator.MigrationIndividual)
                    else:
                        self.assertEqual(member, kept[index])

    def test_payloads_that_are_no_migrant_are_dropped_and_each_peer_offers_its_latest(self):
        population = self.population([5.0, 6.0, 7.0])
        self.send([0.0, 0.0], 1, PEER_A)                 # no fitness
        self.send([0.0, 0.0, 1.0, 2.0], 1, PEER_A)       # one value too many
        self.send([0.0, 0.0, math.nan], 1, PEER_A)       # fitness NaN
        self.send([1.0, 1.0, -50.0], 3, PEER_B)          # superseded by generation 4
        self.send([2.0, 2.0, -1.0], 4, PEER_B)
        # The worst (7.0) goes out and comes back; peer B's -1.0 is the best
        # arrival and takes the first slot.
        result = quorvel.deap.migrate(self.node, population, 1, tools.selWorst,
                                      lambda p, k: p[:k])
        self.assertEqual(result[:4], (1, 6, 1, 3))
        self.assertEqual((result.by_source[PEER_A], result.by_source[PEER_B]), (3, 2))
        self.assertEqual([m.fitness.values[0] for m in population], [-1.0, 6.0, 7.0])

    def test_several_objectives_travel_whole(self):
        population = self.population([(1.0, 9.0), (2.0, 8.0)], "TwoObjectiveIndividual")
        result = quorvel.deap.migrate(self.node, population, 1, tools.selBest)
        # The emigrant came back whole and took its own slot.
        self.assertEqual((result.sent, result.received, result.taken), (1, 1, 1))
        self.assertEqual(sorted(m.fitness.values for m in population),
                         [(1.0, 9.0), (2.0, 8.0)])

    def test_bad_arguments_are_refused(self):
        for args, message in (([[], 1, tools.selBest], "at least one individual"),
                              ([self.population([1.0]), -1, tools.selBest], "k must be"),):
            with self.subTest(message):
                with self.assertRaisesRegex(ValueError, message):
                    quorvel.deap.migrate(self.node, *args)
        with self.assertRaisesRegex(ValueError, "generation 0"):
            quorvel.deap.migrate(self.node, self.population([1.0]), 1, tools.selBest,
                                 generation=0)


if __name__ == "__main__":
    unittest.main()
