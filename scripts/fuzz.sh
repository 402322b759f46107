#!/usr/bin/env bash
# Runs the fuzz targets for a given time each: scripts/fuzz.sh TARGET|all SECONDS [libFuzzer flags]
# Each run first replays fuzz/regressions/TARGET (inputs of past findings, kept out of the corpus
# because some are large), then fuzzes from a fresh copy of fuzz/corpus/TARGET (the committed
# seeds stay as they are), and ends with one result line. Crash, leak, timeout and
# property-failure inputs are kept in artifacts/fuzz/TARGET/. FUZZ_NO_BUILD=1 skips the build;
# FUZZ_MERGE=1 merges the new inputs that add coverage into the committed corpus after a clean
# run; FUZZ_KEEP=DIR keeps each grown corpus in DIR/TARGET (for picking new seeds by hand);
# FUZZ_TIMEOUT sets the seconds after which one input counts as a hang (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ $# -ge 2 ] || { echo "usage: scripts/fuzz.sh TARGET|all SECONDS [libFuzzer flags]" >&2; exit 2; }
which=$1 seconds=$2; shift 2

if [ -z "${FUZZ_NO_BUILD:-}" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
fi

if [ "$which" = all ]; then
  targets=$(cd fuzz/corpus && ls -d */ 2>/dev/null | tr -d / || true)
else
  targets=$which
fi
[ -n "$targets" ] || { echo "fuzz: no targets"; exit 0; }

failed=0
for t in $targets; do
  bin="$root/build/fuzz/bin/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz $t: FAILED (no binary $bin)"; failed=1; continue; }
  [ -d "fuzz/corpus/$t" ] || { echo "fuzz $t: FAILED (no seed corpus fuzz/corpus/$t)"; failed=1; continue; }
  work=$(mktemp -d "/tmp/sorvel-fuzz-$t.XXXXXX")
  cp -r "fuzz/corpus/$t/." "$work/"
  artifacts="$root/artifacts/fuzz/$t"
  mkdir -p "$artifacts"
  log="$artifacts/last-run.log"
  dict_args=()
  cat fuzz/dict/json.dict "fuzz/dict/$t.dict" >"$work.dict" 2>/dev/null || true
  [ -s "$work.dict" ] && dict_args=("-dict=$work.dict")
  seeds=$(ls "$work" | wc -l)
  start=$(date +%s)
  rc=0
  if [ -d "fuzz/regressions/$t" ] && ! "$bin" fuzz/regressions/$t/* >"$log" 2>&1; then
    echo "fuzz $t: FAILED: a regression input fails again; log $log"
    failed=1
    rm -rf "$work" "$work.dict"
    continue
  fi
  # A generous time-out: a unit starved on a loaded machine is not a hang.
  "$bin" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-60}" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dict_args[@]}" "$@" "$work" >"$log" 2>&1 || rc=$?
  took=$(( $(date +%s) - start ))
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  found=$(ls "$work" | wc -l)
  if ((rc == 0)); then
    echo "fuzz $t: ok, ${execs:-?} runs in ${took}s, cov ${cov:-?}, corpus $seeds -> $found, no crash, hang or property failure"
    if [ -n "${FUZZ_MERGE:-}" ]; then
      "$bin" -merge=1 "fuzz/corpus/$t" "$work" >>"$log" 2>&1
    fi
  else
    kind=$(grep -o 'ERROR: libFuzzer: [a-z-]*\|ERROR: AddressSanitizer: [a-z-]*\|property failed: .*\|runtime error: .*' "$log" | head -1 || true)
    artifact=$(grep -o "Test unit written to [^ ]*" "$log" | tail -1 | sed 's/Test unit written to //' || true)
    echo "fuzz $t: FAILED after ${took}s (exit $rc): ${kind:-see log}; input ${artifact:-none}; log $log"
    failed=1
  fi
  if [ -n "${FUZZ_KEEP:-}" ]; then
    mkdir -p "$FUZZ_KEEP" && rm -rf "${FUZZ_KEEP:?}/$t" && mv "$work" "$FUZZ_KEEP/$t"
  fi
  rm -rf "$work" "$work.dict"
done
exit $failed
