#!/usr/bin/env bash
# The Windows build: cross-compiled with mingw-w64, tested under Wine.
#   scripts/windows.sh build [cmake --build args]  OpenSSL and GoogleTest for mingw (cached
#                                                  outside the tree), then the windows preset
#   scripts/windows.sh test [ctest args]           the windows preset's tests under Wine
#   scripts/windows.sh e2e                         sorvel-agent-headless.exe under Wine relays
#                                                  requests between the local service and an
#                                                  obs-websocket server running on Linux
#   scripts/windows.sh deps                        only OpenSSL and GoogleTest for mingw
#   scripts/windows.sh check                       test, then e2e, in one Wine session (the
#                                                  stage of scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# The same prefix as the windows test preset: one per build folder, never the user's ~/.wine.
export WINEPREFIX="$root/build/windows/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export SORVEL_WINE64=/usr/lib/wine/wine64
# Nothing here needs a display: Wine runs console programs only.
unset DISPLAY WAYLAND_DISPLAY

# Their build logs go to a file, shown when a build fails.
deps() {
  local log="$root/build/windows-deps.log" what
  mkdir -p "$root/build"
  for what in openssl gtest; do
    if ! scripts/build-$what-mingw.sh >/dev/null 2>"$log"; then
      tail -n 40 "$log" >&2
      echo "scripts/build-$what-mingw.sh failed; its log: $log" >&2
      return 1
    fi
  done
}

build() {
  deps
  cmake --preset windows >/dev/null
  cmake --build --preset windows "$@"
}

# Wine's background services (wineserver, services.exe, winedevice, explorer) inherit the
# output of the process that starts them, and whoever reads that output (ctest, a test's pipe)
# would wait for them to close it. Start them here, with their output in a file, and keep
# wineserver up until the end.
start_wine() {
  [ -z "${wine_started:-}" ] || return 0
  wine_started=1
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
  cmake --preset dev >/dev/null || return
  cmake --build --preset dev --target windows_headless_e2e_test || return
  start_wine
  local log="$root/build/windows/e2e.log" rc=0
  SORVEL_WINDOWS_HEADLESS_EXE="$root/build/windows/bin/sorvel-agent-headless.exe" \
    timeout 600 "$root/build/dev/bin/windows_headless_e2e_test" "$@" 2>&1 | tee "$log" || rc=$?
  ((rc == 0)) || return $rc
  # Passing means having run: a skipped case here would hide a broken Windows agent.
  if grep -q '^\[  SKIPPED \]' "$log" || ! grep -q '^\[  PASSED  \] [1-9]' "$log"; then
    echo "the Windows end-to-end test did not run every case" >&2
    return 1
  fi
}

check() {
  local rc=0
  run_tests || rc=$?
  run_e2e || rc=$?
  return $rc
}

case "${1:-}" in
  build) shift; build "$@" ;;
  test) shift; run_tests "$@" ;;
  e2e) shift; run_e2e "$@" ;;
  deps) deps ;;
  check) check ;;
  *) echo "usage: $0 build|test|e2e|deps|check [args]" >&2; exit 2 ;;
esac
