# Sourced by every script here: the settings they share, each written once, the packages they
# install (deps.sh), and the stages whose durations they print.
#   TOLVERN_JOBS  parallel jobs of the builds and test runs (default: the processors, at most 8)
#   CI=true       warnings are errors in every build

# The LLVM release whose clang, libc++, libFuzzer, symbolizer, clang-format and clang-tidy the
# scripts use (deps.sh installs them by it).
LLVM_VERSION=14
CLANG=clang-$LLVM_VERSION
CLANGXX=clang++-$LLVM_VERSION
CLANG_FORMAT=clang-format-$LLVM_VERSION
CLANG_TIDY=clang-tidy-$LLVM_VERSION
LLVM_SYMBOLIZER=llvm-symbolizer-$LLVM_VERSION

# Wine's loader and server: Debian's wine64 keeps them off PATH (dpkg -L wine64).
WINE_DIR=/usr/lib/wine
WINE=$WINE_DIR/wine64
WINESERVER=$WINE_DIR/wineserver

source "$(dirname "${BASH_SOURCE[0]}")/deps.sh"

# An explicit TOLVERN_JOBS is taken as it is; only the default is capped, so that a machine with
# many processors does not run out of memory in the link steps.
if [ -n "${TOLVERN_JOBS:-}" ]; then
  if ! [[ "$TOLVERN_JOBS" =~ ^[1-9][0-9]*$ ]]; then
    echo "TOLVERN_JOBS must be a whole number from 1 up, not '$TOLVERN_JOBS'" >&2
    exit 2
  fi
  JOBS=$TOLVERN_JOBS
else
  JOBS=$(nproc)
  [ "$JOBS" -gt 8 ] && JOBS=8
fi
WERROR=OFF
[ "${CI:-}" = "true" ] && WERROR=ON

# Stages: `stage NAME` ends the stage that runs, printing how long it took, and starts NAME;
# `stage_skipped NAME WHY` notes one that does not run; `stages_done` ends the last stage and
# prints every stage's duration and the total. STAGE_PREFIX (e.g. "libc++: ") names the script
# in its markers.
STAGE_PREFIX=${STAGE_PREFIX:-}
STAGES_RAN=()
_stage_name=""
_stage_start=$SECONDS
_stages_start=$SECONDS
_stage_lines=()

duration() {
  local s=$1
  if [ "$s" -lt 60 ]; then
    echo "$s s"
  else
    printf '%d min %02d s\n' $((s / 60)) $((s % 60))
  fi
}

stage_end() {
  [ -n "$_stage_name" ] || return 0
  local took=$((SECONDS - _stage_start))
  _stage_lines+=("$(printf '%-24s %s' "$_stage_name" "$(duration "$took")")")
  echo "=== ${STAGE_PREFIX}${_stage_name}: done in $(duration "$took") ==="
  _stage_name=""
}

stage() {
  stage_end
  _stage_name=$1
  _stage_start=$SECONDS
  STAGES_RAN+=("$1")
  echo "=== ${STAGE_PREFIX}$1 ==="
}

stage_skipped() {
  stage_end
  _stage_lines+=("$(printf '%-24s skipped (%s)' "$1" "$2")")
  echo "=== ${STAGE_PREFIX}$1: skipped ($2) ==="
}

# optional_stage VARIABLE NAME: starts the stage NAME unless VARIABLE is 0, when it is noted as
# skipped; true when the stage runs.
optional_stage() {
  if [ "${!1:-1}" = 0 ]; then
    stage_skipped "$2" "$1=0"
    return 1
  fi
  stage "$2"
}

stages_done() {
  stage_end
  echo "${STAGE_PREFIX}stage times:"
  printf '  %s\n' "${_stage_lines[@]}"
  printf '  %-24s %s\n' total "$(duration $((SECONDS - _stages_start)))"
}
