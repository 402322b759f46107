#!/usr/bin/env bash
# Sets up the machine and runs every test: the release builds with the GUI tests run plain on
# them, their packages end to end (the .deb's programs relaying a request to OBS, the page
# against the release programs, the signed Windows release with its tests and its installer
# under Wine), every other C++ test under ASan+UBSan, the tests that run threads under TSan, the
# real-OBS suite and the fuzz targets' short runs. Each stage prints its time against
# its budget (set from a measured cold run), and the whole run its time against 60 minutes.
# SORVEL_STAGES="build-windows test-windows" runs only the stages named (default: all of them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
# Every core the machine has: CI machines differ, and a fixed count leaves cores idle on bigger ones.
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}" CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
total_start=$(date +%s)
failed=()

stage() {  # stage NAME BUDGET_SECONDS COMMAND...
  local name=$1 budget=$2; shift 2
  [ -z "${SORVEL_STAGES:-}" ] || [[ " $SORVEL_STAGES " == *" $name "* ]] || return 0
  local start=$(date +%s) rc=0
  echo "=== stage $name (budget ${budget}s) ==="
  "$@" || rc=$?
  local took=$(( $(date +%s) - start ))
  local verdict=ok; ((rc == 0)) || { verdict="FAILED (exit $rc)"; failed+=("$name"); }
  ((took <= budget)) || verdict="$verdict, over budget"
  echo "=== stage $name: ${took}s of ${budget}s, $verdict ==="
}

build_preset() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1" "${@:2}"; }
ctest_preset() { scripts/with-desktop.sh ctest --preset "$1" "${@:2}"; }

# The release build, as a maker makes it (every program and tool, warnings as errors), then the
# same folder with its tests on for the tests that run plain, against the optimised code that
# ships: the window's tests and the Linux side of the Windows end-to-end test. Turning the tests
# on recompiles nothing already built. Every other test runs under ASan+UBSan.
build_release() {
  cmake --preset release -DSORVEL_WERROR=ON -DSORVEL_BUILD_TESTS=OFF >/dev/null &&
    cmake --build --preset release &&
    cmake --preset release -DSORVEL_WERROR=ON -DSORVEL_BUILD_TESTS=ON >/dev/null &&
    cmake --build --preset release --target tests/shell/all windows_headless_e2e_test
}
test_release() {
  scripts/with-desktop.sh ctest --test-dir build/release/tests/shell --output-on-failure --timeout 300
}

# OpenSSL for mingw takes minutes to build and needs nothing from the stages before it: it starts
# in the background, at low priority, as soon as the packages are there, and fills the gaps that
# the tests, the page's stage and the links leave.
windows_deps_start() {
  [ -z "${SORVEL_STAGES:-}" ] || [[ " $SORVEL_STAGES " == *" windows-deps "* ]] || return 0
  mkdir -p build
  nice -n 10 scripts/windows.sh deps >build/windows-deps-bg.log 2>&1 &
  windows_deps_pid=$!
}
windows_deps_wait() {
  if [ -n "${windows_deps_pid:-}" ]; then
    local rc=0
    wait "$windows_deps_pid" || rc=$?
    cat build/windows-deps-bg.log
    ((rc == 0)) || return $rc
  fi
  scripts/windows.sh deps
}

# The run command's request (service -> agent -> OBS -> agent -> service) through the programs
# of the .deb, unpacked into a scratch folder, on a free port.
run_package() {
  local deb port log=build/run-package.log rc=0
  deb=$(ls build/release/package/sorvel-agent_*_*.deb) || return
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  SORVEL_PRESET=release SORVEL_DEB="$deb" SORVEL_PORT="$port" SORVEL_RUN_ONCE=1 \
    timeout 300 scripts/run.sh >"$log" 2>&1 || rc=$?
  grep '^run.sh:' "$log"
  if ((rc != 0)) || ! grep -q '"obsWebSocketVersion"' "$log" ||
     ! grep -q '^run.sh: the agent.s programs from .*\.deb' "$log" ||
     ! grep -q '^\[Relay\] sending OBS response' "$log"; then
    echo "the request did not go through the packaged agent (exit $rc); the log: $log" >&2
    tail -n 30 "$log" >&2
    return 1
  fi
}

# The page's tests run against the release programs.
ui_tests() {
  SORVEL_BIN="$root/build/release/bin" SORVEL_DEV_SERVICE="$root/build/release/bin/sorvel-dev-service" \
    SORVEL_IDENTITY_HEADER="$root/build/release/generated/sorvel/identity.hpp" ui/run-tests.sh
}

# The Windows release (with its tests) is what the Windows stages build and check.
windows_release() {
  SORVEL_WINDOWS_PRESET=windows-release SORVEL_LINUX_PRESET=release \
    SORVEL_WINDOWS_CMAKE_ARGS="-DSORVEL_WERROR=ON -DSORVEL_BUILD_TESTS=ON" scripts/windows.sh "$@"
}

format_check() {
  local files
  files=$(git ls-files '*.cpp' '*.hpp' '*.h' | grep -v '^ui/' || true)
  [ -z "$files" ] || clang-format --dry-run --Werror $files
}

# Budgets: about 1.5 times a measured cold run on a 2-core machine (docs/testing.md has the figures).
stage setup 300 scripts/setup.sh
windows_deps_start
stage format 60 format_check
stage build-release 600 build_release
stage test-release 120 test_release
stage package 60 packaging/check-deb.sh build/release
stage run-package 120 run_package
stage ui 240 ui_tests
stage windows-deps 300 windows_deps_wait
stage build-windows 900 windows_release build
stage test-windows 480 windows_release check
stage build-asan 1000 build_preset asan
stage test-asan 300 ctest_preset asan
stage build-tsan 700 build_preset tsan
stage test-tsan 240 ctest_preset tsan
stage build-fuzz 460 build_preset fuzz
stage fuzz 120 env FUZZ_NO_BUILD=1 scripts/fuzz.sh all 5

total=$(( $(date +%s) - total_start ))
echo "=== all stages: ${total}s of 3600s ==="
((total <= 3600)) || echo "warning: the whole run took longer than 60 minutes (CI stops at 90)"
if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
