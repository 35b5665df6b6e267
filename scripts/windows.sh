#!/usr/bin/env bash
# Cross-builds the library, the tests, the tool and the examples for 64-bit Windows with mingw-w64
# into build/windows, then runs them under Wine: the test suite (ctest, each program through
# Wine's loader), the demo (its output compared line by line with the Linux demo's, ports and
# client IDs aside) and `tolvern.exe --help` (compared with the Linux tool's). GoogleTest is built
# from Debian's sources for the target once and kept in build/windows/googletest. Every run makes
# a Wine prefix of its own. Lists the tests that are skipped on Windows, with their reasons.
#
#   bash scripts/windows.sh          # CI=true turns warnings into errors, as in the test command
set -euo pipefail
cd "$(dirname "$0")/.."
STAGE_PREFIX="windows: "
source scripts/common.sh
need_packages "${WINDOWS_PACKAGES[@]}"

root=$PWD
out=$root/build/windows
toolchain=$root/cmake/mingw-w64-x86_64.cmake
mkdir -p "$out"

# Wine (its loader and server are named in common.sh): one prefix per run, made before anything
# runs in parallel; one server for the whole run, with Wine's services started away from any pipe
# that ctest waits on (otherwise they hold a test's output open and ctest waits for them).
export WINEPREFIX=$out/wineprefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  DISPLAY=
stage "a new Wine prefix"
"$WINESERVER" -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
"$WINE" wineboot --init </dev/null >"$out/wineboot.log" 2>&1
"$WINESERVER" -w
"$WINESERVER" -p </dev/null >/dev/null 2>&1
"$WINE" cmd /c exit </dev/null >/dev/null 2>&1
trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT

# Asio's headers alone: -I/usr/include would put glibc's headers before mingw-w64's.
mkdir -p "$out/asio-include"
ln -sfn /usr/include/asio.hpp "$out/asio-include/asio.hpp"
ln -sfn /usr/include/asio "$out/asio-include/asio"

gtest=$out/googletest
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  stage "GoogleTest for mingw-w64"
  cmake -S /usr/src/googletest -B "$out/googletest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  cmake --build "$out/googletest-build" -j"$JOBS" >/dev/null
  cmake --install "$out/googletest-build" >/dev/null
fi

stage "cross build"
cmake -S . -B "$out/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DASIO_INCLUDE_DIR="$out/asio-include" -DGTest_DIR="$gtest/lib/cmake/GTest" -DWINE64_LOADER="$WINE" \
  -DTOLVERN_WERROR="$WERROR" -DTOLVERN_BUILD_CLUSTER=OFF >/dev/null
cmake --build "$out/build" -j"$JOBS"

stage "the test suite under Wine"
ctest --test-dir "$out/build" --output-on-failure -j"$JOBS" --timeout 600 \
  --output-junit "$out/ctest.xml" | tee "$out/ctest.log" | grep -v '^ *Start ' || {
  # A test that failed without a line of output never started: Wine failed to launch its
  # program (it happens, rarely, with many starting at once). Those, and only those, run once
  # more, by name; any other failure fails the stage.
  unstarted=$(python3 scripts/wine_unstarted.py "$out/ctest.xml")
  if [ -z "$unstarted" ]; then
    echo "Tests failed under Wine (log: build/windows/ctest.log)" >&2
    exit 1
  fi
  echo "Run again, as Wine did not start them: $(echo "$unstarted" | paste -sd' ')"
  ctest --test-dir "$out/build" --output-on-failure --timeout 600 \
    -R "$(python3 scripts/wine_unstarted.py --regex "$out/ctest.xml")" \
    >>"$out/ctest.log" 2>&1 || {
    echo "Tests failed under Wine (log: build/windows/ctest.log)" >&2
    exit 1
  }
}
# GoogleTest's skips with their reasons, from the JUnit file ctest wrote.
python3 - "$out/ctest.xml" <<'EOF'
import sys, xml.etree.ElementTree as ET
skipped = []
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.get("status") == "notrun" or case.find("skipped") is not None:
        output = case.findtext("system-out") or ""
        reason = ""
        lines = output.splitlines()
        for i, line in enumerate(lines):
            if line.endswith("Skipped") and i + 1 < len(lines):
                reason = lines[i + 1].strip()
                break
        skipped.append((case.get("name"), reason))
print(f"Skipped on Windows: {len(skipped)} tests")
for name, reason in skipped:
    print(f"  {name}: {reason}")
EOF

# The Linux demo and tool, for the comparisons.
stage "the Linux demo and tool"
cmake -S . -B "$out/native" -DCMAKE_BUILD_TYPE=Release -DTOLVERN_BUILD_TESTS=OFF \
  -DTOLVERN_BUILD_CLUSTER=OFF >/dev/null
cmake --build "$out/native" -j"$JOBS" --target demo tolvern_tool >/dev/null

# Ports and client IDs differ from run to run; everything else must not.
normalize() { tr -d '\r' | sed -E 's/127\.0\.0\.1:-?[0-9]+/127.0.0.1:PORT/g'; }

stage "the demo under Wine"
"$WINE" "$out/build/examples/demo.exe" </dev/null >"$out/demo-wine.out" 2>"$out/demo-wine.err" || {
  echo "the demo failed under Wine:" >&2
  cat "$out/demo-wine.out" "$out/demo-wine.err" >&2
  exit 1
}
"$out/native/examples/demo" </dev/null >"$out/demo-linux.out"
if ! diff <(normalize <"$out/demo-linux.out") <(normalize <"$out/demo-wine.out"); then
  echo "The demo under Wine differs from the Linux demo (< Linux, > Wine)" >&2
  exit 1
fi
[ -s "$out/demo-wine.err" ] && { echo "the demo wrote to stderr under Wine:" >&2; cat "$out/demo-wine.err" >&2; exit 1; }
echo "The demo under Wine told the same story as on Linux, step by step ($(grep -c '' "$out/demo-linux.out") lines)."

stage "tolvern.exe --help under Wine"
"$WINE" "$out/build/tools/tolvern.exe" --help </dev/null >"$out/help-wine.out"
"$out/native/tools/tolvern" --help </dev/null >"$out/help-linux.out"
if ! diff <(normalize <"$out/help-linux.out") <(normalize <"$out/help-wine.out"); then
  echo "tolvern.exe --help differs from the Linux tool's (< Linux, > Wine)" >&2
  exit 1
fi
echo "tolvern.exe --help printed the same $(grep -c '' "$out/help-linux.out") lines as on Linux."

stages_done
echo "Windows: cross build, test suite, demo and tool under Wine passed."
