#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-fuzz/), checks that the seed corpus is
# what fuzz_make_seeds writes today, replays every kept regression
# input (fuzz/regressions/<target>/), then fuzzes each target for a bounded
# time starting from its seed corpus (fuzz/corpus/<target>/).
# Exits non-zero when a build fails, a regression input fails, or fuzzing
# finds a crash, a leak, a sanitizer report or a hang; the crashing input is
# left in build-fuzz/artifacts/ (keep it under fuzz/regressions/<target>/
# once the fault is fixed).
#
# Usage: scripts/fuzz.sh [-t SECONDS] [--replay-only] [TARGET...]
#   -t SECONDS      fuzzing time per target (default: $FUZZ_SECONDS or 60)
#   --replay-only   build and replay the regressions and seeds, no fuzzing
#   TARGET          fuzz_receive_path, fuzz_node_list, fuzz_settings (default: all)
# Environment: CLANG_CXX / CLANG_CC (default clang++-14 / clang-14 when
# present, else clang++ / clang), FUZZ_BUILD_DIR (default build-fuzz).
set -euo pipefail

cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
replay_only=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    -t) shift; seconds="$1" ;;
    --replay-only) replay_only=1 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    fuzz_*) targets+=("$1") ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
[ "${#targets[@]}" -eq 0 ] && targets=(fuzz_receive_path fuzz_node_list fuzz_settings)

pick() { command -v "$1" >/dev/null 2>&1 && echo "$1" || echo "$2"; }
cxx="${CLANG_CXX:-$(pick clang++-14 clang++)}"
cc="${CLANG_CC:-$(pick clang-14 clang)}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "fuzz: no clang found (install Debian's clang-14 and libclang-rt-14-dev)" >&2
  exit 1
fi

build="${FUZZ_BUILD_DIR:-build-fuzz}"
echo "=== fuzz: configure and build in ${build} with ${cxx}"
if ! cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
     >"${build}.configure.log" 2>&1; then
  cat "${build}.configure.log"
  exit 1
fi
rm -f "${build}.configure.log"
cmake --build "$build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" \
  --target "${targets[@]}" fuzz_make_seeds

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
artifacts="${build}/artifacts"
mkdir -p "$artifacts"
failed=()

# The seed corpus is what the library's own encoders write: a difference
# means the wire format or the seed writer changed without the corpus.
rm -rf "${build}/seeds"
if ! ASAN_OPTIONS="${ASAN_OPTIONS}:detect_leaks=0" "${build}/fuzz_make_seeds" "${build}/seeds" ||
   ! diff -r "${build}/seeds" fuzz/corpus >"${artifacts}/seeds.diff" 2>&1; then
  cat "${artifacts}/seeds.diff" >&2
  echo "fuzz: fuzz/corpus differs from what fuzz_make_seeds writes; rerun it: ${build}/fuzz_make_seeds fuzz/corpus" >&2
  failed+=("seeds")
fi

for target in "${targets[@]}"; do
  binary="${build}/${target}"
  seeds="fuzz/corpus/${target}"
  regressions="fuzz/regressions/${target}"

  # Every kept input, old crashes first, must run clean.
  inputs=()
  for dir in "$regressions" "$seeds"; do
    [ -d "$dir" ] || continue
    while IFS= read -r -d '' file; do inputs+=("$file"); done \
      < <(find "$dir" -type f ! -name '.*' -print0 | sort -z)
  done
  if [ "${#inputs[@]}" -gt 0 ]; then
    echo "=== ${target}: replaying ${#inputs[@]} kept inputs"
    if ! "$binary" -runs=1 "${inputs[@]}" >"${artifacts}/${target}.replay.log" 2>&1; then
      tail -n 60 "${artifacts}/${target}.replay.log"
      failed+=("${target} (replay)")
      continue
    fi
  fi
  [ "$replay_only" -eq 1 ] && continue

  # New inputs go to a scratch corpus; the seed corpus in the tree is only read.
  work="${build}/corpus/${target}"
  mkdir -p "$work"
  echo "=== ${target}: fuzzing for ${seconds} s"
  # Units reach 64 KiB; the files are read line by line, so short inputs do.
  max_len=4096
  [ "$target" = fuzz_receive_path ] && max_len=70000
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len"
           -print_final_stats=1 -artifact_prefix="${artifacts}/${target}-")
  [ -f "fuzz/dict/${target}.dict" ] && options+=(-dict="fuzz/dict/${target}.dict")
  if ! "$binary" "$work" "$seeds" "${options[@]}" \
       >"${artifacts}/${target}.log" 2>&1; then
    tail -n 80 "${artifacts}/${target}.log"
    echo "${target}: crashing input kept in ${artifacts}/" >&2
    failed+=("${target}")
    continue
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "${artifacts}/${target}.log" | tail -n 2
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "FUZZ FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "Fuzzing passed: ${targets[*]}"
