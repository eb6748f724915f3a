#!/usr/bin/env bash
# Runs a command so that nothing it starts outlives it, even when it is killed: for the test scripts
# whose helpers detach (dbus-daemon --fork, gnome-keyring's daemon and the browser under setsid in the
# background, Dovecot's and Postfix's masters), which would otherwise be handed to init and run on
# for good after CTest ends the test at its time limit.
#
# CTest ends a test by stopping and killing the test process and, recursively, every process whose
# parent it is at that moment; a daemon that detached has init for its parent by then and is never
# found. Here the command runs below a child subreaper (prctl PR_SET_CHILD_SUBREAPER), a small process
# that takes in every orphan of the command's tree in place of init: what detaches stays below the test
# process, where that kill reaches it. A PID namespace (unshare --pid --kill-child, as the place
# checks use) would end everything even when only its top process is killed, but it needs root or a
# user namespace (which makes the caller root inside and changes what the peers do), and an X server
# started in it judges the display locks of the servers outside stale and deletes them: the window
# tests run as ordinary users too, and beside other test commands' displays.
#
# When the command ends by itself, the subreaper ends what it left behind (TERM, then KILL after a
# bounded wait) and exits with the command's status (128 + the signal that ended it). TERM, INT and HUP
# sent to the subreaper go on to the command, whose own traps stop what it started.
#
#   contained.sh <command> [arguments...]
# Sets QUORVANE_CONTAINED=1 for the command, so that a script can start itself through this once:
#   [ -n "${QUORVANE_CONTAINED:-}" ] || exec .../contained.sh "$0" "$@"
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <command> [arguments...]" >&2
  exit 2
fi
# Debian's interpreter directly, as peer_lib.sh takes it.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
export QUORVANE_CONTAINED=1
# The program is given with -c, not on standard input, which stays the command's.
exec "$python" -c '
import ctypes, os, signal, sys, time

PR_SET_CHILD_SUBREAPER = 36
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("contained.sh: cannot become a child subreaper: " + os.strerror(ctypes.get_errno()))

command = sys.argv[1:]
child = os.fork()
if child == 0:
    try:
        os.execvp(command[0], command)
    except OSError as error:
        print("contained.sh: %s: %s" % (command[0], error.strerror), file=sys.stderr)
        os._exit(127)

for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, lambda signum, frame: os.kill(child, signum))

# Every child: the command and the orphans handed to this process, each reaped as it ends (a zombie
# would still answer kill -0 to a stop that waits for its daemon to go).
status = None
while status is None:
    pid, raw = os.wait()
    if pid == child:
        status = os.waitstatus_to_exitcode(raw)
if status < 0:
    status = 128 - status


def children():
    own = str(os.getpid())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat_file:
                stat = stat_file.read()
        except OSError:
            continue
        state, parent = stat[stat.rindex(")") + 2:].split()[:2]
        if parent == own and state != "Z":
            found.append(int(entry))
    return found


def reap():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


# What the command left running: asked to end, then killed; the children of a killed one come here
# in turn. Bounded, so that one that ignores even this cannot hold the test.
for signal_number, rounds in ((signal.SIGTERM, 50), (signal.SIGKILL, 50)):
    for _ in range(rounds):
        reap()
        left = children()
        if not left:
            break
        for pid in left:
            try:
                os.kill(pid, signal_number)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
reap()
sys.exit(status)
' "$@"
