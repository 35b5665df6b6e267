#!/usr/bin/env bash
# Installs a finished build into a temporary prefix and builds programs against it as a user
# would: the demo and a C++20 program as the consumer project in tests/consumer with
# find_package, then by hand with pkg-config alone (tolvern.pc must leave the language standard
# to the program), and where the cluster library was installed, examples/cluster_chat.cpp from
# tolvern-cluster.pc. Runs the programs and the installed tool. Usage: scripts/check_install.sh
# BUILD_DIR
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
"$work/cmake/cxx20_consumer" >"$work/cxx20.out" ||
  { echo "the C++20 program built with find_package failed" >&2; exit 1; }
# The cluster library, where it was installed: its component and a program linking it.
cluster_config=$(find "$prefix" -name TolvernClusterTargets.cmake | head -n 1)
if [ -n "$cluster_config" ]; then
  [ -x "$work/cmake/cluster_consumer" ] ||
    { echo "the cluster component was installed but not found by find_package" >&2; exit 1; }
  "$work/cmake/cluster_consumer" >"$work/cluster.out" ||
    { echo "the program linking tolvern::cluster failed" >&2; exit 1; }
fi

# pkg-config alone, relocated: the .pc files find the prefix from where they lie.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name tolvern.pc | head -n 1)")
flags=$(pkg-config --cflags tolvern)
if grep -qE '(^| )-std=' <<<"$flags"; then
  echo "pkg-config --cflags tolvern chooses the language standard for the program: $flags" >&2
  exit 1
fi
# shellcheck disable=SC2046  # the flags are meant to split
c++ -std=c++17 -o "$work/pc_demo" examples/demo.cpp $(pkg-config --cflags --libs tolvern)
"$work/pc_demo" >"$work/pc.out" || { echo "the demo built with pkg-config failed" >&2; exit 1; }
# shellcheck disable=SC2046
c++ -std=c++20 -o "$work/pc_cxx20" tests/consumer/cxx20_consumer.cpp \
  $(pkg-config --cflags --libs tolvern)
"$work/pc_cxx20" >"$work/pc_cxx20.out" ||
  { echo "the C++20 program built with pkg-config failed" >&2; exit 1; }
if [ -n "$cluster_config" ]; then
  pkg-config --exists tolvern-cluster ||
    { echo "the cluster library was installed without tolvern-cluster.pc" >&2; exit 1; }
  # shellcheck disable=SC2046
  c++ -std=c++17 -o "$work/pc_cluster_chat" examples/cluster_chat.cpp \
    $(pkg-config --cflags --libs tolvern-cluster)
  # Without arguments it says how to start it: it links and loads.
  status=0
  "$work/pc_cluster_chat" >/dev/null 2>"$work/pc_cluster_chat.err" || status=$?
  if [ "$status" != 2 ] || ! grep -q '^usage: cluster_chat' "$work/pc_cluster_chat.err"; then
    echo "cluster_chat built with pkg-config did not start (exit status $status):" >&2
    cat "$work/pc_cluster_chat.err" >&2
    exit 1
  fi
fi

"$prefix/bin/tolvern" --help >/dev/null
echo "Installed package OK: headers, libraries, tool, CMake package and pkg-config files."
