#!/usr/bin/env bash
# Sets up the machine and runs every test: the GUI tests plain (dev), every other C++ test under
# ASan+UBSan, the tests that run threads under TSan, the real-OBS suite, the page's tests, the
# Windows build under Wine and the fuzz targets' short runs. Each stage prints its time against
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

# The plain build holds only what the sanitizer builds do not: the window and its tests, the
# programs the page's, the package's and the Windows end-to-end stages run, and the tools no test
# runs (compiled, so that they keep building). Every other test runs under ASan+UBSan.
build_dev() {
  build_preset dev --target tests/shell/all sorvel-dev-service sorvel-bench sorvel-soak sorvel-obs-call \
    sorvel-agent-headless fake-obs-server
}
test_dev() {
  scripts/with-desktop.sh ctest --test-dir build/dev/tests/shell --output-on-failure --timeout 300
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

format_check() {
  local files
  files=$(git ls-files '*.cpp' '*.hpp' '*.h' | grep -v '^ui/' || true)
  [ -z "$files" ] || clang-format --dry-run --Werror $files
}

# Budgets: about 1.5 times a measured cold run on a 2-core machine (docs/testing.md has the figures).
stage setup 300 scripts/setup.sh
windows_deps_start
stage format 60 format_check
stage build-dev 600 build_dev
stage test-dev 120 test_dev
stage ui 240 ui/run-tests.sh
stage package 60 packaging/check-deb.sh build/dev
stage windows-deps 300 windows_deps_wait
stage build-windows 900 scripts/windows.sh build
stage test-windows 480 scripts/windows.sh check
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
