"""The Python side of the islands demo without a network: the problem
mirror builds the C++ instance (same golden value as
differential_evolution_test.cpp), the Python DE island's emigration does not
touch its search, and the comparison's exact tests give the textbook values.
"""

import math
import sys
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "examples" / "islands"))
import comparison  # noqa: E402
import problems  # noqa: E402
import island  # noqa: E402  (the Python DE island)


class ProblemMirror(unittest.TestCase):
    def test_shifted_rotated_instance_matches_the_cpp_one(self):
        problem = problems.make_problem("rastrigin-sr", 5, 7)
        # Pinned in differential_evolution_test.cpp too.
        self.assertEqual(problem.evaluate([0.0] * 5), 75.385463071571849)
        _, shift = problems.shifted_rotated_rastrigin(5, 7)
        self.assertAlmostEqual(problem.evaluate(shift), 0.0, places=9)
        self.assertNotEqual(problems.make_problem("rastrigin-sr", 5, 8).evaluate([0.0] * 5),
                            problem.evaluate([0.0] * 5))

    def test_plain_problems_have_their_minimum_at_zero(self):
        minima = {"rastrigin": 0.0, "rosenbrock": 1.0, "ackley": 0.0, "schwefel": 420.9687462275036}
        for name, at in minima.items():
            with self.subTest(name=name):
                self.assertAlmostEqual(problems.make_problem(name, 6).evaluate([at] * 6), 0.0,
                                       places=6)


class PythonDifferentialEvolution(unittest.TestCase):
    def run_to_budget(self, seed, sample_every):
        de = island.DifferentialEvolution(problems.make_problem("rosenbrock", 5), 12, 3000, seed)
        de.initialize()
        trace = []
        while de.step():
            trace.append(de.best_fitness)
            if sample_every and de.generation % sample_every == 0:
                self.assertEqual(len(de.sample_members(3)), 3)
        return trace, de.best

    def test_emigration_leaves_the_search_unchanged(self):
        alone = self.run_to_budget(4, 0)
        self.assertEqual(self.run_to_budget(4, 1), alone)
        self.assertNotEqual(self.run_to_budget(5, 0), alone)

    def test_carried_fitness_spends_no_evaluation(self):
        de = island.DifferentialEvolution(problems.make_problem("rastrigin", 3), 8, 100, 1)
        de.initialize()
        before = de.evals
        self.assertTrue(de.accept_migrant([0.0, 0.0, 0.0], 0.0))
        self.assertEqual((de.evals, de.best_fitness), (before, 0.0))
        self.assertTrue(de.accept_migrant([0.01, 0.0, 0.0]))
        self.assertEqual(de.evals, before + 1)


class Comparison(unittest.TestCase):
    def test_exact_paired_tests(self):
        cases = [
            # (wins, losses) -> two-sided sign test p
            ((10, 0), 2 / 1024),
            ((8, 2), 112 / 1024),
            ((5, 5), 1.0),
            ((0, 0), 1.0),
        ]
        for (wins, losses), p in cases:
            with self.subTest(wins=wins, losses=losses):
                self.assertAlmostEqual(comparison.sign_test(wins, losses), p)
        # All ten ranks on one side; then ranks 1 and 4 on the other side:
        # P(W <= 5) = 10 / 1024 on each tail.
        self.assertAlmostEqual(comparison.wilcoxon_signed_rank(list(range(1, 11))), 2 / 1024)
        self.assertAlmostEqual(
            comparison.wilcoxon_signed_rank([-1, 2, 3, -4, 5, 6, 7, 8, 9, 10]), 20 / 1024)
        self.assertEqual(comparison.wilcoxon_signed_rank([0, 0]), 1.0)

    def test_time_to_target_counts_the_whole_archipelago_at_that_moment(self):
        # Island 1 reaches 0 after 1240 of its own evaluations, helped by
        # island 0, which had spent 18000 by then: 19240 for the archipelago.
        ahead = [(5000, 3.0, 1.0), (18000, 0.5, 2.0), (20000, 0.1, 3.0)]
        helped = [(40, 9.0, 0.5), (1240, 0.0, 2.5)]
        self.assertEqual(comparison.evaluations_to_reach([ahead, helped], 0.0), 19240)
        self.assertEqual(comparison.evaluations_to_reach([ahead, helped], 0.5), 18040)
        self.assertEqual(comparison.evaluations_to_reach([ahead, helped], -1.0), math.inf)
        # Without times the islands count as running in step.
        self.assertEqual(comparison.evaluations_to_reach([[(100, 5.0), (300, 0.0)],
                                                          [(200, 1.0)]], 1.0), 300)
        # The target is the cooperative runs' upper quartile, 10; two of the
        # isolated runs never get there, so their median is "never", not NaN.
        never = [[(40, 20.0, 0.0)]]
        speed = comparison.time_to_target([(10.0, [ahead, helped])] * 3,
                                          [(0.0, [ahead, helped]), (5.0, never), (5.0, never)])
        self.assertEqual((speed["target"], speed["faster"], speed["slower"]), (10.0, 2, 0))
        self.assertEqual((speed["cooperative_median"], speed["isolated_median"]), (40, math.inf))

    def test_medians_rank_never_reached_last(self):
        inf = math.inf
        cases = [
            ([1.0, 2.0, inf, inf], inf),   # was NaN: inf - inf
            ([20000.0, inf, 1.0], 20000.0),  # was NaN: (inf - x) * 0
            ([1.0, 2.0, 3.0, inf], 2.5),
            ([inf, inf, inf], inf),
            ([3.0, 1.0, 2.0], 2.0),
        ]
        for values, median in cases:
            with self.subTest(values=values):
                self.assertEqual(comparison.quantile(values, 0.5), median)
        self.assertEqual(comparison.quantile([1.0, inf], 0.25), inf)
        self.assertEqual(comparison.summary([1.0, 2.0, inf])["q1"], 1.5)

    def test_results_are_strict_json_with_null_for_never(self):
        import json

        def refuse(constant):
            raise ValueError("not JSON: %s" % constant)

        results = {"median": math.inf, "p": math.nan, "runs": [{"best": -math.inf}, 1.5],
                   "pair": (2, math.inf)}
        text = json.dumps(comparison.json_safe(results), allow_nan=False)
        self.assertEqual(json.loads(text, parse_constant=refuse),
                         {"median": None, "p": None, "runs": [{"best": None}, 1.5],
                          "pair": [2, None]})

    def test_verdict_claims_only_what_both_tests_allow(self):
        def stats(wins, losses, sign, wilcoxon):
            return {"wins": wins, "losses": losses, "sign_p": sign, "wilcoxon_p": wilcoxon}
        cases = [
            (stats(18, 2, 0.0004, 0.00001), "cooperation is better"),
            (stats(0, 20, 2e-6, 2e-6), "isolated islands are better"),
            (stats(8, 0, 0.008, 0.25), "disagree"),
            (stats(11, 9, 0.8, 0.6), "no significant difference"),
            (stats(3, 0, 0.25, 0.25), "no claim"),
            (stats(0, 0, 1.0, 1.0), "same value in every pair"),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertIn(expected, comparison.verdict(given))

    def test_compare_counts_wins_on_minimisation_and_floors_zero(self):
        stats = comparison.compare([0.0, 1e-3, 5.0], [1e-9, 1e-1, 5.0])
        self.assertEqual((stats["wins"], stats["losses"], stats["ties"]), (2, 0, 1))
        self.assertTrue(math.isfinite(stats["median_log10_ratio"]))
        self.assertEqual(comparison.summary([3, 1, 2, 4])["median"], 2.5)


if __name__ == "__main__":
    unittest.main()
