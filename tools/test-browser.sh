#!/usr/bin/env bash
# The real-browser end-to-end test: Debian's headless Chromium plays the fake game
# through the proxy (tests/e2e/browser.test.mjs). Needs tools/build.sh to have run.
# Installs the test's npm packages from the lock file when they are missing or
# stale; never downloads a browser. Exits non-zero when a check fails; the last
# lines are node's test runner summary.
set -euo pipefail
cd "$(dirname "$0")/.."

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
# The proxy's data-file hosts point at a closed loopback port: nothing leaves the machine.
for host in PELLIWAY_UPDATE_SERVER PELLIWAY_DATA_REPOSITORY PELLIWAY_USER_SCRIPT_SITE \
            PELLIWAY_MONSTER_LIST_SERVICE; do
  export "$host=http://127.0.0.1:9/"
done
e2e=tests/e2e

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-browser: $tool is missing (Debian packages nodejs and npm)" >&2
    exit 1
  fi
done

if [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "test-browser: Node.js 20 or later is needed (found $(node --version))" >&2
  exit 1
fi

wanted=$(node -p "require('./$e2e/package.json').dependencies['playwright-core']")
installed=$(node -p "try { require('./$e2e/node_modules/playwright-core/package.json').version }
                     catch { '' }")
if [ "$wanted" != "$installed" ]; then
  echo "test-browser: installing playwright-core $wanted into $e2e/node_modules"
  (cd "$e2e" && npm ci --no-audit --no-fund --ignore-scripts)
fi

# The test bounds itself well below this; the limit only catches a hung runner.
timeout -k 5 115 node --test "$e2e/browser.test.mjs"
