#!/usr/bin/env bash
# Builds the front end into the folder given as the first argument: installs the pinned packages
# from the committed lock file (only when node_modules is missing or the lock changed), checks the
# types and runs the production build. Several build trees share this source folder, so the steps
# that write into it run under one lock.
set -euo pipefail
out="$1"
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

exec 9>"$here/.build.lock"
flock 9

lock_digest="$(sha256sum package-lock.json | cut -d' ' -f1)"
stamp="node_modules/.installed-lock.sha256"
if [ ! -x node_modules/.bin/vite ] || [ "$(cat "$stamp" 2>/dev/null)" != "$lock_digest" ]; then
  npm ci --no-audit --no-fund
  echo "$lock_digest" >"$stamp"
fi

node_modules/.bin/tsc --noEmit -p tsconfig.json
node_modules/.bin/vite build --logLevel warn --outDir "$out" --emptyOutDir
