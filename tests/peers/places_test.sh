#!/usr/bin/env bash
# The peers and the network namespace of netns.sh started from two checkouts (a copy of tests/peers
# each) in places where they once lost their own files:
#   - one under the machine's /tmp, which the namespace covers with a /tmp of its own for its X
#     servers. A command of that checkout runs under its netns.sh, with TMPDIR, and so the
#     namespace's state folder, in a folder that only its owner may search. It reads a file of the
#     checkout's build, signs in to the namespace's Dovecot and opens INBOX (read by Dovecot's own
#     users), signs in to Postfix's submission port (its smtpd works in its queue folder as the user
#     postfix and asks Dovecot's authentication), and leaves a file in the X servers' socket folder,
#     which must not appear in the machine's;
#   - one in a folder that only its owner may search, as /root and every home folder adduser makes.
#     Dovecot and Cyrus are started as the CTest fixtures start them, with their state in that
#     checkout's build folder; Dovecot's INBOX is opened, Cyrus's mailboxes are read over JMAP
#     through its front; once they are stopped, nothing of theirs is left outside the checkout.
# Both checkouts lie in a scratch folder where the peers place their state (peer_scratch): on a
# machine whose /tmp is mounted noexec that is /var/tmp, and the first case does not apply there (the
# test command refuses a checkout on such a file system before it builds). The whole run is a PID
# namespace of its own (peer_own_pid_namespace): when it is killed, every daemon it started goes too.
# Run as root; without root, or where namespaces cannot be made, it exits with 77 (skipped).
#   places_test.sh
# With QUORVANE_PLACES_HOLD=<folder> (killed_test.sh, which kills it while its peers run), it writes
# its scratch folder's path to <folder>/running once every peer is up, and goes on only once
# <folder>/release exists.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
skipped=77
# shellcheck source=peer_lib.sh
source "$here/peer_lib.sh"
# shellcheck disable=SC2154 # set by peer_lib.sh
python=$peer_python

# imap_inbox <peer.env> [<port>]: signs in to Dovecot over implicit TLS and opens INBOX, which holds
# three messages at the start.
imap_inbox() {
  "$python" - "$@" <<'PY'
import imaplib, ssl, sys
env = dict(line.rstrip("\n").split("=", 1) for line in open(sys.argv[1]) if "=" in line)
port = int(sys.argv[2]) if len(sys.argv) > 2 else int(env["imaps_port"])
context = ssl.create_default_context(cafile=env["ca"])
with imaplib.IMAP4_SSL("localhost", port, ssl_context=context, timeout=30) as imap:
    imap.login(env["user"], env["password"])
    status, data = imap.select("INBOX", readonly=True)
    if status != "OK" or data != [b"3"]:
        sys.exit("Dovecot's INBOX: %s %s" % (status, data))
PY
}

# hold <file>: with QUORVANE_PLACES_HOLD, writes this run's scratch folder to <file> there and waits
# (bounded, then goes on as usual) until the check that asked for it has done with the run.
hold() {
  local folder=${QUORVANE_PLACES_HOLD:-}
  [ -n "$folder" ] || return 0
  echo "${scratch:-}" >"$folder/$1.new"
  mv "$folder/$1.new" "$folder/$1"
  for _ in $(seq 3000); do
    [ ! -e "$folder/release" ] || return 0
    sleep 0.1
  done
}

if [ "${1:-}" = --inside ]; then
  marker=$2
  probe=$3
  test "$(cat "$marker")" = "the build" || { echo "the checkout's build is not visible in the namespace" >&2; exit 1; }
  imap_inbox "$QUORVANE_PEER_DOVECOT/peer.env" 993 || { echo "Dovecot in the namespace did not open INBOX" >&2; exit 1; }
  "$python" - "$QUORVANE_PEER_SMTP/peer.env" <<'PY' || { echo "Postfix in the namespace did not take the sign-in" >&2; exit 1; }
import smtplib, ssl, sys
env = dict(line.rstrip("\n").split("=", 1) for line in open(sys.argv[1]) if "=" in line)
with smtplib.SMTP("localhost", 587, timeout=30) as smtp:
    smtp.starttls(context=ssl.create_default_context(cafile=env["ca"]))
    smtp.login(env["user"], env["password"])
PY
  : >"/tmp/.X11-unix/$probe"
  hold inside
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the peers' daemons run under users of their own only when started by root" >&2
  exit "$skipped"
fi
peer_own_pid_namespace "$here/places_test.sh" "$@"

peer_scratch places
probe=$(basename "$scratch")
under_tmp=$scratch/open/checkout
closed=$scratch/home
home_checkout=$closed/checkout
namespace=""
cleanup() {
  local status=$?
  if [ -n "$namespace" ]; then wait "$namespace" 2>/dev/null || true; fi
  "$home_checkout/tests/peers/cyrus.sh" stop "$home_checkout/build/peers/cyrus" >/dev/null 2>&1 || true
  "$home_checkout/tests/peers/dovecot.sh" stop "$home_checkout/build/peers/dovecot" >/dev/null 2>&1 || true
  rm -f "/tmp/.X11-unix/$probe"
  peer_scratch_end "$status"
}
trap cleanup EXIT

install -d -m 700 "$closed"
mkdir -p "$home_checkout/tests" "$home_checkout/build" "$closed/tmp"
cp -r "$here" "$home_checkout/tests/peers"

# The namespace's run and the peers of the other checkout meanwhile: they share nothing. A checkout
# under /tmp only where the scratch folder is: elsewhere the daemons' users, and so the tests, cannot
# run programs there.
case "$scratch" in
  /tmp/*)
    mkdir -p "$under_tmp/tests" "$under_tmp/build"
    cp -r "$here" "$under_tmp/tests/peers"
    echo "the build" >"$under_tmp/build/marker"
    TMPDIR=$closed/tmp "$under_tmp/tests/peers/netns.sh" "$under_tmp/tests/peers/places_test.sh" --inside \
      "$under_tmp/build/marker" "$probe" &
    namespace=$!
    ;;
  *)
    echo "NOT APPLICABLE here: a checkout under /tmp. The daemons' users cannot run a program in /tmp (mounted noexec?), and the test command refuses a checkout on such a file system; this run's checkout and the peers' state are in $(dirname "$scratch")"
    ;;
esac

failed=0
peers=$home_checkout/tests/peers
dovecot=$home_checkout/build/peers/dovecot
cyrus=$home_checkout/build/peers/cyrus
if ! "$peers/dovecot.sh" start "$dovecot"; then
  echo "FAILED: Dovecot did not start from $dovecot" >&2
  failed=1
elif ! imap_inbox "$dovecot/peer.env"; then
  echo "FAILED: Dovecot started from $dovecot did not open INBOX" >&2
  failed=1
fi
"$peers/cyrus.sh" start "$cyrus" || { echo "FAILED: Cyrus did not start from $cyrus" >&2; failed=1; }
if [ -s "$cyrus/peer.env" ]; then
  "$python" - "$cyrus/peer.env" <<'PY' || { echo "FAILED: Cyrus started from $cyrus did not list its mailboxes" >&2; failed=1; }
import base64, json, ssl, sys, urllib.request
env = dict(line.rstrip("\n").split("=", 1) for line in open(sys.argv[1]) if "=" in line)
context = ssl.create_default_context(cafile=env["ca"])
auth = "Basic " + base64.b64encode(("%s:%s" % (env["user"], env["password"])).encode()).decode()
body = {"using": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"],
        "methodCalls": [["Mailbox/get", {"accountId": env["user"], "properties": ["role"]}, "0"]]}
session = urllib.request.Request(env["session_url"], headers={"Authorization": auth})
api = json.load(urllib.request.urlopen(session, timeout=30, context=context))["apiUrl"]
request = urllib.request.Request(api, data=json.dumps(body).encode(),
                                 headers={"Authorization": auth, "Content-Type": "application/json"})
answer = json.load(urllib.request.urlopen(request, timeout=30, context=context))
roles = {mailbox["role"] for mailbox in answer["methodResponses"][0][1]["list"]}
if "inbox" not in roles:
    sys.exit("Cyrus's mailboxes: %s" % answer)
PY
fi
# Every peer up, the namespace's as well (it holds at its end).
if [ -n "${QUORVANE_PLACES_HOLD:-}" ] && [ -n "$namespace" ]; then
  for _ in $(seq 3000); do
    if [ -e "$QUORVANE_PLACES_HOLD/inside" ] || ! kill -0 "$namespace" 2>/dev/null; then break; fi
    sleep 0.1
  done
fi
hold running

# Where the state went, to see that the stop removes it.
moved=""
for state in "$dovecot" "$cyrus"; do
  if [ -L "$state" ]; then moved="$moved $(readlink "$state")"; fi
done
"$peers/cyrus.sh" stop "$cyrus" &
"$peers/dovecot.sh" stop "$dovecot"
wait "$!"
for folder in $moved; do
  if [ -e "$folder" ]; then
    echo "FAILED: $folder is still there after the peer stopped" >&2
    failed=1
  fi
done

status=0
if [ -n "$namespace" ]; then wait "$namespace" || status=$?; fi
namespace=""
if [ "$status" -ne 0 ] && [ "$status" -ne "$skipped" ]; then
  echo "FAILED: the namespace's run from a checkout under /tmp ended with $status" >&2
  failed=1
fi
if [ -e "/tmp/.X11-unix/$probe" ]; then
  echo "FAILED: a file made in the namespace's /tmp/.X11-unix appeared in the machine's" >&2
  failed=1
fi
if [ "$failed" -eq 0 ] && [ "$status" -eq "$skipped" ]; then exit "$skipped"; fi
exit "$failed"
