#!/usr/bin/env bash
# The place checks on a machine whose /tmp is mounted noexec, a common hardening: places_test.sh and
# ordinary_user_test.sh run in a mount namespace of their own whose /tmp is such a file system, and
# both must pass (a skip fails here). The peers then keep their state in /var/tmp, and so must the
# checks' own copies of the scripts. Every entry the machine's /tmp holds stays reachable (bound into
# the new one: a checkout or a build there), and TMPDIR or TEST_TMPDIR naming a folder there is the new
# /tmp itself, as on such a machine.
# Run as root; without root, or where the mount namespace cannot be made, it exits with 77 (skipped).
#   noexec_tmp_test.sh <peer script>...
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
skipped=77

if [ "${1:-}" = --inside ]; then
  shift
  # shellcheck source=peer_lib.sh
  source "$here/peer_lib.sh"
  peer_cover_tmp noexec
  for variable in TMPDIR TEST_TMPDIR; do
    case "${!variable:-}" in /tmp | /tmp/*) export "$variable=/tmp" ;; esac
  done
  failed=0
  # check <script> [arguments...]: runs it and needs it to pass.
  check() {
    local name=$1 status=0 output
    shift
    output=$("$here/$name" "$@" 2>&1) || status=$?
    if [ "$status" -ne 0 ]; then
      echo "FAILED: $name with /tmp mounted noexec ended with $status:" >&2
      echo "$output" >&2
      failed=1
    else
      echo "$name: passed with /tmp mounted noexec"
      grep "NOT APPLICABLE" <<<"$output" || true
    fi
  }
  check places_test.sh
  check ordinary_user_test.sh "$@"
  exit "$failed"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: a /tmp of its own needs a mount namespace, which only root may make here" >&2
  exit "$skipped"
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIPPED: unshare --mount is not permitted here" >&2
  exit "$skipped"
fi
exec unshare --mount --propagation private "$here/noexec_tmp_test.sh" --inside "$@"
