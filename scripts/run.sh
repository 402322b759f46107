#!/usr/bin/env bash
# Runs the agent's whole job on this machine: installs what is needed, builds, starts an OBS
# (OBS Studio when it is installed, else our test server), the local service on
# localhost:8080 and the agent signed in as the demo user, then sends one request through
# service -> agent -> OBS -> agent -> service and prints the answer. The stack keeps running
# until Ctrl-C; everything it started is stopped on the way out.
#
# Environment: SORVEL_PRESET (default dev), SORVEL_PORT (default 8080), SORVEL_FAKE_OBS=1 to use
# our test server even when OBS Studio is installed, SORVEL_RUN_ONCE=1 to stop after the request.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
preset=${SORVEL_PRESET:-dev}
port=${SORVEL_PORT:-8080}
bin="$root/build/$preset/bin"
state="$root/build/run"
real_obs_dir="$root/tests/obs_client/real_obs"

started_pids=()
cleanup() {
  local rc=$?
  [ -n "${agent_in:-}" ] && exec 3>&- 2>/dev/null || true
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -f "$state/obs/pids" ]; then "$real_obs_dir/stop-real-obs.sh" "$state/obs" >/dev/null 2>&1 || true; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "run.sh: $*"; }

# Waits up to $3 seconds for a line matching the regular expression $2 in the file $1.
wait_for_line() {
  local file=$1 pattern=$2 bound=${3:-30}
  for _ in $(seq $((bound * 10))); do
    grep -Eq "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  say "timed out waiting for /$pattern/ in $file:"; tail -20 "$file" >&2
  return 1
}

setup_and_build() {
  if [ "$(id -u)" = 0 ]; then scripts/setup.sh; else say "not root: skipping scripts/setup.sh"; fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target sorvel-dev-service sorvel-agent-headless \
    fake-obs-server sorvel-obs-call
  rm -rf "$state" && mkdir -p "$state"
}

# Sets obs_host, obs_port, obs_password.
start_obs() {
  obs_host=127.0.0.1
  if command -v obs >/dev/null && [ "${SORVEL_FAKE_OBS:-0}" != 1 ]; then
    obs_port=4455 obs_password=run-password
    say "starting OBS Studio (headless, obs-websocket on $obs_host:$obs_port)"
    "$real_obs_dir/start-real-obs.sh" "$state/obs" "$obs_port" "$obs_password"
    obs_kind="OBS Studio"
  else
    obs_password=run-password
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

# The headless agent with a private home; commands go to its standard input through fd 3.
start_agent() {
  mkdir -p "$state/agent-home"
  agent_in="$state/agent.in"
  mkfifo "$agent_in"
  HOME="$state/agent-home" XDG_DATA_HOME="$state/agent-home/data" \
    XDG_CONFIG_HOME="$state/agent-home/config" \
    "$bin/sorvel-agent-headless" <"$agent_in" >"$state/agent.log" 2>&1 &
  started_pids+=($!)
  exec 3>"$agent_in"
  local settings
  settings=$(printf '{"obsHost":"%s","obsPort":%s,"obsPassword":"","sorvelBackendUrl":"ws://localhost:%s","accessToken":"","refreshToken":"","launchOnStartup":false}' \
    "$obs_host" "$obs_port" "$port")
  echo "{\"id\":1,\"cmd\":\"save_settings\",\"args\":{\"settings\":$settings}}" >&3
  # Commands run side by side: sign in only once the backend address is stored.
  wait_for_line "$state/agent.log" '^\{"id":1,"ok"' 10
  echo '{"id":2,"cmd":"login","args":{"email":"demo@sorvel.dev","password":"demo-password"}}' >&3
  wait_for_line "$state/agent.log" '"event":"relay-status","payload":\{"connected":true\}' 30
  echo "{\"id\":3,\"cmd\":\"connect_obs\",\"args\":{\"host\":\"$obs_host\",\"port\":$obs_port,\"password\":\"$obs_password\"}}" >&3
  wait_for_line "$state/agent.log" '"event":"obs-status","payload":\{"connected":true\}' 30
  say "agent signed in as demo@sorvel.dev, relay and OBS connected (log: $state/agent.log)"
}

demo_request() {
  say "sending GetVersion to ws://localhost:$port/dev/obs (service -> agent -> $obs_kind -> agent -> service):"
  "$bin/sorvel-obs-call" "ws://localhost:$port/dev/obs" GetVersion
  say "the agent's side of it:"
  grep -E '^\[Relay\] (forwarding|sending)' "$state/agent.log" | tail -2
}

setup_and_build
start_obs
start_service
start_agent
demo_request

if [ "${SORVEL_RUN_ONCE:-0}" = 1 ]; then exit 0; fi
say "running; try: $bin/sorvel-obs-call ws://localhost:$port/dev/obs GetSceneList"
say "Ctrl-C stops everything"
while :; do sleep 3600; done
