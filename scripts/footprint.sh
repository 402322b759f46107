#!/usr/bin/env bash
# What the window agent costs the computer: runs `sorvel-agent` in a private desktop (no OBS, no
# service), opens and closes its window and prints
#   shown: PSS <n> MiB                         the window open with its page
#   tray: PSS <n> MiB, CPU <s> s in <m> min    after it was closed, idle for MINUTES
#   reopen: <ms> ms                            "Open Settings" until the page has loaded again
# PSS is summed over the agent and every process under it (smaps_rollup), CPU is user + system
# time of the same processes (ended ones included) over the idle minutes. A stand-in tray host
# (the StatusNotifier watcher's bus name) is there, as on a desktop with a tray.
#   scripts/footprint.sh [BUILD_DIR] [MINUTES]     (defaults: build/release, 10)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${SORVEL_IN_DESKTOP:-}" ]; then
  exec "$here/with-desktop.sh" "$0" "$@"
fi
build=$(cd "${1:-$here/../build/release}" && pwd)
minutes=${2:-10}
agent_bin="$build/bin/sorvel-agent"
[ -x "$agent_bin" ] || { echo "no $agent_bin (build the sorvel-agent target first)" >&2; exit 2; }

work=$(mktemp -d /tmp/sorvel-footprint.XXXXXX)
log="$work/agent.log"
# A tray host, as far as the agent can tell (the StatusNotifier watcher's name on the bus):
# without one, closing the window only minimises it.
/usr/bin/python3 -c '
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)), None, 0, -1, None)
print("owned", flush=True)
GLib.MainLoop().run()' >"$work/host.log" 2>&1 &
host=$!
agent=""
cleanup() {
  [ -n "$agent" ] && { kill "$agent" 2>/dev/null || true; wait "$agent" 2>/dev/null || true; }
  kill "$host" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 200); do grep -q owned "$work/host.log" && break; sleep 0.05; done
grep -q owned "$work/host.log" || { echo "footprint: no stand-in tray host: $(cat "$work/host.log")" >&2; exit 1; }
"$agent_bin" >"$log" 2>&1 &
agent=$!

# The agent and every process under it.
tree() {
  local pids=("$1") i=0
  while [ $i -lt ${#pids[@]} ]; do
    for c in $(cat /proc/"${pids[$i]}"/task/*/children 2>/dev/null); do pids+=("$c"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}
pss_mib() {
  local kib=0 p v
  for p in $(tree "$agent"); do
    v=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    kib=$((kib + ${v:-0}))
  done
  awk -v k="$kib" 'BEGIN {printf "%.1f", k / 1024}'
}
# Clock ticks of the tree: each live process's own time; the agent's also its reaped children's.
cpu_ticks() {
  local t=0 p
  for p in $(tree "$agent"); do
    read -r -a f < <(sed 's/.*) //' /proc/"$p"/stat 2>/dev/null || echo)
    [ ${#f[@]} -gt 14 ] || continue
    t=$((t + f[11] + f[12]))
    [ "$p" = "$agent" ] && t=$((t + f[13] + f[14]))
  done
  echo $t
}
loads() { grep -c "page loaded" "$log" || true; }
# Waits up to $2 seconds for the condition $1 (a shell command).
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    [ $SECONDS -lt $deadline ] || { echo "footprint: timed out waiting for: $1" >&2; cat "$log" >&2; exit 1; }
    sleep 0.01
  done
}
# The window manager's close request (what the title bar's close button sends), by window name.
close_window() {
  /usr/bin/python3 - <<'EOF'
import ctypes, ctypes.util, subprocess, re
out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
ids = [int(m.group(1), 16) for m in re.finditer(r"^\s*(0x[0-9a-f]+) \"Sorvel Agent\"", out, re.M)]
if not ids:
    raise SystemExit("footprint: no window named Sorvel Agent")
x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
d = x.XOpenDisplay(None)
for w in ids:
    e = ClientMessage(type=33, window=w, format=32,
                      message_type=x.XInternAtom(d, b"WM_PROTOCOLS", 0))
    e.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(d, w, 0, 0, ctypes.byref(e))
x.XFlush(d)
x.XCloseDisplay(d)
EOF
}
children() { local t; t=$(tree "$agent"); echo $(($(wc -w <<<"$t") - 1)); }

wait_for '[ "$(loads)" -ge 1 ]' 60
sleep 3  # the page's first render and requests
echo "shown: PSS $(pss_mib) MiB"

close_window
wait_for 'grep -q "the window was closed" "$log"' 20
# The web processes end a moment after their view.
wait_for '[ "$(children)" -eq 0 ]' 20
sleep 2
start=$(cpu_ticks)
sleep $((minutes * 60))
end=$(cpu_ticks)
hz=$(getconf CLK_TCK)
echo "tray: PSS $(pss_mib) MiB, CPU $(awk -v t=$((end - start)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}') s in $minutes min"

before=$(loads)
t0=$(date +%s%N)
gdbus call --session --dest com.sorvel.agent --object-path /com/sorvel/agent \
  --method org.freedesktop.Application.Activate '{}' >/dev/null
wait_for '[ "$(loads)" -gt "$before" ]' 20
t1=$(date +%s%N)
echo "reopen: $(((t1 - t0) / 1000000)) ms"
