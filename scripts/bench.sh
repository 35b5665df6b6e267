#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: one run, one table of figures and ratios.
# Arguments go to the benchmark program (e.g. --quick, --rows=records, --runs=9,
# --markdown=FILE). Installs Google Benchmark, and ZeroMQ when it can; without ZeroMQ its rows
# are listed as skipped. The tool is built too: a row measures `tolvern serve --threads 4`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
need_packages "${BASE_PACKAGES[@]}" libbenchmark-dev
if ! need_packages libzmq3-dev; then
  echo "Note: libzmq3-dev is not installed; the ZeroMQ rows are skipped." >&2
fi

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTOLVERN_BUILD_BENCH=ON \
  -DTOLVERN_BUILD_TESTS=OFF -DTOLVERN_BUILD_EXAMPLES=OFF -DTOLVERN_BUILD_TOOLS=ON \
  -DTOLVERN_WERROR="$WERROR" >/dev/null
cmake --build build/bench -j"$JOBS" --target tolvern_bench
exec build/bench/bench/tolvern_bench "$@"
