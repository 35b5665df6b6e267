#!/usr/bin/env bash
# The style checks of the test command: every C++ file is formatted as .clang-format says, and the
# library, the cluster library, the tool and the examples are free of the warnings .clang-tidy
# selects (in their headers too). clang-tidy's own failures (a configuration it cannot read, a
# file it cannot compile) are reported as such, never as warnings or as a pass.
# Usage: scripts/check_style.sh BUILD_DIR (a configured build with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
need_packages "${STYLE_PACKAGES[@]}"
build=${1:?usage: $0 BUILD_DIR}
[ -f "$build/compile_commands.json" ] || { echo "no compile_commands.json in $build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "=== style: clang-format ==="
mapfile -t sources < <(git ls-files '*.h' '*.cpp' '*.cc')
if ! "$CLANG_FORMAT" --dry-run -Werror "${sources[@]}"; then
  echo "Some files are not formatted: run $CLANG_FORMAT -i on them." >&2
  exit 1
fi

echo "=== style: clang-tidy ==="
mapfile -t checked < <(git ls-files 'common/*.cpp' 'datasets/*.cpp' 'rpc/*.cpp' 'messages/*.cpp' \
  'memory/*.cpp' 'transport/*.cpp' 'server/*.cpp' 'client/*.cpp' 'loops/*.cpp' 'capi/*.cpp' 'cluster/*.cpp' 'tools/*.cpp' 'examples/*.cpp')
# Only what this build compiles: the other platform's file of the transport, and the cluster
# where the build has none, are left out.
mapfile -t checked < <(for file in "${checked[@]}"; do
  grep -qF "\"$PWD/$file\"" "$build/compile_commands.json" && echo "$file"
done)

# The configuration first: clang-tidy reads a broken .clang-tidy as no configuration at all (it
# says so on stderr, checks its defaults and exits 0), so anything it says here is an error.
if ! "$CLANG_TIDY" -p "$build" --list-checks "${checked[0]}" >"$work/checks" 2>"$work/config" ||
    [ -s "$work/config" ]; then
  echo "clang-tidy cannot use .clang-tidy:" >&2
  cat "$work/config" >&2
  exit 1
fi
echo "$(grep -c '^    ' "$work/checks") checks on ${#checked[@]} files"

# Each file's output and exit status, kept apart: a diagnostic names its check in brackets
# ([bugprone-...]); clang-tidy's own errors name none. "N warnings generated." and the count of
# suppressed ones are its usual chatter.
tidy_one() {
  local log
  log="$2/$(tr / _ <<<"$3")"
  "$CLANG_TIDY" -p "$1" --quiet "$3" >"$log.out" 2>"$log.err"
  echo $? >"$log.rc"
}
export -f tidy_one
export CLANG_TIDY
printf '%s\n' "${checked[@]}" | xargs -P"$JOBS" -I{} bash -c 'tidy_one "$@"' _ "$build" "$work" {}

warned=()
failed=()
for file in "${checked[@]}"; do
  log="$work/$(tr / _ <<<"$file")"
  rc=$(cat "$log.rc" 2>/dev/null || echo "not run")
  chatter='^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter=|^Use -system-headers'
  if grep -qE '^[^ ].*: (warning|error): .*\[[a-z0-9.-]+(,[a-z0-9.-]+)*\]$' "$log.out" &&
      ! grep -q '\[clang-diagnostic-error\]$' "$log.out"; then
    warned+=("$file")
    cat "$log.out"
  elif [ "$rc" != 0 ] || grep -qvE "$chatter" "$log.err"; then
    failed+=("$file")
    echo "--- clang-tidy failed on $file (exit status $rc):" >&2
    cat "$log.out" >&2
    grep -vE "$chatter" "$log.err" >&2 || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "clang-tidy itself failed on ${#failed[@]} files (above): not a style finding." >&2
  exit 1
fi
if [ ${#warned[@]} -gt 0 ]; then
  echo "clang-tidy found warnings in ${#warned[@]} files (the checks are in .clang-tidy)." >&2
  exit 1
fi
echo "Style OK: formatted, and no clang-tidy warnings."
