#!/usr/bin/env bash
# Runs the agent's whole job on this machine: installs what is needed, builds, starts an OBS
# (OBS Studio when it is installed, else our test server), the local service on
# localhost:8080 and the agent's window (`sorvel-agent`) signed in as the demo user, then sends
# one request through service -> agent -> OBS -> agent -> service, prints the answer and keeps a
# screenshot of the window in build/run/. The stack keeps running until Ctrl-C; everything it
# started is stopped on the way out (the agent by SIGTERM, which it answers with exit code 0).
#
# The agent runs inside scripts/with-desktop.sh: a private D-Bus session with its own unlocked
# keyring (the user's own keyring and any running agent are never touched), and Xvfb when there
# is no display. Its settings, data and log folders are under build/run/agent-home.
#
# Environment: SORVEL_PRESET (default dev), SORVEL_PORT (default 8080), SORVEL_FAKE_OBS=1 to use
# our test server even when OBS Studio is installed, SORVEL_RUN_ONCE=1 to stop after the request,
# SORVEL_DEB=<.deb> to run the agent's programs from that package (unpacked with dpkg-deb -x into
# build/run/deb; the service, the OBS stand-in and the request's client still come from the build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
preset=${SORVEL_PRESET:-dev}
port=${SORVEL_PORT:-8080}
bin="$root/build/$preset/bin"
agent_bin=$bin
[ -z "${SORVEL_DEB:-}" ] || agent_bin="$root/build/run/deb/usr/bin"
state="$root/build/run"
real_obs_dir="$root/tests/obs_client/real_obs"

say() { echo "run.sh: $*"; }

# ---- outside the desktop: set up, build, then run the stack in a session of its own ----------
# The stack gets its own session so that Ctrl-C reaches only this script, which then asks the
# stack to stop in order; a terminal's SIGINT to every process at once would end the desktop's
# Xvfb and D-Bus before the agent.
if [ "${SORVEL_RUN_STAGE:-}" != stack ]; then
  if [ "$(id -u)" = 0 ]; then scripts/setup.sh; else say "not root: skipping scripts/setup.sh"; fi
  # Configured once: a folder configured already keeps its options (the test command's release
  # folder has its tests on); the build below reconfigures it when the project changes.
  [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
  agent_targets=(sorvel-agent sorvel-agent-window sorvel-agent-headless)
  [ -z "${SORVEL_DEB:-}" ] || agent_targets=()
  cmake --build --preset "$preset" --target "${agent_targets[@]}" sorvel-dev-service \
    fake-obs-server sorvel-obs-call
  rm -rf "$state" && mkdir -p "$state"
  if [ -n "${SORVEL_DEB:-}" ]; then
    dpkg-deb -x "$SORVEL_DEB" "$state/deb"
    say "the agent's programs from $SORVEL_DEB ($("$agent_bin/sorvel-agent" --version))"
  fi
  SORVEL_RUN_STAGE=stack setsid scripts/with-desktop.sh "$0" &
  stack=$!
  stopping=0
  stop_stack() {
    trap '' INT TERM
    stopping=1
    say "stopping"
    for _ in $(seq 50); do [ -s "$state/stack.pid" ] && break; sleep 0.1; done
    if [ -s "$state/stack.pid" ]; then
      kill -TERM "$(cat "$state/stack.pid")" 2>/dev/null || true
    else
      kill -TERM -- "-$stack" 2>/dev/null || true
    fi
  }
  trap stop_stack INT TERM
  rc=0
  wait "$stack" || rc=$?
  # A signal interrupts the first wait; the second one waits for the stack to finish stopping.
  if [ "$stopping" = 1 ]; then
    rc=0
    wait "$stack" || rc=$?
  fi
  exit "$rc"
fi

# ---- inside the desktop ----------------------------------------------------------------------
echo $$ >"$state/stack.pid"
export HOME="$state/agent-home" XDG_DATA_HOME="$state/agent-home/data" \
  XDG_CONFIG_HOME="$state/agent-home/config" XDG_CACHE_HOME="$state/agent-home/cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

started_pids=()
agent_pid=""
cleanup() {
  local rc=$?
  trap '' INT TERM
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid"
    local agent_rc=0
    wait "$agent_pid" || agent_rc=$?
    say "agent stopped (exit code $agent_rc)"
    [ "$agent_rc" = 0 ] || rc=1
  fi
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -f "$state/obs/pids" ]; then "$real_obs_dir/stop-real-obs.sh" "$state/obs" >/dev/null 2>&1 || true; fi
  rm -f "$state/stack.pid"
  exit "$rc"
}
trap cleanup EXIT
# A stop request (Ctrl-C through the outer script) is the normal way out.
trap 'exit 0' INT TERM

# Waits up to $3 seconds for a line matching the regular expression $2 in the file $1.
wait_for_line() {
  local file=$1 pattern=$2 bound=${3:-30}
  for _ in $(seq $((bound * 10))); do
    grep -Eq "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  say "timed out waiting for /$pattern/ in $file:"
  tail -20 "$file" >&2
  return 1
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Sets obs_host, obs_port, obs_password, obs_kind.
start_obs() {
  obs_host=127.0.0.1 obs_password=run-password
  if command -v obs >/dev/null && [ "${SORVEL_FAKE_OBS:-0}" != 1 ]; then
    obs_port=$(free_port)
    say "starting OBS Studio (headless, obs-websocket on $obs_host:$obs_port)"
    "$real_obs_dir/start-real-obs.sh" "$state/obs" "$obs_port" "$obs_password"
    obs_kind="OBS Studio"
  else
    "$bin/fake-obs-server" --port 0 --password "$obs_password" >"$state/fake-obs.log" 2>&1 &
    started_pids+=($!)
    wait_for_line "$state/fake-obs.log" 'listening on ws://' 10
    obs_port=$(sed -n 's|.*listening on ws://[^:]*:\([0-9]*\).*|\1|p' "$state/fake-obs.log" | head -1)
    obs_kind="our test OBS server"
    say "using $obs_kind on $obs_host:$obs_port (OBS Studio not installed, or SORVEL_FAKE_OBS=1)"
  fi
}

start_service() {
  "$bin/sorvel-dev-service" --port "$port" >"$state/service.log" 2>&1 &
  started_pids+=($!)
  wait_for_line "$state/service.log" 'listening on' 10
  say "local service on http://localhost:$port (log: $state/service.log)"
}

# The headless agent, on the same folders and keyring as the window, stores the backend and the
# OBS settings and signs in; the window then starts from what it stored.
sign_in() {
  local fifo="$state/headless.in" log="$state/headless.log" settings
  mkfifo "$fifo"
  "$agent_bin/sorvel-agent-headless" <"$fifo" >"$log" 2>&1 &
  local pid=$!
  started_pids+=("$pid")
  exec 3>"$fifo"
  settings=$(printf '{"obsHost":"%s","obsPort":%s,"obsPassword":"%s","sorvelBackendUrl":"ws://localhost:%s","accessToken":"","refreshToken":"","launchOnStartup":false}' \
    "$obs_host" "$obs_port" "$obs_password" "$port")
  echo "{\"id\":1,\"cmd\":\"save_settings\",\"args\":{\"settings\":$settings}}" >&3
  # Commands run side by side: sign in only once the backend address is stored.
  wait_for_line "$log" '^\{"id":1,"ok"' 20
  echo '{"id":2,"cmd":"login","args":{"email":"demo@sorvel.dev","password":"demo-password"}}' >&3
  wait_for_line "$log" '^\{"id":2,"ok"' 20
  echo '{"id":3,"cmd":"quit"}' >&3
  exec 3>&-
  local rc=0
  wait "$pid" || rc=$?
  [ "$rc" = 0 ] || { say "sorvel-agent-headless ended with exit code $rc (log: $log)"; return 1; }
  say "signed in as demo@sorvel.dev; backend ws://localhost:$port and OBS settings stored"
}

start_agent() {
  "$agent_bin/sorvel-agent" >"$state/agent.log" 2>&1 &
  agent_pid=$!
  wait_for_line "$state/agent.log" '\[Relay\] connected' 60
  wait_for_line "$state/agent.log" '\[OBS\] connected' 60
  say "agent window up (display $DISPLAY), relay and OBS connected (log: $state/agent.log)"
}

# The window once the page has painted its status (a blank window compresses to a few kB).
screenshot() {
  local file="$state/sorvel-agent.png"
  command -v import >/dev/null || { say "no screenshot: ImageMagick's import is not installed"; return 0; }
  for _ in $(seq 60); do
    sleep 0.5
    if import -window "Sorvel Agent" "$file" 2>/dev/null && [ "$(stat -c %s "$file")" -gt 8000 ]; then
      sleep 1 # the status arrives after the first paint
      import -window "Sorvel Agent" "$file" 2>/dev/null || true
      say "screenshot of the window: $file"
      return 0
    fi
  done
  say "could not take a screenshot of the window; carrying on"
}

demo_request() {
  say "sending GetVersion to ws://localhost:$port/dev/obs (service -> agent -> $obs_kind -> agent -> service):"
  "$bin/sorvel-obs-call" "ws://localhost:$port/dev/obs" GetVersion
  say "the agent's side of it:"
  wait_for_line "$state/agent.log" '\[Relay\] sending OBS response' 10
  grep -E '\[Relay\] (forwarding|sending)' "$state/agent.log" | tail -2
}

start_obs
start_service
sign_in
start_agent
screenshot
demo_request

if [ "${SORVEL_RUN_ONCE:-0}" = 1 ]; then exit 0; fi
say "running; try: $bin/sorvel-obs-call ws://localhost:$port/dev/obs GetSceneList"
say "Ctrl-C stops everything"
while :; do
  sleep 3600 &
  started_pids+=($!)
  wait $! || true
done
