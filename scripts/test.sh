#!/usr/bin/env bash
# Builds and runs every test twice (the cluster's against a redis-server they start): a normal
# build (with the install and style checks), then one under AddressSanitizer and
# UndefinedBehaviorSanitizer that fails on any report. Then builds the fuzz targets with clang and
# runs each briefly (TOLVERN_FUZZ_SECONDS, default 30; 0 skips the stage), failing on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages "${BASE_PACKAGES[@]}" libbenchmark-dev "${CLUSTER_PACKAGES[@]}"

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

run_suite() {
  local name=$1
  shift
  echo "=== ${name} build ==="
  cmake -S . -B "build/${name}" -DTOLVERN_WERROR=${werror} -DTOLVERN_BUILD_CLUSTER=ON "$@" >/dev/null
  cmake --build "build/${name}" -j"${jobs}"
  ctest --test-dir "build/${name}" --output-on-failure -j"${jobs}" --timeout 600
}

# The normal build also builds the benchmarks (so they cannot rot) and runs a short soak.
run_suite test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVERN_BUILD_BENCH=ON

# The installed package: a small consumer project builds and runs against it.
bash scripts/check_install.sh build/test

# Formatting and the clang-tidy checks, on the sources as the normal build compiles them.
bash scripts/check_style.sh build/test

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DTOLVERN_SANITIZE=address,undefined

fuzz_seconds=${TOLVERN_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" != 0 ]; then
  TOLVERN_FUZZ_WERROR=${werror} bash scripts/fuzz.sh "$fuzz_seconds"
  echo "All tests passed (normal and sanitizer builds, ${fuzz_seconds} s of fuzzing per target)."
else
  echo "All tests passed (normal and sanitizer builds; fuzzing skipped)."
fi
