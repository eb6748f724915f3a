#!/usr/bin/env bash
# Every peer started and stopped as a user other than root starts them, with a state folder in that
# user's home folder, which only its owner may search (as adduser makes every one), and an ordinary
# user's PATH, which leaves out /usr/sbin where several daemons live: each start either works (0) or,
# for a daemon that only root may start, is skipped (77) with its reason left in the state folder.
# The window's drivers given such a peer are skipped (77) before they start anything.
# The user is nobody, running copies of these scripts (the checkout itself may lie where nobody may
# not look), in a scratch folder where the peers place their state (peer_scratch: /var/tmp where /tmp
# is mounted noexec). The whole run is a PID namespace of its own (peer_own_pid_namespace): when it is
# killed, every daemon it started goes too. Run as root; without root, or where the namespace cannot
# be made, it exits with 77 (skipped).
#   ordinary_user_test.sh <peer script>...
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
skipped=77
# shellcheck source=peer_lib.sh
source "$here/peer_lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: this test runs the peers as another user, which only root may do" >&2
  exit "$skipped"
fi
peer_own_pid_namespace "$here/ordinary_user_test.sh" "$@"

peer_scratch ordinary-user
# shellcheck disable=SC2154 # set by peer_scratch
home=$scratch/home
started=()
as_user() {
  env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin \
    setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- "$@"
}
cleanup() {
  local status=$? name
  for name in "${started[@]}"; do
    as_user "$home/peers/$name.sh" stop "$home/build/peers/$name" >/dev/null 2>&1 || true
  done
  peer_scratch_end "$status"
}
trap cleanup EXIT

install -d -m 700 "$home"
cp -r "$here" "$home/peers"
chown -R nobody "$home"

failed=0
unavailable=""
for script in "$@"; do
  name=$(basename "$script" .sh)
  state=$home/build/peers/$name
  started+=("$name")
  status=0
  as_user "$home/peers/$name.sh" start "$state" >"$scratch/$name.out" 2>&1 || status=$?
  if [ "$status" -eq "$skipped" ] && [ -s "$state/unavailable" ]; then
    unavailable=$state
  elif [ "$status" -ne 0 ]; then
    echo "FAILED: $name did not start as an ordinary user ($status):" >&2
    cat "$scratch/$name.out" >&2
    failed=1
  fi
done
# All at once: each stop waits a few seconds for its daemons to go.
stops=()
for name in "${started[@]}"; do
  as_user "$home/peers/$name.sh" stop "$home/build/peers/$name" >"$scratch/$name.out" 2>&1 &
  stops+=("$!")
done
for index in "${!stops[@]}"; do
  if ! wait "${stops[$index]}"; then
    name=${started[$index]}
    echo "FAILED: $name did not stop:" >&2
    cat "$scratch/$name.out" >&2
    failed=1
  fi
done
started=()

if [ -z "$unavailable" ]; then
  echo "FAILED: no peer was skipped with its reason, yet Postfix needs root" >&2
  failed=1
else
  status=0
  QUORVANE_PEER_PROBE=$unavailable "$here/../e2e/run-smoke.sh" /bin/false /bin/false "$scratch/artefacts" \
    >"$scratch/driver.out" 2>&1 || status=$?
  if [ "$status" -ne "$skipped" ] || [ -e "$scratch/artefacts" ]; then
    echo "FAILED: a window's driver given a peer that cannot run here was not skipped ($status):" >&2
    cat "$scratch/driver.out" >&2
    failed=1
  fi
fi
exit "$failed"
