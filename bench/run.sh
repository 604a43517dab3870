#!/usr/bin/env bash
# Builds the benchmarks (and the library with them) and runs every one of
# them, printing one table. About 5 minutes; pass --long for more trials and
# longer windows, --only rt,tp,fan,idle,mem for a subset, --verbose for
# progress. BUILD_DIR chooses the build directory (default build-bench).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

mkdir -p "$build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target quorvel_bench_baseline
# The library side is built on its own, so the baselines still run while
# the library does not build.
cmake --build "$build" -j"$(nproc)" --target quorvel_bench_node ||
  { echo "warning: library benchmark did not build; running baselines only" >&2
    rm -f "$build/quorvel_bench_node"; }

# Tests of other build trees on the same machine must not reach the
# benchmark's nodes (nor it theirs): the same isolation as the tests.
exec "$root/tests/support/isolated" python3 "$here/bench.py" --bin-dir "$build" --work-dir "$build/run" "$@"
