#!/usr/bin/env bash
# Nothing a test started outlives it when CTest ends it at its time limit: CTest stops the test
# process and every process whose parent it is at that moment, depth first, and kills them (SIGKILL:
# no exit trap runs). Each case below is started, waited for until its daemons run (it says so in a
# file and waits there), killed so, and within ten seconds none of its processes may be left: none of
# the tree killed, none in a PID namespace that tree made, none whose command line, working folder or
# environment names its files. Cases (the first and the last need root and are reported as skipped
# without; the one between runs for every user):
#   places   places_test.sh: Dovecot and Cyrus from its checkout in a folder only its owner may open,
#            and netns.sh's namespace with its own peers. Its scratch folder is left behind, unlocked:
#            the next run of places_test.sh must pass and remove it, with the state folders its
#            peers made outside it.
#   smoke    tests/e2e/run-smoke.sh with a driver that waits: Xvfb, dbus-daemon, gnome-keyring-daemon.
#   program  tests/integration/program_crash/run-program-crash.sh with such a driver: the same, and
#            Dovecot and Postfix.
#   killed_test.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=peer_lib.sh
source "$here/peer_lib.sh"
# shellcheck disable=SC2154 # set by peer_lib.sh
python=$peer_python

# processes tree <pid>: "<pid> <start time> <command>" of <pid> and everything below it.
# processes kill <pid>: stops and kills <pid> and everything below it as CTest does.
# processes left <tree file> <path>...: the live processes of the tree file (the same start time), or
#   in a PID namespace that one of those made, or naming one of the paths in their command line,
#   working folder or environment. --kill: kills them.
processes() {
  "$python" - "$@" <<'PY'
import os, signal, sys

def stat(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return {"command": text[text.index("(") + 1:text.rindex(")")], "state": fields[0],
            "parent": int(fields[1]), "start": fields[19]}

def pids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]

def children(pid):
    return [child for child in pids() if (stat(child) or {}).get("parent") == pid]

def namespace(pid):
    try:
        return os.readlink("/proc/%d/ns/pid" % pid)
    except OSError:
        return None

def tree(pid):
    found = [pid]
    for child in children(pid):
        found += tree(child)
    return found

def kill_like_ctest(pid):
    try:
        os.kill(pid, signal.SIGSTOP)
    except ProcessLookupError:
        return
    for child in children(pid):
        kill_like_ctest(child)
    os.kill(pid, signal.SIGKILL)

def names_a_path(pid, paths):
    texts = []
    for name in ("cmdline", "environ"):
        try:
            with open("/proc/%d/%s" % (pid, name), "rb") as f:
                texts += f.read().decode(errors="replace").split("\0")
        except OSError:
            pass
    try:
        texts.append(os.readlink("/proc/%d/cwd" % pid) + "/")
    except OSError:
        pass
    return any(path in text for text in texts for path in paths)

command = sys.argv[1]
if command == "tree":
    for pid in tree(int(sys.argv[2])):
        row = stat(pid)
        if row:
            print(pid, row["start"], row["command"])
elif command == "kill":
    kill_like_ctest(int(sys.argv[2]))
else:
    kill = sys.argv[2] == "--kill"
    arguments = sys.argv[3:] if kill else sys.argv[2:]
    known = {}
    with open(arguments[0]) as f:
        for line in f:
            pid, start, name = line.rstrip("\n").split(" ", 2)
            known[int(pid)] = start
    paths = arguments[1:]
    own = namespace(os.getpid())
    made = {namespace(pid) for pid in known} - {own, None}
    # This process and those above it name the paths too.
    above, pid = set(), os.getpid()
    while pid > 1:
        above.add(pid)
        pid = (stat(pid) or {"parent": 1})["parent"]
    for pid in pids():
        row = stat(pid)
        if pid in above or not row or row["state"] == "Z":
            continue
        if known.get(pid) == row["start"] or namespace(pid) in made or names_a_path(pid, paths):
            print(pid, row["command"])
            if kill:
                os.kill(pid, signal.SIGKILL)
PY
}

as_nobody() {
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- "$@"
}

peer_scratch killed
failed=0
holds=()
planted=()
cleanup() {
  local status=$? hold
  for hold in "${holds[@]}"; do
    : >"$hold/release"
    if [ -s "$hold/paths" ]; then
      # shellcheck disable=SC2046 # one path a line, none with spaces (mktemp's)
      processes left --kill "$hold/tree" $(cat "$hold/paths") >/dev/null 2>&1 || true
    fi
  done
  if [ "${#planted[@]}" -gt 0 ]; then rm -rf "${planted[@]}"; fi
  peer_scratch_end "$status"
}
trap cleanup EXIT
# shellcheck disable=SC2154 # set by peer_scratch
fake_driver=$scratch/driver
# A window's driver that says its surroundings run and waits, bounded, to be killed. The folder to
# say it in comes last on its command line.
cat >"$fake_driver" <<'DRIVER'
#!/bin/sh
for hold; do :; done
: >"$hold/running"
i=0
while [ ! -e "$hold/release" ] && [ "$i" -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done
DRIVER
chmod 755 "$fake_driver"

# killed <case> <processes that must run before the kill> -- <command>...: the case as the header
# says. Its command writes <hold>/running once its daemons run; for places_test.sh the file holds
# its scratch folder.
killed() {
  local name=$1 expected=$2 folder=$scratch/$1
  shift 3
  local hold=$folder/hold
  mkdir -p "$hold" "$folder/tmp"
  holds+=("$hold")
  TMPDIR=$folder/tmp QUORVANE_PLACES_HOLD=$hold "$@" >"$folder/out" 2>&1 &
  local top=$!
  for _ in $(seq 1200); do
    if [ -e "$hold/running" ] || ! kill -0 "$top" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ ! -e "$hold/running" ]; then
    : >"$hold/release"
    local status=0
    wait "$top" || status=$?
    echo "FAILED ($name): it ended ($status) or hung before its daemons ran:" >&2
    cat "$folder/out" >&2
    failed=1
    return
  fi

  # Its files: its own TMPDIR, places_test.sh's scratch and the state folders its peers moved out.
  local placed link target
  placed=$(cat "$hold/running")
  {
    echo "$folder/tmp"
    if [ -n "$placed" ]; then
      echo "$placed"
      while IFS= read -r -d '' link; do
        if target=$(peer_moved_state_link "$link"); then echo "$target"; fi
      done < <(find "$placed" -type l -print0 2>/dev/null)
    fi
  } >"$hold/paths"
  local paths
  mapfile -t paths <"$hold/paths"
  processes tree "$top" >"$hold/tree"
  local before missing=""
  before=$(processes left "$hold/tree" "${paths[@]}")
  for process in $expected; do
    grep -q " $process\$" <<<"$before" || missing="$missing $process"
  done
  if [ -n "$missing" ]; then
    echo "FAILED ($name): not running before the kill:$missing; running:" >&2
    echo "$before" >&2
    failed=1
  fi

  processes kill "$top"
  { wait "$top"; } 2>/dev/null || true
  local left=""
  for _ in $(seq 100); do
    left=$(processes left "$hold/tree" "${paths[@]}")
    [ -n "$left" ] || break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "FAILED ($name): ten seconds after the kill these still run:" >&2
    echo "$left" >&2
    failed=1
  fi
  if [ -z "$missing" ] && [ -z "$left" ]; then
    echo "$name: killed with$(awk '{ printf " %s", $3 }' "$hold/tree" | head -c 300) running; nothing left"
  fi
  case "$name" in
    places) next_run_sweeps "$placed" "${paths[@]:2}" ;;
  esac
}

# next_run_sweeps <scratch> <moved state>...: the next run of places_test.sh passes and removes what
# the killed one left.
next_run_sweeps() {
  local folder swept=1
  # Gone already where a run of places_test.sh beside this one removed it.
  if [ -e "$1" ] && [ ! -e "$1/.held" ]; then
    echo "FAILED (places): the killed run's scratch $1 is not left for the next run to remove" >&2
    failed=1
  fi
  # Another user's folders at the names such a run makes, marked as its own are, stay untouched.
  local foreign foreign_state
  foreign=$(as_nobody mktemp -d "$(dirname "$1")/quorvane-places.XXXXXX")
  foreign_state=$(as_nobody mktemp -d "$(dirname "$1")/quorvane-peer-dovecot.XXXXXX")
  planted+=("$foreign" "$foreign_state")
  as_nobody sh -c 'mkdir -p "$1/home/checkout/build/peers" && : >"$1/.held" && echo places >"$1/made-for" &&
    ln -s "$2" "$1/home/checkout/build/peers/dovecot" && echo "$1/home/checkout/build/peers/dovecot" >"$2/made-for"' \
    sh "$foreign" "$foreign_state"
  if ! "$here/places_test.sh" >"$scratch/places-next.out" 2>&1; then
    echo "FAILED (places): the run after the killed one failed:" >&2
    cat "$scratch/places-next.out" >&2
    failed=1
  fi
  if [ ! -e "$foreign/.held" ] || [ ! -e "$foreign_state/made-for" ]; then
    echo "FAILED (places): the next run removed another user's folders at the names a killed run leaves" >&2
    failed=1
  fi
  rm -rf "$foreign" "$foreign_state"
  for folder in "$@"; do
    if [ -e "$folder" ]; then
      echo "FAILED (places): $folder of the killed run is still there after the next run" >&2
      swept=0
    fi
  done
  if [ "$swept" -eq 0 ]; then
    failed=1
    return
  fi
  echo "places: the next run passed and removed the killed run's$(printf ' %s' "$@")"
}

smoke=$here/../e2e/run-smoke.sh
program=$here/../integration/program_crash/run-program-crash.sh
if [ "$(id -u)" -eq 0 ]; then
  killed places "dovecot master" -- "$here/places_test.sh"
else
  echo "SKIPPED (places): places_test.sh runs only as root"
fi
killed smoke "Xvfb dbus-daemon gnome-keyring-d" -- "$smoke" "$fake_driver" /bin/false "$scratch/smoke/artefacts" \
  "$scratch/smoke/hold"
if [ "$(id -u)" -eq 0 ]; then
  killed program "Xvfb dbus-daemon gnome-keyring-d dovecot master" -- \
    "$program" "$fake_driver" /bin/false /bin/false "$scratch/program/hold"
else
  echo "SKIPPED (program): run-program-crash.sh runs only as root"
fi
exit "$failed"
