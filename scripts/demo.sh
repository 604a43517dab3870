#!/usr/bin/env bash
# The main job: several optimiser processes (islands) that trade their best
# solutions over libquorvel, run once cooperating and once isolated on the
# same seeds and budget, with a table of results and a convergence plot.
# Builds what is missing first. Options go to examples/islands/islands.py (--help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
exec python3 examples/islands/islands.py "$@"
