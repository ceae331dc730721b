#!/usr/bin/env bash
# Installs what the front panel's browser test needs: Debian's chromium, Node.js
# with npm (Debian's, unless a node is already on PATH), and the test's npm
# packages as tests/web/package-lock.json pins them.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh browser
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    tools/install-deps.sh node
fi

web=tests/web
stamp=$web/node_modules/.package-lock.json
if [[ ! -f $stamp || $web/package-lock.json -nt $stamp ]]; then
    echo "install-web-test: npm ci in $web"
    (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
