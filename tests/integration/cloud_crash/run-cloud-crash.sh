#!/usr/bin/env bash
# Runs the cloud crash test (cloud_crash_test) inside the network namespace of tests/peers/netns.sh,
# where the published host names lead to the scripted cloud services, in surroundings of its own
# (tests/e2e/surroundings.sh: a display, a keyring on a private bus, the XDG folders), with the
# desktop's browser for https addresses set to the person at the browser of the end-to-end tests:
# Chromium, headless, driven by tests/e2e/chromium_sign_in.mjs, started in the background so that the
# launcher returns at once, as a desktop's does.
#
#   netns.sh run-cloud-crash.sh <test binary> <program> <JMAP server> <cloud server> [gtest arguments...]
set -euo pipefail

test_binary=$1
program=$2
jmap_server=$3
cloud_server=$4
shift 4

here="$(cd "$(dirname "$0")" && pwd)"
peers="$here/../../peers"
e2e="$here/../../e2e"
# shellcheck source=../../e2e/surroundings.sh
source "$here/../../e2e/surroundings.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-cloud-crash.XXXXXX")

cleanup() {
  stop_surroundings
  if [ -n "${QUORVANE_KEEP_CRASH_WORK:-}" ]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

start_surroundings "$work" "$peers"

# The browser, as xdg-open (which the program's sign-in runs) finds it for http and https addresses.
cat >"$work/browser.sh" <<BROWSER
#!/bin/sh
setsid node "$e2e/chromium_sign_in.mjs" --out "$work/test/browser-\$\$.txt" "\$1" >>"$work/test/browser.log" 2>&1 &
exit 0
BROWSER
chmod 755 "$work/browser.sh"
cat >"$work/quorvane-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$work/browser.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
DESKTOP
cat >"$work/mimeapps.list" <<MIMEAPPS
[Default Applications]
x-scheme-handler/http=quorvane-test-browser.desktop
x-scheme-handler/https=quorvane-test-browser.desktop
MIMEAPPS

"$test_binary" --program="$program" --jmap-server="$jmap_server" --cloud-server="$cloud_server" \
  --keychain-dump="$here/keychain_dump.py" --work="$work/test" --data="$work" "$@"
