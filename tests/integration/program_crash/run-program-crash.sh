#!/usr/bin/env bash
# Runs the program's crash test (program_crash_test) in surroundings of its own, so that it never
# touches the user's display, profile, keyring, session bus or mail:
#   - an Xvfb display (chosen by Xvfb itself, no TCP);
#   - gnome-keyring's Secret Service on a private D-Bus bus (tests/peers/gnome-keyring.sh);
#   - a Dovecot of its own (tests/peers/dovecot.sh), whose mailbox the test fills, and a Postfix
#     (tests/peers/smtp.sh) for the outgoing server an IMAP account is checked against; the Dovecot
#     user takes the Postfix user's password, since one account signs in to both;
#   - XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR in a temporary folder, so
#     the profile "vantrel-daderized-migration/profile-default" is created there.
#
#   run-program-crash.sh <test binary> <program> <scripted JMAP server> [gtest arguments...]
set -euo pipefail

test_binary=$1
program=$2
fake_server=$3
shift 3

here="$(cd "$(dirname "$0")" && pwd)"
peers="$here/../../peers"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-crash.XXXXXX")
xvfb_pid=""

cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  "$peers/gnome-keyring.sh" stop "$work/keyring" >/dev/null 2>&1 || true
  "$peers/dovecot.sh" stop "$work/dovecot" >/dev/null 2>&1 || true
  "$peers/smtp.sh" stop "$work/smtp" >/dev/null 2>&1 || true
  if [ -n "${QUORVANE_KEEP_CRASH_WORK:-}" ]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

mkdir -p "$work"/{data,config,cache,runtime,keyring,dovecot,smtp,test}
# The mail servers' processes run as other users when started by root: they must reach their folders.
chmod 755 "$work" "$work/dovecot" "$work/smtp"
chmod 700 "$work"/{data,config,cache,runtime,keyring,test}

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

"$peers/gnome-keyring.sh" start "$work/keyring"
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
bus_address=$(sed -n 's/^bus_address=//p' "$work/keyring/peer.env")

export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
export DBUS_SESSION_BUS_ADDRESS="$bus_address"
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime"
export GTK_A11Y=none NO_AT_BRIDGE=1
export QUORVANE_PEER_DOVECOT="$work/dovecot" QUORVANE_PEER_SMTP="$work/smtp"

"$test_binary" --program="$program" --fake-server="$fake_server" --snapshot="$here/source_snapshot.py" \
  --work="$work/test" --profile="$XDG_DATA_HOME/vantrel-daderized-migration/profile-default" "$@"
