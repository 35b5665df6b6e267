#!/usr/bin/env bash
# Installs a finished build into a temporary prefix and builds the demo against it twice, as the
# consumer project in tests/consumer with find_package and by hand with pkg-config, then runs
# both programs and the installed tool. Usage: scripts/check_install.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: $0 BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

echo "=== install check (${build} into a temporary prefix) ==="
cmake --install "$build" --prefix "$prefix" >/dev/null
# A shared library is found at run time through its directory.
libdir=$(dirname "$(dirname "$(find "$prefix" -name tolvern.pc | head -n 1)")")
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

# find_package(Tolvern CONFIG) and tolvern::tolvern.
cmake -S tests/consumer -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer" >"$work/cmake.out" ||
  { echo "the demo built with find_package failed" >&2; exit 1; }
# tolvern::asio, where the package found Asio: a host's own Asio timer on the library's loop.
if [ -x "$work/cmake/asio_consumer" ]; then
  "$work/cmake/asio_consumer" >"$work/asio.out" ||
    { echo "the program using tolvern::asio failed" >&2; exit 1; }
else
  echo "tolvern::asio was not found by find_package" >&2
  exit 1
fi
# The cluster library, where it was installed: its component and a program linking it.
if [ -f "$(dirname "$(find "$prefix" -name TolvernConfig.cmake | head -n 1)")/TolvernClusterTargets.cmake" ]; then
  [ -x "$work/cmake/cluster_consumer" ] ||
    { echo "the cluster component was installed but not found by find_package" >&2; exit 1; }
  "$work/cmake/cluster_consumer" >"$work/cluster.out" ||
    { echo "the program linking tolvern::cluster failed" >&2; exit 1; }
fi

# pkg-config, relocated: the .pc file finds the prefix from where it lies.
pc_file=$(find "$prefix" -name tolvern.pc | head -n 1)
flags=$(PKG_CONFIG_PATH="$(dirname "$pc_file")" pkg-config --cflags --libs tolvern)
# shellcheck disable=SC2086  # the flags are meant to split
c++ -o "$work/pc_consumer" examples/demo.cpp $flags
"$work/pc_consumer" >"$work/pc.out" ||
  { echo "the demo built with pkg-config failed" >&2; exit 1; }

"$prefix/bin/tolvern" --help >/dev/null
echo "Installed package OK: headers, library, tool, CMake package and pkg-config file."
