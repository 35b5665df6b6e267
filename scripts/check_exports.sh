#!/usr/bin/env bash
# The names a shared build of the library exports: its public classes and functions, and none of
# its internals (the nested namespaces transport::, mglobal::, detail::, ...). The template code
# of the standard library and of Asio that the library instantiates is exported as weak symbols,
# as the compiler makes them; it is not the library's API and is not checked here.
# Usage: scripts/check_exports.sh BUILD_DIR (a build with -DBUILD_SHARED_LIBS=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: $0 BUILD_DIR}
library=$(find "$build" -maxdepth 1 -name 'libtolvern.so' | head -n 1)
[ -n "$library" ] || { echo "no libtolvern.so in $build" >&2; exit 1; }

echo "=== exports of ${library} ==="
exported=$(nm -DC --defined-only "$library" | cut -d' ' -f3-)
internal=$(grep -E '(^| )tolvern::([a-z(]|[A-Za-z]+::Impl\b)' <<<"$exported" |
  grep -vE '^(typeinfo|typeinfo name|vtable|VTT) for std::' || true)
if [ -n "$internal" ]; then
  echo "The shared library exports internal names:" >&2
  echo "$internal" | head -n 20 >&2
  exit 1
fi
for name in 'tolvern::CServerSocket::Create()' 'tolvern::CClientSocket::Create()' \
    'tolvern::EventLoop::Current()' 'tolvern::CDataSet::CreateDataSetStream[abi:cxx11]() const' \
    'typeinfo for tolvern::Error'; do
  grep -qxF "$name" <<<"$exported" || { echo "the shared library does not export $name" >&2; exit 1; }
done
# The C interface: every function its header declares, under its C name.
declared=$(grep -oE '\btolvern_[a-z0-9_]+\(' include/tolvern/tolvern_c.h | tr -d '(' | sort -u)
missing=$(comm -23 <(echo "$declared") <(sort -u <<<"$exported"))
if [ -n "$missing" ]; then
  echo "the shared library does not export these functions of tolvern_c.h:" >&2
  echo "$missing" | head -n 20 >&2
  exit 1
fi
echo "Exports OK: $(grep -c 'tolvern::' <<<"$exported") names of the public API and" \
  "$(wc -l <<<"$declared") functions of the C interface, no internals."
