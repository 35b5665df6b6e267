#!/usr/bin/env bash
# The style checks of the test command: every C++ file is formatted as .clang-format says, and the
# library, the tool and the examples are free of the warnings .clang-tidy selects.
# Usage: scripts/check_style.sh BUILD_DIR (a configured build with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
need_packages clang-format-14 clang-tidy-14
build=${1:?usage: $0 BUILD_DIR}
jobs=${TOLVERN_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

echo "=== style: clang-format ==="
mapfile -t sources < <(git ls-files '*.h' '*.cpp' '*.cc')
if ! clang-format-14 --dry-run -Werror "${sources[@]}"; then
  echo "Some files are not formatted: run clang-format-14 -i on them." >&2
  exit 1
fi

echo "=== style: clang-tidy ==="
mapfile -t checked < <(git ls-files 'common/*.cpp' 'datasets/*.cpp' 'rpc/*.cpp' 'messages/*.cpp' \
  'transport/*.cpp' 'server/*.cpp' 'client/*.cpp' 'capi/*.cpp' 'tools/*.cpp' 'examples/*.cpp')
# The cluster library, where the build has it.
if grep -q '/cluster/redis_link.cpp' "$build/compile_commands.json" 2>/dev/null; then
  mapfile -t -O "${#checked[@]}" checked < <(git ls-files 'cluster/*.cpp')
fi
# Only what this build compiles: the other platform's file of the transport is left out.
mapfile -t checked < <(for file in "${checked[@]}"; do
  grep -qF "\"$PWD/$file\"" "$build/compile_commands.json" && echo "$file"
done)
if ! printf '%s\n' "${checked[@]}" |
    xargs -P"$jobs" -n1 clang-tidy-14 -p "$build" --quiet 2>/dev/null; then
  echo "clang-tidy found warnings (the checks are in .clang-tidy)." >&2
  exit 1
fi
echo "Style OK: formatted, and no clang-tidy warnings."
