#!/usr/bin/env bash
# The settings page's tests: type check, Vitest (state and views against an in-memory agent),
# the production build, then the real-browser tests: the page with an in-page fake agent against
# the local service, its first frame, keyboard, contrast (axe-core) and layout, the page served by the real `sorvel-agent-headless --settings-ui`, and that
# page finding the real OBS Studio's settings.
# Ends with one line "ui: N passed, N failed, N skipped".
set -uo pipefail
cd "$(dirname "$0")"
[ -d node_modules ] || npm ci --no-audit --no-fund || exit 1

report=$(mktemp -d)
trap 'rm -rf "$report"' EXIT
rc=0

npx tsc --noEmit || rc=1
npm run --silent format:check >/dev/null || { echo "ui: files need formatting (npm run format)"; rc=1; }
npx vitest run --reporter=default --reporter=json --outputFile.json="$report/vitest.json" || rc=1
npm run --silent build >/dev/null || { echo "ui: the production build failed"; rc=1; }
node e2e/run.mjs | tee "$report/browser.log"
((${PIPESTATUS[0]} == 0)) || rc=1
node e2e/layout.mjs | tee "$report/layout.log"
((${PIPESTATUS[0]} == 0)) || rc=1
node e2e/loopback.mjs | tee "$report/loopback.log"
((${PIPESTATUS[0]} == 0)) || rc=1
node e2e/find-obs.mjs | tee "$report/find-obs.log"
((${PIPESTATUS[0]} == 0)) || rc=1
node e2e/page-guard.mjs | tee "$report/page-guard.log"
((${PIPESTATUS[0]} == 0)) || rc=1

node - "$report" <<'JS'
const { existsSync, readFileSync } = require('node:fs');
const dir = process.argv[2];
let passed = 0, failed = 0, skipped = 0;
if (existsSync(`${dir}/vitest.json`)) {
  const v = JSON.parse(readFileSync(`${dir}/vitest.json`, 'utf8'));
  passed += v.numPassedTests; failed += v.numFailedTests; skipped += v.numPendingTests + v.numTodoTests;
} else failed += 1;
for (const [log, name] of [['browser.log', 'browser'], ['layout.log', 'browser-layout'], ['loopback.log', 'browser-loopback'], ['find-obs.log', 'browser-find-obs'], ['page-guard.log', 'browser-page-guard']]) {
  const line = readFileSync(`${dir}/${log}`, 'utf8').match(new RegExp(`^${name}: (\\d+) passed, (\\d+) failed, (\\d+) skipped$`, 'm'));
  if (line) { passed += +line[1]; failed += +line[2]; skipped += +line[3]; } else failed += 1;
}
console.log(`ui: ${passed} passed, ${failed} failed, ${skipped} skipped`);
JS
exit $rc
