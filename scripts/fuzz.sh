#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs every one of them for SECONDS (default 600), all
# at the same time, each on its own working corpus fuzz/corpus-work/<target>/ grown from the
# committed seeds in fuzz/corpus/<target>/. Prints, per target, the executions, the corpus size
# and the coverage (libFuzzer's cov and ft). Fails on any finding; the input that caused it is
# kept in fuzz/corpus-work/findings/<target>/ and the log in fuzz/corpus-work/logs/.
#
#   bash scripts/fuzz.sh          # 10 minutes per target
#   bash scripts/fuzz.sh 30       # a quick check, as the test command runs it
set -euo pipefail
cd "$(dirname "$0")/.."
STAGE_PREFIX="fuzz: "
source scripts/common.sh
need_packages "${FUZZ_PACKAGES[@]}"

seconds=${1:-600}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi
build=build/fuzz
work=fuzz/corpus-work

stage build
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$CLANGXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVERN_BUILD_FUZZ=ON -DTOLVERN_BUILD_TESTS=OFF -DTOLVERN_BUILD_EXAMPLES=OFF \
  -DTOLVERN_BUILD_TOOLS=OFF -DTOLVERN_WERROR="$WERROR" >/dev/null
cmake --build "$build" -j"$JOBS"

targets=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  targets+=("$name")
done

symbolizer=$(command -v "$LLVM_SYMBOLIZER" || command -v llvm-symbolizer || true)
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=1:symbolize=1${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-}:print_stacktrace=1:halt_on_error=1"

stage run
echo "${#targets[@]} targets for ${seconds} s each, at the same time"
mkdir -p "$work/logs"
pids=()
for name in "${targets[@]}"; do
  mkdir -p "$work/$name" "$work/findings/$name"
  "$build/fuzz/fuzz_$name" "$work/$name" "fuzz/corpus/$name" \
    -dict=fuzz/tolvern.dict -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/findings/$name/" \
    >"$work/logs/$name.log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || failed+=("${targets[$i]}")
done

# The last status line of each run: "#<runs> DONE cov: <cov> ft: <ft> corp: <n>/<size> ...".
printf '%-14s %12s %8s %8s %8s  %s\n' target executions corpus cov ft result
for name in "${targets[@]}"; do
  log="$work/logs/$name.log"
  status=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$status")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$status")
  corpus=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$status")
  result=ok
  [[ " ${failed[*]} " == *" $name "* ]] && result="FINDING (see $log)"
  printf '%-14s %12s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "${corpus:-?}" "${cov:-?}" "${ft:-?}" \
    "$result"
done
echo "(corpus: inputs kept by libFuzzer, seeds included; cov: edges covered; ft: features)"

if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "--- $name ---" >&2
    grep -E -A12 'finding:|ERROR:|runtime error' "$work/logs/$name.log" | head -n 40 >&2 || true
    ls "$work/findings/$name" >&2
  done
  echo "Fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
stages_done
echo "Fuzzing found nothing (${seconds} s per target)."
