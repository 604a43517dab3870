"""Summaries and paired tests for the cooperative-versus-isolated table.

Standard library only. Each repeat gives one paired observation: the best
of the islands in the cooperative run and in the isolated run of the same
seeds. The tests are exact (no normal approximation), which matters for
the small numbers of repeats a demo can afford.
"""

import math

# Fitness values at or below this count as the optimum found (0 within
# rounding): log-scale differences are taken above it.
FLOOR = 1e-300


def quantile(values, q):
    """The q-quantile by linear interpolation between order statistics (the
    default of R and numpy), with infinity ranked last: between a finite
    value and infinity the quantile is infinite unless it falls on the
    finite one, so a median over runs that include "never reached" (inf) is
    the true order statistic, never NaN."""
    ordered = sorted(values)
    if not ordered:
        return math.nan
    position = (len(ordered) - 1) * q
    low = math.floor(position)
    high = min(low + 1, len(ordered) - 1)
    fraction = position - low
    a, b = ordered[low], ordered[high]
    if fraction == 0 or a == b:
        return a
    if math.isinf(a) or math.isinf(b):
        return b if math.isinf(b) else a
    return a + (b - a) * fraction


def summary(values):
    """min, lower quartile, median, upper quartile, max."""
    return {
        "min": min(values) if values else math.nan,
        "q1": quantile(values, 0.25),
        "median": quantile(values, 0.5),
        "q3": quantile(values, 0.75),
        "max": max(values) if values else math.nan,
    }


def sign_test(wins, losses):
    """Two-sided exact sign test p-value for `wins` against `losses` (ties
    left out): the chance of a split at least this uneven if either side
    were equally likely to win each pair."""
    n = wins + losses
    if n == 0:
        return 1.0
    k = min(wins, losses)
    tail = sum(math.comb(n, i) for i in range(k + 1)) / 2.0 ** n
    return min(1.0, 2.0 * tail)


def _ranks(magnitudes):
    """Ranks 1..n with ties given their average rank, doubled so that they
    stay integers."""
    order = sorted(range(len(magnitudes)), key=lambda i: magnitudes[i])
    doubled = [0] * len(magnitudes)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and magnitudes[order[j + 1]] == magnitudes[order[i]]:
            j += 1
        for k in range(i, j + 1):
            doubled[order[k]] = i + j + 2  # 2 * average of ranks i+1 .. j+1
        i = j + 1
    return doubled


def wilcoxon_signed_rank(differences):
    """Two-sided exact Wilcoxon signed-rank p-value for paired differences
    (zeros dropped, ties by average rank): the permutation distribution of
    the positive rank sum is counted exactly over all 2^n sign patterns."""
    nonzero = [d for d in differences if d != 0]
    n = len(nonzero)
    if n == 0:
        return 1.0
    ranks = _ranks([abs(d) for d in nonzero])
    total = sum(ranks)
    positive = sum(r for r, d in zip(ranks, nonzero) if d > 0)
    counts = {0: 1}  # doubled rank sum -> number of sign patterns
    for r in ranks:
        step = dict(counts)
        for s, c in counts.items():
            step[s + r] = step.get(s + r, 0) + c
        counts = step
    # Distance from the centre of the (symmetric) distribution.
    centre = total / 2.0
    observed = abs(positive - centre)
    extreme = sum(c for s, c in counts.items() if abs(s - centre) >= observed - 1e-9)
    return min(1.0, extreme / 2.0 ** n)


def log_difference(a, b):
    """log10(a) - log10(b), both floored at FLOOR: how many orders of
    magnitude a is above b (negative: a is better when minimising)."""
    return math.log10(max(a, FLOOR)) - math.log10(max(b, FLOOR))


def compare(cooperative, isolated):
    """Paired comparison of the best-of-islands values of the repeats."""
    pairs = list(zip(cooperative, isolated))
    wins = sum(1 for c, i in pairs if c < i)
    losses = sum(1 for c, i in pairs if c > i)
    ties = len(pairs) - wins - losses
    differences = [log_difference(c, i) for c, i in pairs]
    return {
        "repeats": len(pairs),
        "wins": wins,
        "losses": losses,
        "ties": ties,
        "sign_p": sign_test(wins, losses),
        "wilcoxon_p": wilcoxon_signed_rank(differences),
        "median_log10_ratio": quantile(differences, 0.5) if differences else math.nan,
    }


def verdict(stats, alpha=0.05):
    """One line on what the paired tests allow one to say. A claim needs
    both tests below `alpha`; when only one is, the line says so."""
    sign, wilcoxon = stats["sign_p"], stats["wilcoxon_p"]
    pairs = stats["wins"] + stats["losses"]
    if pairs == 0:
        return "both modes end with the same value in every pair (compare how fast above)"
    if pairs < 6 and sign_test(pairs, 0) >= alpha:
        return ("no claim: %d untied pairs cannot reach p < %g with the sign test "
                "(use more repeats)" % (pairs, alpha))
    if sign < alpha and wilcoxon < alpha:
        better = "cooperation" if stats["wins"] > stats["losses"] else "isolated islands"
        return "%s %s better at these settings (both p < %g)" % (
            better, "is" if better == "cooperation" else "are", alpha)
    if sign < alpha or wilcoxon < alpha:
        return ("no firm claim: the sign test (p = %.3g) and the Wilcoxon test (p = %.3g) "
                "disagree at %g" % (sign, wilcoxon, alpha))
    return "no significant difference at these settings (both p >= %g)" % alpha


def archipelago_curve(histories):
    """The best of the islands so far against the evaluations of the whole
    archipelago: the sum over islands of what each had spent at that moment.
    `histories` are the islands' lists of (evaluations, best so far, time),
    the time on a clock all islands share; entries without a time are put
    in the order of their evaluations, as if the islands ran in step.
    Returns (archipelago evaluations, best so far) in time order."""
    events = []
    for island, history in enumerate(histories):
        for order, entry in enumerate(history):
            evals, best = entry[0], entry[1]
            moment = entry[2] if len(entry) > 2 else evals
            events.append((moment, island, order, evals, best))
    events.sort()
    spent = [0] * len(histories)
    best = math.inf
    curve = []
    for _, island, _, evals, value in events:
        spent[island] = max(spent[island], evals)
        best = min(best, value)
        curve.append((sum(spent), best))
    return curve


def evaluations_to_reach(histories, target):
    """Evaluations of the whole archipelago (summed over its islands) until
    the best of the islands was at or below `target`; inf when it never
    was. One island's own counter would not do: an island that took in the
    elites of islands far ahead reaches a target after few evaluations of
    its own."""
    for total, best in archipelago_curve(histories):
        if best <= target:
            return total
    return math.inf


def json_safe(value):
    """`value` with every NaN and infinite float replaced by None, for a
    results file that strict JSON parsers read (json.dumps(...,
    allow_nan=False)). None stands for "never" (an infinite time to target)
    and for "not defined"."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    return value


def time_to_target(cooperative, isolated):
    """Paired comparison of how fast each mode got to a target that about
    three quarters of the runs of each mode reach: the worse of the two
    modes' upper-quartile final values, in evaluations of the whole
    archipelago. `cooperative` and `isolated` are per repeat (final best,
    histories); the medians are inf when more than half never got there."""
    target = max(quantile([c for c, _ in cooperative], 0.75),
                 quantile([i for i, _ in isolated], 0.75))
    coop = [evaluations_to_reach(h, target) for _, h in cooperative]
    alone = [evaluations_to_reach(h, target) for _, h in isolated]
    faster = sum(1 for c, i in zip(coop, alone) if c < i)
    slower = sum(1 for c, i in zip(coop, alone) if c > i)
    return {
        "target": target,
        "cooperative_median": quantile(coop, 0.5),
        "isolated_median": quantile(alone, 0.5),
        "faster": faster,
        "slower": slower,
        "ties": len(coop) - faster - slower,
        "sign_p": sign_test(faster, slower),
    }
