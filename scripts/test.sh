#!/usr/bin/env bash
# Sets up the machine and runs every test: the C++ suites under dev, asan and tsan, the GUI
# tests under Xvfb, the real-OBS suite, the page's tests, the Windows build under Wine and the
# fuzz targets' short runs. Each stage prints its time against its budget.
# SORVEL_STAGES="build-windows test-windows" runs only the stages named (default: all of them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-2}" CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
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

build_preset() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1"; }
ctest_preset() { scripts/with-desktop.sh ctest --preset "$1" "${@:2}"; }

format_check() {
  local files
  files=$(git ls-files '*.cpp' '*.hpp' '*.h' | grep -v '^ui/' || true)
  [ -z "$files" ] || clang-format --dry-run --Werror $files
}

stage setup 900 scripts/setup.sh
stage format 60 format_check
stage build-dev 1200 build_preset dev
stage test-dev 900 ctest_preset dev
stage ui 600 ui/run-tests.sh
stage package 300 packaging/check-deb.sh build/dev
stage windows-deps 600 scripts/windows.sh deps
stage build-windows 1200 scripts/windows.sh build
stage test-windows 600 scripts/windows.sh check
stage build-asan 900 build_preset asan
stage test-asan 600 ctest_preset asan
stage build-tsan 900 build_preset tsan
stage test-tsan 600 ctest_preset tsan
stage build-fuzz 900 build_preset fuzz
stage fuzz 300 env FUZZ_NO_BUILD=1 scripts/fuzz.sh all 5

echo "=== all stages: $(( $(date +%s) - total_start ))s ==="
if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
