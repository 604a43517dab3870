#!/usr/bin/env bash
# Builds the benchmarks (and the library with them) and runs every one of
# them, printing one table. About 5 minutes; pass --long for more trials and
# longer windows, --only rt,tp,fan,idle,mem for a subset, --verbose for
# progress. BUILD_DIR chooses the build directory (default build-bench).
#
# --busy runs the same table (round trips, streams, fan-out; idle CPU and
# memory only when --only asks for them) while a CPU hog keeps every core
# busy, as island optimisers keep a cluster node: `stress-ng --cpu $(nproc)`
# when installed, otherwise one busy loop per core. The hog runs at the
# benchmark's own priority, ends with the run (bounded by BUSY_TIMEOUT
# seconds, default 3600, should this script be killed) and is stopped by its
# pid. The library and plain TCP run side by side under the same load.
set -euo pipefail

busy=0
args=()
for arg in "$@"; do
  if [ "$arg" = "--busy" ]; then busy=1; else args+=("$arg"); fi
done
if [ "$busy" = 1 ]; then
  only_given=0
  for arg in "${args[@]+"${args[@]}"}"; do
    case "$arg" in --only|--only=*) only_given=1 ;; esac
  done
  # Idle CPU and resident memory say nothing about a loaded machine.
  [ "$only_given" = 1 ] || args+=(--only rt,tp,tp8k,tp1,fan)
fi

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

run_bench() {
  # Tests of other build trees on the same machine must not reach the
  # benchmark's nodes (nor it theirs): the same isolation as the tests.
  "$root/tests/support/isolated" python3 "$here/bench.py" --bin-dir "$build" \
    --work-dir "$build/run" "${args[@]+"${args[@]}"}"
}

if [ "$busy" = 0 ]; then
  run_bench
  exit
fi

cores="$(nproc)"
hog_timeout="${BUSY_TIMEOUT:-3600}"
hog_pids=()
if command -v stress-ng >/dev/null; then
  stress-ng --cpu "$cores" --timeout "${hog_timeout}s" --quiet &
  hog_pids+=($!)
  hog="stress-ng --cpu $cores"
else
  for _ in $(seq "$cores"); do
    timeout "$hog_timeout" sh -c 'while :; do :; done' &
    hog_pids+=($!)
  done
  hog="$cores busy loops"
fi
stop_hog() {
  kill "${hog_pids[@]}" 2>/dev/null || true
  wait "${hog_pids[@]}" 2>/dev/null || true
}
trap stop_hog EXIT
echo "every core busy: $hog (pid ${hog_pids[*]}) runs beside the benchmark"
status=0
run_bench || status=$?
echo "every core was kept busy by $hog for the whole run"
exit "$status"
