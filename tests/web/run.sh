#!/usr/bin/env bash
# Runs the page tests: the embedded page in the system chromium, headless, against a fake
# plug-in back end. Prints node's TAP summary ("# pass N", "# fail N"); exits non-zero on failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ]; then
  npm ci --no-audit --no-fund --silent
fi
if [ ! -x "${CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "chromium not found at ${CHROMIUM:-/usr/bin/chromium}" >&2
  exit 1
fi

if [ "$#" -eq 0 ]; then
  set -- *.test.mjs
fi
exec node --test --test-reporter=tap --test-concurrency="${PAGE_TEST_JOBS:-3}" "$@"
