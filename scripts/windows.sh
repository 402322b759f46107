#!/usr/bin/env bash
# The Windows build: cross-compiled with mingw-w64, tested under Wine.
#   scripts/windows.sh build [cmake --build args]  OpenSSL and GoogleTest for mingw (cached
#                                                  outside the tree), then the windows preset
#   scripts/windows.sh test [ctest args]           the windows preset's tests under Wine
#   scripts/windows.sh e2e                         sorvel-agent-headless.exe under Wine relays
#                                                  requests between the local service and an
#                                                  obs-websocket server running on Linux
#   scripts/windows.sh page                        the settings page of sorvel-agent.exe under
#                                                  Wine in Chromium on Linux (ui/e2e/loopback.mjs)
#   scripts/windows.sh installer                   the installer under Wine: a silent install,
#                                                  the registry entries, a later start handing
#                                                  its link to the running agent, the uninstall
#   scripts/windows.sh deps                        only OpenSSL and GoogleTest for mingw
#   scripts/windows.sh signatures                  the shipped programs' and the installer's
#                                                  Authenticode signatures (osslsigncode verify)
#   scripts/windows.sh check                       test, e2e, page, signatures and installer in one
#                                                  Wine session (the stage of scripts/test.sh)
# SORVEL_WINDOWS_PRESET picks the preset (windows, the default, or windows-release: what the test
# command checks); SORVEL_WINDOWS_CMAKE_ARGS adds arguments to its configure step;
# SORVEL_LINUX_PRESET the configured Linux build (with its tests) whose programs the end-to-end and
# page tests use (default: dev, configured here).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
preset=${SORVEL_WINDOWS_PRESET:-windows}
wbuild="$root/build/$preset"
# The same prefix as the preset's tests: one per build folder, never the user's ~/.wine.
export WINEPREFIX="$wbuild/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export SORVEL_WINE64=/usr/lib/wine/wine64
# Wine gets an X display of its own (start_display) for the notification icon's window.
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
  # shellcheck disable=SC2086 # word splitting wanted: several -D arguments
  cmake --preset "$preset" ${SORVEL_WINDOWS_CMAKE_ARGS:-} >/dev/null
  cmake --build --preset "$preset" "$@"
}

cleanup() {
  [ -z "${wine_started:-}" ] || wineserver -k >/dev/null 2>&1 || true
  [ -z "${display_pid:-}" ] || kill "$display_pid" 2>/dev/null || true
}

# Wine's background services (wineserver, services.exe, winedevice, explorer) inherit the
# output of the process that starts them, and whoever reads that output (ctest, a test's pipe)
# would wait for them to close it. Start them here, with their output in a file, and keep
# wineserver up until the end.
start_wine() {
  [ -z "${wine_started:-}" ] || return 0
  # Wine's desktop (and its notification area) needs the display from its start.
  start_display
  wine_started=1
  mkdir -p "$WINEPREFIX"
  local log="$wbuild/wine-services.log"
  wineserver -p >"$log" 2>&1 || true
  trap cleanup EXIT
  "$SORVEL_WINE64" wineboot --init >>"$log" 2>&1
  capture_browser
}

# Wine's browser launcher (winebrowser, what ShellExecute runs for an http URL) passes the URL
# to the first Unix program of HKCU\Software\Wine\WineBrowser "Browsers" that runs: here a
# script that appends it to a file of the tests. No real browser starts, and the page's
# single-use URL reaches the test without passing through a log.
browser_urls="$wbuild/browser-urls.txt"
capture_browser() {
  local script="$wbuild/browser-capture.sh"
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$browser_urls" >"$script"
  chmod 700 "$script"
  (umask 077 && : >"$browser_urls")
  "$SORVEL_WINE64" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$script" /f >/dev/null 2>&1
}

run_tests() {
  start_wine
  ctest --preset "$preset" --timeout 300 "$@"
}

run_e2e() {
  # The Linux side (local service, fake OBS, the driving test) comes from the dev build (or
  # SORVEL_LINUX_PRESET's, configured with its tests).
  local linux=${SORVEL_LINUX_PRESET:-dev}
  [ -n "${SORVEL_LINUX_PRESET:-}" ] || cmake --preset dev >/dev/null || return
  cmake --build --preset "$linux" --target windows_headless_e2e_test || return
  start_wine
  local log="$wbuild/e2e.log" rc=0
  SORVEL_WINDOWS_HEADLESS_EXE="$wbuild/bin/sorvel-agent-headless.exe" \
    timeout 600 "$root/build/$linux/bin/windows_headless_e2e_test" "$@" 2>&1 | tee "$log" || rc=$?
  ((rc == 0)) || return $rc
  # Passing means having run: a skipped case here would hide a broken Windows agent.
  if grep -q '^\[  SKIPPED \]' "$log" || ! grep -q '^\[  PASSED  \] [1-9]' "$log"; then
    echo "the Windows end-to-end test did not run every case" >&2
    return 1
  fi
}

# The real-browser suite against sorvel-agent.exe: the page it serves, signing in against the
# local service, OBS (fake-obs-server) and a sign-in link handed over by a later start. The
# Linux programs come from the dev build (or SORVEL_LINUX_PRESET's), the page's test tools from
# ui/node_modules.
run_page() {
  local linux=${SORVEL_LINUX_PRESET:-dev}
  [ -n "${SORVEL_LINUX_PRESET:-}" ] || cmake --preset dev >/dev/null || return
  cmake --build --preset "$linux" --target sorvel-dev-service fake-obs-server sorvel-obs-call || return
  [ -d ui/node_modules ] || { echo "ui/node_modules is missing: (cd ui && npm ci)" >&2; return 1; }
  start_wine
  local log="$wbuild/page.log" rc=0
  (cd ui && SORVEL_LOOPBACK_AGENT=windows SORVEL_BROWSER_URLS="$browser_urls" \
    SORVEL_BIN="$root/build/$linux/bin" SORVEL_WINDOWS_BIN="$wbuild/bin" timeout 300 node e2e/loopback.mjs) 2>&1 |
    tee "$log" || rc=$?
  ((rc == 0)) || return $rc
  # Passing means having run: a skip here would hide a broken page.
  if ! grep -Eq '^browser-loopback-windows: [1-9][0-9]* passed, 0 failed, 0 skipped$' "$log"; then
    echo "the Windows settings page test did not run every step" >&2
    return 1
  fi
}

# An X display for Wine's windows, on a free number, stopped on exit.
start_display() {
  [ -z "${DISPLAY:-}" ] || return 0
  local n
  for n in $(seq 160 199); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    display_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    trap cleanup EXIT
    return 0
  done
  echo "no free X display number" >&2
  return 1
}

# Waits up to 30 s for a command to succeed.
wait_for() {
  local i
  for i in $(seq 60); do "$@" >/dev/null 2>&1 && return 0; sleep 0.5; done
  return 1
}

# A file's Authenticode signature, checked against the build's test certificate when it signed
# with one (cmake/signing.cmake), else against the system's roots.
verify_signature() {
  local ca="$wbuild/signing/test-certificate.pem" args=()
  [ ! -f "$ca" ] || args=(-CAfile "$ca")
  osslsigncode verify "${args[@]}" -in "$1" >/dev/null 2>&1
}

run_signatures() {
  cmake --build --preset "$preset" --target sorvel-installer >/dev/null || return
  local fail=0 file
  for file in "$wbuild/bin/sorvel-agent.exe" "$wbuild/bin/sorvel-agent-headless.exe" \
              "$wbuild"/sorvel-agent-setup-*.exe; do
    if verify_signature "$file"; then
      echo "signatures: ok: $(basename "$file")"
    else
      echo "signatures: FAILED: $(basename "$file") has no valid signature" >&2
      fail=1
    fi
  done
  # The check itself: a program the build does not sign must not pass.
  if verify_signature "$wbuild/bin/fake-obs-server.exe"; then
    echo "signatures: FAILED: the unsigned fake-obs-server.exe passed" >&2
    fail=1
  fi
  return $fail
}


# After a reinstall over kept settings: "Launch on startup" follows settings.json, and a stored
# sign-in (at the local service on Linux) is one the purge can sign out. Sets service_pid,
# service_port and access_token for the checks after the purge.
reinstall_checks() {
  sed -i 's/"launchOnStartup": false/"launchOnStartup": true/' "$data/settings.json"
  : >"$log"
  "$wine" "$exe" >/dev/null 2>&1 &
  check_that "the reinstalled agent starts" wait_for grep -qF "is running" "$log"
  check_that "Launch on startup follows settings.json after a reinstall: the Run value is back" \
    has_value 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' "Sorvel Agent" "\"$exe\""
  "$wine" taskkill /im sorvel-agent.exe >/dev/null 2>&1 || true
  check_that "the agent ends when asked" wait_for bash -c "! pgrep -f '[S]orvel Agent.sorvel-agent.exe'"

  local service="$root/build/${SORVEL_LINUX_PRESET:-dev}/bin/sorvel-dev-service" service_log="$wbuild/installer-service.log"
  if [ ! -x "$service" ]; then
    echo "installer: FAILED: $service is not built (the Linux build's sorvel-dev-service)" >&2
    return 1
  fi
  "$service" --port 0 --address 127.0.0.1 >"$service_log" 2>&1 &
  service_pid=$!
  wait_for grep -q "listening on http://localhost:[0-9]" "$service_log" || return 1
  service_port=$(sed -n 's|.*listening on http://localhost:\([0-9]*\).*|\1|p' "$service_log" | head -n 1)
  local tokens
  tokens=$(curl -s -X POST "http://127.0.0.1:$service_port/user/auth/login" -H 'Content-Type: application/json' \
    -d '{"email":"demo@sorvel.dev","password":"demo-password"}')
  access_token=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])' <<<"$tokens")
  local refresh_token
  refresh_token=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["refresh_token"])' <<<"$tokens")
  # The sign-in goes where the agent keeps it (the Credential Manager) through the headless agent.
  local save
  save=$(python3 -c 'import json,sys; print(json.dumps({"id":1,"cmd":"save_settings","args":{"settings":{
    "obsHost":"localhost","obsPort":4455,"obsPassword":"","sorvelBackendUrl":"ws://127.0.0.1:"+sys.argv[1],
    "accessToken":sys.argv[2],"refreshToken":sys.argv[3],"launchOnStartup":True}}}))' \
    "$service_port" "$access_token" "$refresh_token")
  printf '%s\n{"id":"q","cmd":"quit"}\n' "$save" | timeout 60 "$wine" "$programs/sorvel-agent-headless.exe" >/dev/null 2>&1
  check_that "the stored sign-in is a live session at the service" test "$(profile_status)" = 200
}

# The service's answer to the stored access token (200 while the session lives, 401 after).
profile_status() {
  curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $access_token" \
    "http://127.0.0.1:$service_port/user/profile"
}
session_ended() { [ "$(profile_status)" = 401 ]; }

run_installer() {
  cmake --build --preset "$preset" --target sorvel-installer >/dev/null || return
  start_wine
  local wine="$SORVEL_WINE64" fail=0 setup
  setup=$(ls "$wbuild"/sorvel-agent-setup-*.exe)
  local user_dir="$WINEPREFIX/drive_c/users/$(id -un)"
  local programs="$user_dir/AppData/Local/Programs/Sorvel Agent"
  local exe='C:\users\'"$(id -un)"'\AppData\Local\Programs\Sorvel Agent\sorvel-agent.exe'
  local data="$user_dir/AppData/Roaming/com.sorvel.agent"
  local log="$user_dir/AppData/Local/com.sorvel.agent/logs/sorvel-agent.log"
  check_that() {  # what, then the command that must succeed
    local what=$1; shift
    if "$@" >/dev/null 2>&1; then echo "installer: ok: $what"; else echo "installer: FAILED: $what" >&2; fail=1; fi
  }
  reg_value() {
    if [ -n "$2" ]; then "$wine" reg query "$1" /v "$2"; else "$wine" reg query "$1" /ve; fi 2>/dev/null |
      tr -d '\r'
  }
  has_value() { reg_value "$1" "$2" | grep -qF -- "$3"; }
  no_key() { ! "$wine" reg query "$1" >/dev/null 2>&1; }
  agent_runs() { pgrep -f '[S]orvel Agent.sorvel-agent.exe' >/dev/null; }

  rm -rf "$programs" "$data" "$(dirname "$log")"
  : >"$browser_urls"
  check_that "the silent install ends with 0" timeout 120 "$wine" "$setup" /S
  check_that "the program is installed" test -f "$programs/sorvel-agent.exe" -a -f "$programs/uninstall.exe"
  check_that "the sorvel: scheme opens the installed agent" has_value 'HKCU\Software\Classes\sorvel\shell\open\command' "" "\"$exe\" \"%1\""
  check_that "the scheme is a URL protocol" has_value 'HKCU\Software\Classes\sorvel' "URL Protocol" REG_SZ
  check_that "no Run value: start at login is the page's box" bash -c "! '$wine' reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'Sorvel Agent'"
  check_that "a Start-menu entry" test -f "$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Sorvel Agent.lnk"
  # Signed, and one version: the installed program's, the installer's name, the uninstall entry.
  check_that "the installed programs are signed" verify_signature "$programs/sorvel-agent.exe"
  check_that "the installed headless agent is signed" verify_signature "$programs/sorvel-agent-headless.exe"
  check_that "the uninstaller is signed" verify_signature "$programs/uninstall.exe"
  local version
  version=$(timeout 60 "$wine" "$programs/sorvel-agent.exe" --version 2>/dev/null | tr -d '\r' |
    sed -n 's/^sorvel-agent \([0-9][0-9.]*\)$/\1/p')
  check_that "the installed agent says its version (${version:-none})" test -n "$version"
  check_that "the installer is named with it" test "$(basename "$setup")" = "sorvel-agent-setup-$version.exe"
  check_that "the uninstall entry carries it" has_value 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.sorvel.agent' DisplayVersion "$version"

  # The link's account check must stay on this machine: a service address nobody listens on.
  mkdir -p "$data"
  # A whole settings file, as the agent writes it (secrets are never in it), signed out.
  cat >"$data/settings.json" <<'JSON'
{
  "obsHost": "localhost",
  "obsPort": 4455,
  "obsPassword": "",
  "sorvelBackendUrl": "ws://127.0.0.1:9",
  "accessToken": "",
  "refreshToken": "",
  "launchOnStartup": false
}
JSON
  "$wine" "$exe" >/dev/null 2>&1 &
  check_that "the agent starts" wait_for grep -qF "is running" "$log"
  check_that "the agent took the settings file" bash -c "! test -e '$data/settings.json.bad' && ! grep -qF 'could not be read' '$log'"
  local answer
  answer=$(printf '%s\n' '{"id":1,"cmd":"get_settings"}' '{"id":2,"cmd":"quit"}' |
    timeout 60 "$wine" "$programs/sorvel-agent-headless.exe" 2>/dev/null | tr -d '\r' | grep '^{"id":1,' || true)
  check_that "the installed headless agent's get_settings answers the settings file's" grep -qF '"sorvelBackendUrl":"ws://127.0.0.1:9"' <<<"$answer"
  urls_at_least() { (($(grep -c '#key=' "$browser_urls") >= $1)); }
  # Signed out, as after an install: the start opens the settings (the first URL).
  check_that "a start while signed out opens the settings" wait_for grep -qF "[Shell] signed out: opening the settings" "$log"
  check_that "the browser was given the settings URL" wait_for urls_at_least 1
  check_that "a later start with a link ends with 0" timeout 60 "$wine" "$exe" "sorvel://auth?token=t&refresh_token=r"
  check_that "the running agent took the link" wait_for grep -qF "[Shell] a later start passed 1 link(s)" "$log"
  check_that "the agent asked the service about it" wait_for grep -qF "[IPC] sign-in link:" "$log"
  # With no page connected, the link's question opens one.
  check_that "no page was open, so the agent opened one for the link" wait_for urls_at_least 2
  check_that "a later start without a link opens the settings" timeout 60 "$wine" "$exe"
  check_that "the running agent was asked for its settings" wait_for grep -qF "[Shell] open settings" "$log"
  check_that "the browser was given a fresh settings URL" wait_for urls_at_least 3
  check_that "the URL is in no log line" bash -c "! grep -qF 'key=' '$log'"
  check_that "the agent runs on" agent_runs
  check_that "its notification icon is up" bash -c "! grep -qF 'no notification icon' '$log'"

  check_that "the silent uninstall ends with 0" timeout 120 "$wine" "$programs/uninstall.exe" /S
  # The uninstaller runs on from a copy in the temporary folder.
  check_that "the uninstall ends the agent" wait_for bash -c "! pgrep -f '[S]orvel Agent.sorvel-agent.exe'"
  check_that "the program is removed" wait_for test ! -e "$programs"
  check_that "the scheme is removed" wait_for no_key 'HKCU\Software\Classes\sorvel'
  check_that "the Run value is removed" bash -c "! '$wine' reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'Sorvel Agent'"
  check_that "the uninstall entry is removed" no_key 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.sorvel.agent'
  check_that "the user's settings are kept" test -f "$data/settings.json"

  check_that "a second install ends with 0" timeout 120 "$wine" "$setup" /S
  reinstall_checks || fail=1
  check_that "an uninstall asked to purge ends with 0" timeout 120 "$wine" "$programs/uninstall.exe" /S /PURGE
  check_that "the user's settings are removed when asked" wait_for test ! -e "$data"
  if [ -n "${service_pid:-}" ]; then
    # Before the settings went: the uninstaller asks the agent first.
    check_that "the purge signed the session out at the service" session_ended
    kill "$service_pid" 2>/dev/null || true
  fi
  check_that "the program is removed again" wait_for test ! -e "$programs"
  check_that "the Run value is removed again" bash -c "! '$wine' reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'Sorvel Agent'"
  return $fail
}

check() {
  local rc=0
  run_tests || rc=$?
  run_e2e || rc=$?
  run_page || rc=$?
  run_signatures || rc=$?
  run_installer || rc=$?
  return $rc
}

case "${1:-}" in
  build) shift; build "$@" ;;
  test) shift; run_tests "$@" ;;
  e2e) shift; run_e2e "$@" ;;
  page) run_page ;;
  installer) run_installer ;;
  signatures) run_signatures ;;
  deps) deps ;;
  check) check ;;
  *) echo "usage: $0 build|test|e2e|page|installer|signatures|deps|check [args]" >&2; exit 2 ;;
esac
