#!/usr/bin/env bash
# Builds the Debian packages of a finished build (cpack -G DEB: libtolvern-dev and tolvern),
# shows their dependencies and contents, unpacks them into a temporary root (dpkg -x) and builds
# against that root what a user would: the README's quick start with pkg-config (shared, and
# static against libtolvern.a), the demo with find_package, and the C example with a C compiler;
# then runs the quick start and the tool from there. Usage: scripts/check_deb.sh BUILD_DIR (a
# shared build, which installs both libraries)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: $0 BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"

echo "=== Debian packages (${build}) ==="
(cd "$build" && cpack -G DEB -B "$work/debs" >/dev/null)
for deb in "$work"/debs/*.deb; do
  echo "--- $(basename "$deb")"
  dpkg-deb -f "$deb" Package Depends Suggests
  dpkg-deb -c "$deb" | awk '{print "  " $6}' | grep -v '/$'
  dpkg -x "$deb" "$root"
done
for file in usr/include/tolvern/tolvern.h usr/include/tolvern/tolvern_c.h usr/lib/libtolvern.a \
    usr/lib/libtolvern.so usr/lib/cmake/Tolvern/TolvernConfig.cmake usr/lib/pkgconfig/tolvern.pc \
    usr/bin/tolvern; do
  [ -e "$root/$file" ] || { echo "the packages lack /$file" >&2; exit 1; }
done

# The quick start as the tests take it from README.md, built from the packages' files alone.
quick_start="$build/examples/quick_start.cpp"
pc() { PKG_CONFIG_PATH="$root/usr/lib/pkgconfig" pkg-config "$@" tolvern; }
# shellcheck disable=SC2046  # the flags are meant to split
c++ -o "$work/quick_start" "$quick_start" $(pc --cflags --libs)
# A library built with TLS links OpenSSL (tolvern.pc requires it).
openssl_libs=""
if grep -q openssl "$root/usr/lib/pkgconfig/tolvern.pc"; then openssl_libs=$(pkg-config --libs openssl); fi
# shellcheck disable=SC2046,SC2086
c++ -o "$work/quick_start_static" "$quick_start" $(pc --cflags) "$root/usr/lib/libtolvern.a" \
  $openssl_libs -pthread
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/c_client" examples/c_client.c \
  -I"$root/usr/include" -L"$root/usr/lib" -ltolvern
cmake -S tests/consumer -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/consumer" >/dev/null

export LD_LIBRARY_PATH="$root/usr/lib"
run_quick_start() {  # on a random port below 32768, tried again when it was taken
  for _ in 1 2 3 4 5; do
    if out=$("$1" $((20000 + RANDOM % 12000)) 2>&1); then
      [ "$out" = $'got 2 values\na' ] || { echo "$1 printed: $out" >&2; return 1; }
      return 0
    fi
  done
  echo "$1 failed: $out" >&2
  return 1
}
run_quick_start "$work/quick_start"
run_quick_start "$work/quick_start_static"
"$work/consumer/consumer" >/dev/null
"$root/usr/bin/tolvern" --help >/dev/null
echo "Debian packages OK: libtolvern-dev and tolvern build, unpack, and the quick start," \
  "the demo and the C example build against them."
