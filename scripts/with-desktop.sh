#!/usr/bin/env bash
# Runs a command inside a private desktop: an Xvfb display (unless one is given), a private
# D-Bus session with an unlocked gnome-keyring (the Secret Service), and HOME/XDG folders in a
# temporary directory, so tests never touch the real user's keyring or settings.
set -euo pipefail
if [ -z "${SORVEL_IN_DESKTOP:-}" ]; then
  tmp=$(mktemp -d /tmp/sorvel-desktop.XXXXXX)
  export SORVEL_IN_DESKTOP=1 SORVEL_DESKTOP_TMP="$tmp"
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config" \
         XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run"
  # Keep the build caches where they were.
  export CCACHE_DIR="${CCACHE_DIR:-$(getent passwd "$(id -u)" | cut -d: -f6)/.cache/ccache}"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  xvfb_pid=""
  if [ -z "${DISPLAY:-}" ]; then
    for n in $(seq 90 140); do
      [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
      Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":$n"
      for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      break
    done
  fi
  rc=0
  dbus-run-session -- "$0" "$@" || rc=$?
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
  exit $rc
fi
# Inside the session bus: unlock a fresh keyring for the Secret Service.
eval "$(echo -n sorvel-test-keyring | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
rc=0
"$@" || rc=$?
# Stop only this session's keyring daemon (it carries this bus address), not a neighbour's.
for pid in $(pgrep -u "$(id -u)" -f "gnome-keyring-daemon.*--components=secrets"); do
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null |
    grep -qxF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" && kill "$pid" 2>/dev/null
done
true
exit $rc
