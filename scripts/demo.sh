#!/usr/bin/env bash
# Builds the library, the tolvern tool and the demo in build/release (what
# `cmake --install build/release` installs), then runs the demo: a server and clients talking on
# 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
need_packages "${BASE_PACKAGES[@]}"
# The configure's output stays in view: it says which parts are built (the hubs need hiredis).
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTOLVERN_BUILD_TESTS=OFF \
  -DTOLVERN_WERROR="$WERROR"
cmake --build build/release -j"$JOBS" --target demo tolvern_tool
exec build/release/examples/demo "$@"
