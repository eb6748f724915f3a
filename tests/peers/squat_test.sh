#!/usr/bin/env bash
# shellcheck disable=SC2317 # functions called from the trap and by name (plant_<squat>)
# What a peer's start and stop as root do with the folder of its own under /tmp that an earlier run
# recorded, once that folder is no longer the one made for this state folder. Dovecot is started as
# the fixtures start it from a copy of tests/peers in a folder only its owner may search (so its
# state moves to /tmp, as for a checkout in /root), then left as a run killed before its stop leaves
# it: daemons gone, the moved folder gone, the link in the build folder kept. The name that link
# records is then taken (a squat) in each of the ways below, and a stop, a start and a stop follow.
# Each must leave the squat as it was (files, contents, owners, modes); the start must still serve
# INBOX, from a new folder of its own, which the stop removes. The same squats then take the name of
# Cyrus's socket folder under /tmp, which a killed run's state folder still records (its state
# stays where the cyrus user reaches it): Cyrus starts with a new one. Then a copy of a build folder
# (cp -a) taken while its Dovecot runs (started twice: the second start keeps its folder) is started
# and stopped: the original's Dovecot keeps running from its own folder throughout. The squats
# belong to nobody, or to root where only the folder's mode or its mark is wrong.
# Run as root; without root it exits with 77 (skipped).
#   squat_test.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
skipped=77
# shellcheck source=peer_lib.sh
source "$here/peer_lib.sh"
# shellcheck disable=SC2154 # set by peer_lib.sh
python=$peer_python

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the peers move their state to /tmp, and others may squat there, only when run by root" >&2
  exit "$skipped"
fi
# Its daemons end with it, also when CTest kills it at its time limit.
peer_own_pid_namespace "$here/squat_test.sh" "$@"

# The squats, one a line: the name of the function that plants it, and what it is.
squats="link_to_foreign_folder a link of nobody's to a folder of nobody's holding a mailbox and passwd
foreign_folder a folder of nobody's holding a mailbox, its passwd and start.log links to a file of root's
unmarked_folder a folder of root's holding a mailbox and passwd, not marked as made for the state folder
folder_for_another a folder of root's marked as made for another state folder
open_folder a folder of root's marked as made for this state folder, writable by everyone"

# Where the peers keep their state: the copied scripts must run there (not on a /tmp mounted noexec).
peer_scratch squat
# shellcheck disable=SC2154 # set by peer_scratch
closed=$scratch/home
checkout=$closed/checkout
peers=$checkout/tests/peers
named=$checkout/build/peers/dovecot
copy_named=$checkout/build2/peers/dovecot
# What the squats hold or link to, outside /tmp's recorded name.
victim=$scratch/victim
root_file=$scratch/root-file
# Cyrus's state stays where its user reaches it; only its socket folder is under /tmp.
cyrus_state=$scratch/open/build/peers/cyrus
# The name a killed run recorded, where the squat is planted; every name a squat took, and every
# folder a start moved the state to.
recorded=""
squatted=()
moved_folders=()
cleanup() {
  local status=$?
  "$peers/dovecot.sh" stop "$copy_named" >/dev/null 2>&1 || true
  "$peers/dovecot.sh" stop "$named" >/dev/null 2>&1 || true
  "$peers/cyrus.sh" stop "$cyrus_state" >/dev/null 2>&1 || true
  local folder master
  for folder in "${squatted[@]}" "${moved_folders[@]}"; do
    [ -n "$folder" ] || continue
    # A Dovecot that a failing stop left running from a folder of the test's.
    if [ ! -L "$folder" ] && [ "$(stat -c %U "$folder" 2>/dev/null)" = root ] &&
      master=$(tr -d '[:space:]' <"$folder/run/master.pid" 2>/dev/null) && [ -n "$master" ]; then
      if kill "$master" 2>/dev/null; then wait_gone "$master" || true; fi
    fi
    rm -rf "$folder"
  done
  peer_scratch_end "$status"
}
trap cleanup EXIT

failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}

as_nobody() {
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- "$@"
}

# imap_inbox <peer.env>: signs in to Dovecot over implicit TLS and opens INBOX, which holds three
# messages at the start.
imap_inbox() {
  "$python" - "$1" <<'PY'
import imaplib, ssl, sys
env = dict(line.rstrip("\n").split("=", 1) for line in open(sys.argv[1]) if "=" in line)
context = ssl.create_default_context(cafile=env["ca"])
with imaplib.IMAP4_SSL("localhost", int(env["imaps_port"]), ssl_context=context, timeout=30) as imap:
    imap.login(env["user"], env["password"])
    status, data = imap.select("INBOX", readonly=True)
    if status != "OK" or data != [b"3"]:
        sys.exit("Dovecot's INBOX: %s %s" % (status, data))
PY
}

# wait_gone <pid>...: returns once none of the processes runs; fails after a minute.
wait_gone() {
  local pid
  for pid in "$@"; do
    for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || continue 2; sleep 0.1; done
    echo "process $pid did not end" >&2
    return 1
  done
}

# kill_run: leaves the Dovecot started from $named as a run killed before its stop leaves it (a
# reboot, CTest's time limit): its processes killed, its folder under /tmp gone, the link kept.
kill_run() {
  local folder master children
  folder=$(readlink "$named")
  master=$(tr -d '[:space:]' <"$folder/run/master.pid")
  children=$(pgrep -P "$master" || true)
  # shellcheck disable=SC2086 # the list of pids is split on purpose
  kill -KILL "$master" $children 2>/dev/null || true  # a child may have ended meanwhile
  # shellcheck disable=SC2086
  wait_gone "$master" $children
  rm -rf "$folder"
}

# kill_cyrus_run: the same for the Cyrus started from $cyrus_state: its processes killed and its
# socket folder gone, what its state folder records kept.
kill_cyrus_run() {
  local master front children
  master=$(tr -d '[:space:]' <"$cyrus_state/master.launched")
  front=$(tr -d '[:space:]' <"$cyrus_state/front.pid")
  children=$(pgrep -P "$master" || true)
  # shellcheck disable=SC2086 # the list of pids is split on purpose
  kill -KILL "$master" "$front" $children 2>/dev/null || true
  # shellcheck disable=SC2086
  wait_gone "$master" "$front" $children
  rm -rf "$(cat "$cyrus_state/socket-dir")"
}

# fill_squat <folder>: what another user's folder would hold that Dovecot's start writes over.
fill_squat() {
  mkdir -p "$1/home"
  echo "nobody's own mail" >"$1/home/file"
  echo "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin" >"$1/passwd"
}

# The squats, planted at $recorded. Those of nobody's are marked as made for the folder that
# recorded the name ($made_for), as anyone may write.
plant_link_to_foreign_folder() {
  fill_squat "$victim/folder"
  echo "$made_for" >"$victim/folder/made-for"
  chown -R nobody:nogroup "$victim/folder"
  as_nobody ln -s "$victim/folder" "$recorded"
}

plant_foreign_folder() {
  as_nobody mkdir -m 755 "$recorded"
  fill_squat "$recorded"
  rm "$recorded/passwd"
  ln -s "$root_file" "$recorded/passwd"
  ln -s "$root_file" "$recorded/start.log"
  echo "$made_for" >"$recorded/made-for"
  chown -R nobody:nogroup "$recorded"
}

plant_unmarked_folder() {
  mkdir -m 755 "$recorded"
  fill_squat "$recorded"
}

plant_folder_for_another() {
  plant_unmarked_folder
  echo "$scratch/another/peers/$(basename "$made_for")" >"$recorded/made-for"
}

plant_open_folder() {
  plant_unmarked_folder
  echo "$made_for" >"$recorded/made-for"
  chmod 777 "$recorded"
}

# snapshot: every file of the squat and of what it links to, with owner, group, mode, size, link
# target and checksum.
snapshot() {
  { find "$recorded" "$victim" "$root_file" -printf '%p %u %g %m %s %l\n' 2>&1 || true; } | sort
  { find "$recorded" "$victim" "$root_file" -type f -exec sha256sum {} + 2>&1 || true; } | sort
}

# unchanged <when> <snapshot before>
unchanged() {
  local now
  now=$(snapshot)
  if [ "$now" != "$2" ]; then
    fail "$3: the squat changed $1"
    diff <(echo "$2") <(echo "$now") >&2 || true
  fi
}

# own_folder <named state> <folder> <what>: whether <folder> is a new folder of this state's own,
# made by this start, not the squat.
own_folder() {
  local folder=$2
  moved_folders+=("$folder")
  case "$folder" in
    /tmp/quorvane-peer-dovecot.* | /var/tmp/quorvane-peer-dovecot.*) ;;
    *) fail "$3: the state folder links to $folder, not to a folder under /tmp"; return ;;
  esac
  if [ "$folder" = "$recorded" ]; then fail "$3: the start worked in the squat"; fi
  if [ "$(stat -c %U "$folder")" != root ] || [ "$(cat "$folder/made-for" 2>/dev/null)" != "$1" ]; then
    fail "$3: $folder is not a folder of root's made for $1"
  fi
}

# squat_case <plant function> <what>: the killed run's link, the squat at the name it records, and
# a stop, a start and a stop.
squat_case() {
  local plant=$1 what=$2 before folder
  rm -rf "$victim" "$named"
  mkdir "$victim"
  made_for=$named
  squatted+=("$recorded")
  "plant_$plant"
  ln -s "$recorded" "$named"
  before=$(snapshot)

  # The stop that a cleanup after the killed run would run first.
  "$peers/dovecot.sh" stop "$named" || fail "$what: the stop failed"
  unchanged "after a stop" "$before" "$what"

  rm -rf "$named"
  ln -s "$recorded" "$named"
  if ! "$peers/dovecot.sh" start "$named"; then
    fail "$what: Dovecot did not start"
  fi
  unchanged "after the start" "$before" "$what"
  folder=$(readlink "$named" || true)
  own_folder "$named" "$folder" "$what"
  if [ -f "$named/peer.env" ] && ! imap_inbox "$named/peer.env"; then
    fail "$what: Dovecot did not open INBOX"
  fi
  if ! grep -qx "home=$folder/home" "$named/peer.env" 2>/dev/null; then
    fail "$what: Dovecot's users do not live in $folder"
  fi

  "$peers/dovecot.sh" stop "$named" || fail "$what: the stop failed"
  unchanged "after the stop" "$before" "$what"
  if [ -n "$folder" ] && [ -e "$folder" ]; then fail "$what: the stop left $folder"; fi
  if [ -L "$named" ] || [ ! -f "$named/dovecot.log" ]; then
    fail "$what: the stop did not leave Dovecot's log in $named"
  fi
  rm -rf "$recorded"
}

# cyrus_case <plant function> <what>: the squat at the name of the killed run's socket folder, which
# its state folder still records, and a stop, a start and a stop.
cyrus_case() {
  local plant=$1 what="Cyrus's sockets, $2" before sockets lmtp
  rm -rf "$victim"
  mkdir "$victim"
  made_for=$cyrus_state
  squatted+=("$recorded")
  "plant_$plant"
  before=$(snapshot)

  echo "$recorded" >"$cyrus_state/socket-dir"
  "$peers/cyrus.sh" stop "$cyrus_state" || fail "$what: the stop failed"
  unchanged "after a stop" "$before" "$what"

  echo "$recorded" >"$cyrus_state/socket-dir"
  "$peers/cyrus.sh" start "$cyrus_state" || fail "$what: Cyrus did not start"
  unchanged "after the start" "$before" "$what"
  sockets=$(cat "$cyrus_state/socket-dir" 2>/dev/null || true)
  moved_folders+=("$sockets")
  lmtp=$(sed -n 's/^lmtp_socket=//p' "$cyrus_state/peer.env" 2>/dev/null || true)
  if [ "$sockets" = "$recorded" ] || [ -z "$sockets" ] || [ "$lmtp" != "$sockets/s/lmtp" ] || [ ! -S "$lmtp" ]; then
    fail "$what: Cyrus's sockets are not in a new folder of its own (${sockets:-none})"
  fi

  "$peers/cyrus.sh" stop "$cyrus_state" || fail "$what: the stop failed"
  unchanged "after the stop" "$before" "$what"
  if [ -n "$sockets" ] && [ -e "$sockets" ]; then fail "$what: the stop left $sockets"; fi
  rm -rf "$recorded"
}

# original_runs <pid> <folder> <when>: the original build's Dovecot still runs from its folder.
original_runs() {
  if [ ! -d "$2" ] || [ "$(readlink "$named")" != "$2" ]; then fail "the original's folder $2 is gone $3"; fi
  if ! kill -0 "$1" 2>/dev/null || [ "$(tr -d '[:space:]' <"$2/run/master.pid" 2>/dev/null)" != "$1" ]; then
    fail "the original's Dovecot ($1) no longer runs $3"
  elif ! imap_inbox "$named/peer.env"; then
    fail "the original's Dovecot did not open INBOX $3"
  fi
}

install -d -m 700 "$closed"
mkdir -p "$checkout/tests" "$checkout/build"
cp -r "$here" "$peers"
echo "root's own file" >"$root_file"

"$peers/dovecot.sh" start "$named"
recorded=$(readlink "$named" || true)
case "$recorded" in
  /tmp/quorvane-peer-dovecot.* | /var/tmp/quorvane-peer-dovecot.*) ;;
  *)
    echo "FAILED: Dovecot's state did not move out of $closed (it is at ${recorded:-$named})" >&2
    exit 1
    ;;
esac
kill_run

while read -r plant what; do
  squat_case "$plant" "$what"
done <<<"$squats"

"$peers/cyrus.sh" start "$cyrus_state"
recorded=$(cat "$cyrus_state/socket-dir")
kill_cyrus_run
while read -r plant what; do
  cyrus_case "$plant" "$what"
done <<<"$squats"

# A copy of a build folder taken while its Dovecot runs.
rm -rf "$named"
"$peers/dovecot.sh" start "$named"
original=$(readlink "$named")
moved_folders+=("$original")
# A second start keeps the folder of its own.
"$peers/dovecot.sh" start "$named" || fail "Dovecot's second start failed"
if [ "$(readlink "$named")" != "$original" ] || [ ! -d "$original" ]; then
  fail "Dovecot's second start gave up its folder $original"
  original=$(readlink "$named")
  moved_folders+=("$original")
fi
pid=$(tr -d '[:space:]' <"$original/run/master.pid")
cp -a "$checkout/build" "$checkout/build2"
if ! "$peers/dovecot.sh" start "$copy_named"; then
  fail "the copy's Dovecot did not start"
else
  copy_folder=$(readlink "$copy_named" || true)
  if [ "$copy_folder" = "$original" ]; then fail "the copy's start worked in the original's folder"; fi
  own_folder "$copy_named" "$copy_folder" "the copy"
  imap_inbox "$copy_named/peer.env" || fail "the copy's Dovecot did not open INBOX"
fi
original_runs "$pid" "$original" "after the copy's start"
"$peers/dovecot.sh" stop "$copy_named" || fail "the copy's stop failed"
original_runs "$pid" "$original" "after the copy's stop"
if [ -n "${copy_folder:-}" ] && [ "$copy_folder" != "$original" ] && [ -e "$copy_folder" ]; then
  fail "the copy's stop left $copy_folder"
fi
"$peers/dovecot.sh" stop "$named" || fail "the original's stop failed"
wait_gone "$pid" || fail "the original's stop left its Dovecot running"
if [ -e "$original" ]; then fail "the original's stop left $original"; fi
exit "$failed"
