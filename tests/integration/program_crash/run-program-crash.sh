#!/usr/bin/env bash
# Runs the program's crash test (program_crash_test) in surroundings of its own
# (tests/e2e/surroundings.sh: a display, a keyring on a private bus, the XDG folders), with a
# Dovecot of its own (tests/peers/dovecot.sh), whose mailbox the test fills, and a Postfix
# (tests/peers/smtp.sh) for the outgoing server an IMAP account is checked against; the Dovecot user
# takes the Postfix user's password, since one account signs in to both.
#
#   run-program-crash.sh <test binary> <program> <scripted JMAP server> [test arguments...]
# Root only: the test puts its servers' CAs into the system's store in a mount namespace of its own,
# and Postfix's master must be started as root. Without root it exits with 77 (skipped).
set -euo pipefail
# Nothing it starts outlives it, even when killed at its time limit: the keyring's bus and daemon
# and the mail servers' masters, which detach, stay below it (tests/peers/contained.sh).
[ -n "${QUORVANE_CONTAINED:-}" ] || exec "$(dirname "$0")/../../peers/contained.sh" "$(dirname "$0")/$(basename "$0")" "$@"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the program's tests with a Dovecot and a Postfix of their own need root" >&2
  exit 77
fi

test_binary=$1
program=$2
fake_server=$3
shift 3

here="$(cd "$(dirname "$0")" && pwd)"
peers="$here/../../peers"
# shellcheck source=../../e2e/surroundings.sh
source "$here/../../e2e/surroundings.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-crash.XXXXXX")

cleanup() {
  stop_surroundings
  "$peers/dovecot.sh" stop "$work/dovecot" >/dev/null 2>&1 || true
  "$peers/smtp.sh" stop "$work/smtp" >/dev/null 2>&1 || true
  if [ -n "${QUORVANE_KEEP_CRASH_WORK:-}" ]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

mkdir -p "$work"/{dovecot,smtp}
# The mail servers' processes run as other users when started by root: they must reach their folders.
chmod 755 "$work" "$work/dovecot" "$work/smtp"
start_surroundings "$work" "$peers"

"$peers/dovecot.sh" start "$work/dovecot"
"$peers/smtp.sh" start "$work/smtp"
smtp_user=$(sed -n 's/^user=//p' "$work/smtp/peer.env")
smtp_password=$(sed -n 's/^password=//p' "$work/smtp/peer.env")
imap_user=$(sed -n 's/^user=//p' "$work/dovecot/peer.env")
if [ "$smtp_user" != "$imap_user" ]; then
  echo "the IMAP and SMTP peers name different users ($imap_user, $smtp_user)" >&2
  exit 1
fi
# Dovecot reads its password file again when it changes.
sed -i "s/^$imap_user:{PLAIN}[^:]*:/$imap_user:{PLAIN}$smtp_password:/" "$work/dovecot/passwd"
sed -i "s/^password=.*/password=$smtp_password/" "$work/dovecot/peer.env"
export QUORVANE_PEER_DOVECOT="$work/dovecot" QUORVANE_PEER_SMTP="$work/smtp"

"$test_binary" --program="$program" --fake-server="$fake_server" --snapshot="$here/source_snapshot.py" \
  --work="$work/test" --profile="$XDG_DATA_HOME/vantrel-daderized-migration/profile-default" "$@"
