#!/usr/bin/env bash
# The Windows build: cross-compiled with mingw-w64, tested under Wine.
#   scripts/windows.sh build [cmake --build args]  OpenSSL and GoogleTest for mingw (cached
#                                                  outside the tree), then the windows preset
#   scripts/windows.sh test [ctest args]           the windows preset's tests under Wine
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# The same prefix as the windows test preset: one per build folder, never the user's ~/.wine.
export WINEPREFIX="$root/build/windows/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine64=/usr/lib/wine/wine64

build() {
  scripts/build-openssl-mingw.sh >/dev/null
  scripts/build-gtest-mingw.sh >/dev/null
  cmake --preset windows >/dev/null
  cmake --build --preset windows "$@"
}

run_tests() {
  mkdir -p "$WINEPREFIX"
  local log="$root/build/windows/wine-services.log"
  # Wine's background services (wineserver, services.exe, winedevice, explorer) inherit the
  # output of the process that starts them, and ctest would wait for them to close it. Start
  # them here, with their output in a file, and keep wineserver up until the end.
  wineserver -p >"$log" 2>&1 || true
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  "$wine64" wineboot --init >>"$log" 2>&1
  ctest --preset windows --timeout 300 "$@"
}

case "${1:-}" in
  build) shift; build "$@" ;;
  test) shift; run_tests "$@" ;;
  *) echo "usage: $0 build|test [args]" >&2; exit 2 ;;
esac
