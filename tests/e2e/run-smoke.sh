#!/usr/bin/env bash
# Runs one of the program's end-to-end drivers (smoke_test, migration_test) in surroundings of its
# own (surroundings.sh, in a temporary work folder), so that it never touches the user's display,
# profile, keyring or session bus: an Xvfb display, gnome-keyring's Secret Service on a private D-Bus
# bus, and the XDG folders, where the profile "vantrel-daderized-migration/profile-default" is made.
#
#   run-smoke.sh <driver binary> <program> <artefacts folder> [driver arguments...]
# Where a peer the driver is given (QUORVANE_PEER_<NAME>) cannot run here (Postfix for a user other
# than root), it says so and exits with 77, skipped, before it starts anything.
set -euo pipefail
# Nothing it starts outlives it, even when killed at its time limit: the keyring's bus and daemon and
# a browser under setsid, which detach, stay below it (tests/peers/contained.sh).
[ -n "${QUORVANE_CONTAINED:-}" ] || exec "$(dirname "$0")/../peers/contained.sh" "$(dirname "$0")/$(basename "$0")" "$@"

test_binary=$1
program=$2
artefacts=$3
shift 3

here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../peers/peer_lib.sh
source "$here/../peers/peer_lib.sh"
peer_skip_unavailable
# shellcheck source=surroundings.sh
source "$here/surroundings.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-e2e.XXXXXX")

# What a driver that failed (the script's status, $1) left in its temporary folder tells why (its logs,
# the reports it saved): it is copied to a folder of its own in the artefacts folder, which outlives
# the run (a TMPDIR that tests/peers/netns.sh gives is removed with its namespace), and named.
keep_what_the_driver_left() {
  if [ "$1" -eq 0 ] || [ "$1" -eq 77 ]; then return 0; fi
  if [ -z "$(ls -A "$work/tmp" 2>/dev/null)" ]; then return 0; fi
  local kept
  kept=$(mktemp -d "$artefacts/kept-$(basename "$test_binary").XXXXXX")
  cp -a "$work/tmp/." "$kept/"
  echo "what the failed driver left is kept in $kept" >&2
}

cleanup() {
  local status=$?
  stop_surroundings
  keep_what_the_driver_left "$status" || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$artefacts"
start_surroundings "$work" "$here/../peers"
# For the test itself: the keyring's peer.env, to look into the keyring the program used.
export QUORVANE_PEER_GNOME_KEYRING="$work/keyring"

# The driver's temporary folder (its own folders and logs go below it, through mkdtemp), inside the
# work folder: nothing of the run stays behind in the machine's /tmp.
mkdir "$work/tmp"
export TMPDIR="$work/tmp" TEST_TMPDIR="$work/tmp"

"$test_binary" --program="$program" --artefacts="$artefacts" --profile="$XDG_DATA_HOME/vantrel-daderized-migration/profile-default" "$@"
