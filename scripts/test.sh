#!/usr/bin/env bash
# Checks the layout of the sources (.clang-format), then builds libquorvel
# and runs its whole test suite: a normal build in build/
# (unit, end-to-end, API, demo and reliability tests), a clang build of the
# library that checks the lock annotations (build-clang/), the fuzz targets
# for a bounded time (scripts/fuzz.sh, unless --no-fuzz), then (unless
# --no-sanitizers) the same tests in an AddressSanitizer+UndefinedBehavior-
# Sanitizer build in build-asan/ and a ThreadSanitizer build in build-tsan/.
# Exits non-zero when any build, test or fuzz run fails.
#
# Usage: scripts/test.sh [--no-sanitizers] [--no-fuzz] [-j N]
#   JOBS=N in the environment also sets the build and test parallelism.
set -euo pipefail

cd "$(dirname "$0")/.."

sanitizers=1
fuzz=1
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

while [ $# -gt 0 ]; do
  case "$1" in
    --no-sanitizers) sanitizers=0 ;;
    --sanitizers) sanitizers=1 ;;
    --no-fuzz) fuzz=0 ;;
    -j) shift; jobs="$1" ;;
    -j*) jobs="${1#-j}" ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

./scripts/deps.sh

failed=()

# The C and C++ sources keep the layout of .clang-format. Other clang-format
# versions lay out a few constructs differently: the check uses 14, as
# scripts/deps.sh installs it.
format_check() {
  local tool
  tool="$(command -v clang-format-14 || command -v clang-format || true)"
  echo "=== format: ${tool:-clang-format} --dry-run over the C and C++ sources"
  if [ -z "$tool" ]; then
    failed+=("format (no clang-format)")
    return
  fi
  if ! git ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 "$tool" --dry-run --Werror; then
    echo "format: run ${tool} -i on the files above" >&2
    failed+=("format")
  fi
}
format_check

# run_suite NAME BUILD_DIR [cmake options...]; extra environment comes from
# the caller's `env` prefix.
run_suite() {
  local name="$1" dir="$2"
  shift 2
  echo "=== ${name}: configure and build in ${dir}"
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" "$@" >"${dir}/configure.log" 2>&1; then
    cat "${dir}/configure.log"
    failed+=("${name} (configure)")
    return
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    failed+=("${name} (build)")
    return
  fi
  echo "=== ${name}: tests"
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900; then
    failed+=("${name} (tests)")
  fi
}

run_suite normal build -DQUORVEL_SANITIZE= -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_EXAMPLES=ON

# clang checks the lock annotations (support/thread_safety.h) with
# -Wthread-safety, an error like every warning. The library is only
# compiled here; its tests run in the other builds.
thread_safety_build() {
  local cxx cc
  cxx="$(command -v clang++-14 || command -v clang++ || true)"
  cc="$(command -v clang-14 || command -v clang || true)"
  echo "=== thread-safety: clang build of the library in build-clang"
  if [ -z "$cxx" ] || [ -z "$cc" ]; then
    echo "thread-safety: no clang found" >&2
    failed+=("thread-safety (no clang)")
    return
  fi
  mkdir -p build-clang
  if ! cmake -S . -B build-clang -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
       -DQUORVEL_SANITIZE= -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_EXAMPLES=OFF \
       >build-clang/configure.log 2>&1; then
    cat build-clang/configure.log
    failed+=("thread-safety (configure)")
    return
  fi
  cmake --build build-clang -j "$jobs" --target quorvel_objects || failed+=("thread-safety (build)")
}
thread_safety_build

if [ "$fuzz" -eq 1 ]; then
  echo "=== fuzz: regressions, then ${FUZZ_SECONDS:-60} s per target"
  ./scripts/fuzz.sh || failed+=("fuzz")
fi

if [ "$sanitizers" -eq 1 ]; then
  # Warnings are enforced by the normal build; with sanitizers GCC reports
  # false "maybe uninitialized" warnings in standard headers, so the
  # sanitizer builds do not turn warnings into errors.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_suite asan build-asan -DQUORVEL_SANITIZE="address;undefined" -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_EXAMPLES=OFF \
    -DQUORVEL_WARNINGS_AS_ERRORS=OFF
  TSAN_OPTIONS=halt_on_error=1 \
    run_suite tsan build-tsan -DQUORVEL_SANITIZE=thread -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_EXAMPLES=OFF \
    -DQUORVEL_WARNINGS_AS_ERRORS=OFF
fi

if [ "${#failed[@]}" -ne 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "All test suites passed."
