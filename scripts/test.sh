#!/usr/bin/env bash
# Builds and runs every test (the cluster's against a redis-server they start): a normal build
# (with the install and style checks), a shared one (with its exports and install checked), one
# under AddressSanitizer and UndefinedBehaviorSanitizer that fails on any report, one with clang
# and libc++ (TOLVERN_LIBCXX=0 skips it), and one for Windows with mingw-w64, run under Wine with
# the demo and the tool (TOLVERN_WINDOWS=0 skips it). Then builds the fuzz targets with clang and
# runs each briefly (TOLVERN_FUZZ_SECONDS, default 30; 0 skips the stage), failing on any
# finding. TOLVERN_JOBS sets the builds' parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages "${BASE_PACKAGES[@]}" libbenchmark-dev "${CLUSTER_PACKAGES[@]}" \
  "${BINDINGS_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}"

jobs=${TOLVERN_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# Each stage's time, printed as it ends and again at the end.
start_all=$SECONDS
stage_start=$SECONDS
times=()
stage_done() {
  times+=("$(printf '%-12s %5d s' "$1" $((SECONDS - stage_start)))")
  echo "=== $1 stage: $((SECONDS - stage_start)) s ==="
  stage_start=$SECONDS
}
print_times() {
  echo "Stage times:"
  printf '  %s\n' "${times[@]}"
  echo "  total        $((SECONDS - start_all)) s"
}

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
stage_done normal

# A shared library: it exports its public API only, the tests run on its static twin, and the
# installed package works with it.
# The benchmarks too: they and the cluster's tests link the static twins, one copy of the core.
run_suite shared -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON -DTOLVERN_BUILD_BENCH=ON
bash scripts/check_exports.sh build/shared
bash scripts/check_install.sh build/shared
# The Debian packages from it (the Python package's tests ran with its suite).
bash scripts/check_deb.sh build/shared
stage_done shared

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DTOLVERN_SANITIZE=address,undefined
stage_done sanitizers

ran="normal, shared and sanitizer builds"
if [ "${TOLVERN_LIBCXX:-1}" != 0 ]; then
  bash scripts/libcxx.sh
  stage_done libc++
  ran+=", clang + libc++"
else
  echo "=== clang + libc++ build skipped (TOLVERN_LIBCXX=0) ==="
fi
if [ "${TOLVERN_WINDOWS:-1}" != 0 ]; then
  bash scripts/windows.sh
  stage_done Windows
  ran+=", Windows under Wine"
else
  echo "=== Windows build skipped (TOLVERN_WINDOWS=0) ==="
fi

fuzz_seconds=${TOLVERN_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" != 0 ]; then
  TOLVERN_FUZZ_WERROR=${werror} bash scripts/fuzz.sh "$fuzz_seconds"
  stage_done fuzz
  print_times
  echo "All tests passed (${ran}, ${fuzz_seconds} s of fuzzing per target)."
else
  print_times
  echo "All tests passed (${ran}; fuzzing skipped)."
fi
