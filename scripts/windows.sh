#!/usr/bin/env bash
# The Windows build: cross-compiled with mingw-w64, tested under Wine.
#   scripts/windows.sh build [cmake --build args]  OpenSSL and GoogleTest for mingw (cached
#                                                  outside the tree), then the windows preset
#   scripts/windows.sh test [ctest args]           the windows preset's tests under Wine
#   scripts/windows.sh e2e                         sorvel-agent-headless.exe under Wine relays
#                                                  requests between the local service and an
#                                                  obs-websocket server running on Linux
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# The same prefix as the windows test preset: one per build folder, never the user's ~/.wine.
export WINEPREFIX="$root/build/windows/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export SORVEL_WINE64=/usr/lib/wine/wine64

build() {
  scripts/build-openssl-mingw.sh >/dev/null
  scripts/build-gtest-mingw.sh >/dev/null
  cmake --preset windows >/dev/null
  cmake --build --preset windows "$@"
}

# Wine's background services (wineserver, services.exe, winedevice, explorer) inherit the
# output of the process that starts them, and whoever reads that output (ctest, a test's pipe)
# would wait for them to close it. Start them here, with their output in a file, and keep
# wineserver up until the end.
start_wine() {
  mkdir -p "$WINEPREFIX"
  local log="$root/build/windows/wine-services.log"
  wineserver -p >"$log" 2>&1 || true
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  "$SORVEL_WINE64" wineboot --init >>"$log" 2>&1
}

run_tests() {
  start_wine
  ctest --preset windows --timeout 300 "$@"
}

run_e2e() {
  # The Linux side (local service, fake OBS, the driving test) comes from the dev build.
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target windows_headless_e2e_test
  start_wine
  SORVEL_WINDOWS_HEADLESS_EXE="$root/build/windows/bin/sorvel-agent-headless.exe" \
    timeout 600 "$root/build/dev/bin/windows_headless_e2e_test" "$@"
}

case "${1:-}" in
  build) shift; build "$@" ;;
  test) shift; run_tests "$@" ;;
  e2e) shift; run_e2e "$@" ;;
  *) echo "usage: $0 build|test|e2e [args]" >&2; exit 2 ;;
esac
