#!/usr/bin/env bash
# Builds and runs every test (the cluster's against a redis-server they start), stage by stage: a
# normal build (with the install and style checks), a shared one (with its exports and install
# checked), one under AddressSanitizer and UndefinedBehaviorSanitizer that fails on any report,
# one under ThreadSanitizer that fails on any report (TOLVERN_TSAN=0 skips it), one with clang
# and libc++ (TOLVERN_LIBCXX=0 skips it), one for Windows with mingw-w64, run
# under Wine with the demo and the tool (TOLVERN_WINDOWS=0 skips it), and the fuzz targets built
# with clang and run briefly (TOLVERN_FUZZ_SECONDS per target, default 30; 0 skips the stage),
# failing on any finding. Prints each stage's duration and the total. TOLVERN_JOBS sets the
# parallel jobs, CI=true makes warnings errors (scripts/common.sh).
#
# A stage is one block: `stage NAME` (or `if optional_stage VARIABLE NAME; then`) and its
# commands.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
need_packages "${BASE_PACKAGES[@]}" libbenchmark-dev "${CLUSTER_PACKAGES[@]}" \
  "${BINDINGS_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}" "${DOCS_PACKAGES[@]}" "${NET_PACKAGES[@]}"

# Configures, builds and runs the test suite in build/NAME with the options given.
run_suite() {
  local name=$1
  shift
  cmake -S . -B "build/${name}" -DTOLVERN_WERROR="${WERROR}" -DTOLVERN_BUILD_CLUSTER=ON "$@" >/dev/null
  cmake --build "build/${name}" -j"${JOBS}"
  ctest --test-dir "build/${name}" --output-on-failure -j"${JOBS}" --timeout 600
}

# The normal build also builds the benchmarks (so they cannot rot) and runs a short soak; the
# installed package must work for a project of its own, the sources must pass the style checks
# as this build compiles them, and the reference must build from the headers without a warning.
stage normal
run_suite test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVERN_BUILD_BENCH=ON
bash scripts/check_install.sh build/test
bash scripts/check_style.sh build/test
cmake --build build/test --target docs

# A shared library: it exports its public API only, the tests run on its static twin, and the
# installed package works with it. The benchmarks too: they and the cluster's tests link the
# static twins, one copy of the core.
stage shared
run_suite shared -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON -DTOLVERN_BUILD_BENCH=ON
bash scripts/check_exports.sh build/shared
bash scripts/check_install.sh build/shared
# The Debian packages from it (the Python package's tests ran with its suite).
bash scripts/check_deb.sh build/shared

stage sanitizers
(
  export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DTOLVERN_SANITIZE=address,undefined
)

# The whole suite under ThreadSanitizer: the calls that cross threads (Post, LoopHandle and Stop
# from other threads, records released on other threads, the C interface's threads) beside all
# the rest.
if optional_stage TOLVERN_TSAN "thread sanitizer"; then
  (
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVERN_SANITIZE=thread
  )
fi

if optional_stage TOLVERN_LIBCXX "clang + libc++"; then
  bash scripts/libcxx.sh
fi

if optional_stage TOLVERN_WINDOWS Windows; then
  bash scripts/windows.sh
fi

if optional_stage TOLVERN_FUZZ_SECONDS fuzzing; then
  bash scripts/fuzz.sh "${TOLVERN_FUZZ_SECONDS:-30}"
fi

stages_done
ran=$(printf '%s, ' "${STAGES_RAN[@]}")
echo "All tests passed (${ran%, })."
