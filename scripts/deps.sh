# Sourced through common.sh by the README's commands: installs the Debian packages they need
# when run as root, and otherwise says exactly what to install.
need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if [ -z "${TOLVERN_APT_UPDATED:-}" ]; then
      apt-get update -qq
      export TOLVERN_APT_UPDATED=1
    fi
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}

# TLS on the endpoints (OpenSSL 3), and the openssl command with which the tests and the
# benchmarks make their throw-away certificates.
TLS_PACKAGES=(libssl-dev openssl)
# The packages every build of the library needs (TLS among them), and hiredis, so that the tool
# has its hubs (serve --redis) out of the box.
BASE_PACKAGES=(cmake make g++ libasio-dev libgtest-dev libgmock-dev pkg-config "${TLS_PACKAGES[@]}"
  libhiredis-dev)
# The fuzz targets: clang with its sanitizer and libFuzzer runtimes, and llvm-symbolizer for
# readable reports (of the LLVM release common.sh names).
FUZZ_PACKAGES=(cmake make "clang-$LLVM_VERSION" "libclang-rt-$LLVM_VERSION-dev" "llvm-$LLVM_VERSION"
  libasio-dev pkg-config)
# The Python package's tests (bindings/python), and the Debian packages the test command builds
# (cpack -G DEB finds the libraries' dependencies with dpkg-shlibdeps, which needs file).
BINDINGS_PACKAGES=(python3)
PACKAGING_PACKAGES=(dpkg-dev file)
# The cluster library and its tests: hiredis, libcrypto (the payloads' HMAC), and a
# redis-server the tests start themselves.
CLUSTER_PACKAGES=(libhiredis-dev libssl-dev redis-server)
# The Windows cross-build and its runs under Wine (scripts/windows.sh): mingw-w64 with POSIX
# threads, Wine, GoogleTest's sources to build for the target, and a native compiler for the
# Linux demo it compares with.
WINDOWS_PACKAGES=(cmake make g++ g++-mingw-w64-x86-64-posix wine64 libasio-dev googletest python3)
# The clang + libc++ build (scripts/libcxx.sh): libc++ and GoogleTest's sources to build for it.
LIBCXX_PACKAGES=(cmake make "clang-$LLVM_VERSION" "libc++-$LLVM_VERSION-dev"
  "libc++abi-$LLVM_VERSION-dev" libasio-dev googletest pkg-config "${TLS_PACKAGES[@]}")
# nftables, with which the keep-alive tests drop a peer's packets to make it vanish silently.
NET_PACKAGES=(nftables)
# The reference built from the public headers (the target docs).
DOCS_PACKAGES=(doxygen)
# The style checks (scripts/check_style.sh).
STYLE_PACKAGES=("clang-format-$LLVM_VERSION" "clang-tidy-$LLVM_VERSION")
