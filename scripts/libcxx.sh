#!/usr/bin/env bash
# Builds the library and the test suite with clang and libc++ (the toolchain of macOS) into
# build/libcxx and runs the tests. GoogleTest is built from Debian's sources for libc++ once and
# kept in build/libcxx/googletest: the system's is built for libstdc++ and does not link.
#
#   bash scripts/libcxx.sh           # CI=true turns warnings into errors, as in the test command
set -euo pipefail
cd "$(dirname "$0")/.."
STAGE_PREFIX="libc++: "
source scripts/common.sh
need_packages "${LIBCXX_PACKAGES[@]}"

out=$PWD/build/libcxx
export CC=$CLANG CXX=$CLANGXX
libcxx=(-DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++
  -DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++)

gtest=$out/googletest
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  stage "GoogleTest for libc++"
  cmake -S /usr/src/googletest -B "$out/googletest-build" -DCMAKE_BUILD_TYPE=Release \
    "${libcxx[@]}" -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  cmake --build "$out/googletest-build" -j"$JOBS" >/dev/null
  cmake --install "$out/googletest-build" >/dev/null
fi

stage "build"
cmake -S . -B "$out/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${libcxx[@]}" \
  -DCMAKE_PREFIX_PATH="$gtest" -DTOLVERN_WERROR="$WERROR" >/dev/null
cmake --build "$out/build" -j"$JOBS"

stage "tests"
ctest --test-dir "$out/build" --output-on-failure -j"$JOBS" --timeout 600 | grep -v '^ *Start '
stages_done
echo "libc++: the library and the test suite built with clang and libc++ passed."
