"""The convergence plot of the islands demo, drawn with gnuplot.

Per mode (cooperative, isolated) one line for the median over the repeats
of the best-of-islands fitness so far, and a band from the lower to the
upper quartile (or min to max with fewer than four repeats), against the
evaluations of the whole archipelago: at each moment the sum of what every
island had spent (islands do not run in step, so no one island's counter
says how far the archipelago got). A median counts the repeats that have no
value yet as infinite; where more than half have none, nothing is drawn. Values of 0 cannot be drawn on a log
scale: they are drawn one decade below the smallest positive value shown
(FLOOR when there is none), and the plot says so.

Standard library only.
"""

import math
import shutil
import subprocess

from comparison import archipelago_curve, quantile

FLOOR = 1e-12
PLOT_TIMEOUT = 60
POINTS = 200
COLOURS = {"cooperative": "#1f77b4", "isolated": "#d62728"}


def best_on_grid(curve, grid):
    """The best so far of one run (its archipelago curve: (archipelago
    evaluations, best) in order) at each evaluation count of `grid`; inf
    before its first report."""
    values, k, best = [], 0, math.inf
    for evals in grid:
        while k < len(curve) and curve[k][0] <= evals:
            best = min(best, curve[k][1])
            k += 1
        values.append(best)
    return values


def evaluation_grid(budget):
    step = max(budget // POINTS, 1)
    grid = list(range(0, budget + 1, step))
    if grid[-1] != budget:
        grid.append(budget)
    return grid


def band_rows(runs, grid):
    """For each grid point: archipelago evaluations, median, low and high
    edge of the band across the repeats. `runs` is a list of repeats, each
    a list of island histories. A repeat without a value yet counts as
    infinite, so the median is an order statistic of all repeats; a point
    whose median is infinite is left out, and infinite band edges are
    drawn at the top of the plot."""
    curves = [best_on_grid(archipelago_curve(histories), grid) for histories in runs]
    use_quartiles = len(curves) >= 4
    rows = []
    for row, evals in enumerate(grid):
        values = [curve[row] for curve in curves]
        median = quantile(values, 0.5)
        if not math.isfinite(median):
            continue
        low = quantile(values, 0.25) if use_quartiles else min(values)
        high = quantile(values, 0.75) if use_quartiles else max(values)
        rows.append((evals, median, low, high))
    return rows, ("quartiles" if use_quartiles else "min-max")


def drawing_floor(values):
    """Where 0 is drawn: a decade below the smallest positive value."""
    positive = [v for v in values if 0 < v < math.inf]
    if not positive:
        return FLOOR
    return 10.0 ** (math.floor(math.log10(min(positive))) - 1)


def write_plot(run_dir, title, budget, modes, log=print):
    """Writes convergence.png in run_dir; `budget` is one island's,
    `modes` maps a mode name to its repeats (each a list of island
    histories). Returns the path or None."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        log("gnuplot not found (Debian: gnuplot-nox); no plot written")
        return None
    islands = max((len(histories) for runs in modes.values() for histories in runs), default=1)
    grid = evaluation_grid(budget * islands)
    plots = []
    floored = False
    tables = {mode: band_rows(runs, grid) for mode, runs in modes.items() if runs}
    shown = [v for rows, _ in tables.values() for row in rows for v in row[1:]]
    floor = drawing_floor(shown)
    top = max([v for v in shown if math.isfinite(v)], default=1.0) * 10
    for mode, (rows, band_kind) in tables.items():
        if not rows:
            continue
        data = run_dir / ("%s.dat" % mode)
        with open(data, "w") as f:
            f.write("# archipelago evaluations, median, low, high (best of islands across %d "
                    "repeats)\n" % len(modes[mode]))
            for evals, median, low, high in rows:
                floored = floored or min(median, low) <= 0
                f.write("%d %.9e %.9e %.9e\n" % (evals, max(median, floor), max(low, floor),
                                                  min(max(high, floor), top)))
        colour = COLOURS.get(mode, "#2ca02c")
        plots.append("'%s' using 1:3:4 with filledcurves fc rgb '%s' fs transparent solid 0.2 "
                     "noborder title '%s (%s)'" % (data, colour, mode, band_kind))
        plots.append("'%s' using 1:2 with lines lw 3 lc rgb '%s' title '%s (median)'"
                     % (data, colour, mode))
    if not plots:
        return None
    png = run_dir / "convergence.png"
    lines = [
        "set terminal pngcairo size 1000,640 noenhanced",
        "set output '%s'" % png,
        "set title '%s'" % title.replace("'", ""),
        "set xlabel 'evaluations of the whole archipelago (sum over its %d islands)'" % islands,
        "set ylabel 'best fitness of the islands so far (log scale)'",
        "set logscale y",
        "set format y '%.0e'",
        # The whole budget on the axis, with room for the last tick label.
        "set xrange [0:%d]" % (budget * islands),
        "set xtics out nomirror",
        "set rmargin 6",
        "set key top right",
        "set grid",
    ]
    if floored:
        lines += [
            "set arrow from graph 0, first %g to graph 1, first %g nohead dt 2 lc rgb '#555555'"
            % (floor, floor),
            "set label 'values of 0 (optimum found) are drawn at %g' at graph 0.02, first %g "
            "offset 0,0.8 tc rgb '#555555'" % (floor, floor),
        ]
    lines += ["plot " + ", \\\n     ".join(plots), ""]
    script = run_dir / "convergence.gp"
    script.write_text("\n".join(lines))
    try:
        result = subprocess.run([gnuplot, str(script)], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=PLOT_TIMEOUT)
    except subprocess.TimeoutExpired:
        log("gnuplot timed out; no plot written")
        return None
    if result.returncode != 0 or not png.exists():
        log("gnuplot failed: %s" % result.stdout.strip()[-2000:])
        return None
    return png
