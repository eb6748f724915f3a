#!/usr/bin/env bash
# Runs a command inside network, mount and PID namespaces of its own, where server detection meets
# its real names and ports (the detection test, and the program's window adding a source by
# detection):
#   - the network namespace holds only loopback, so nothing leaves it and the standard ports are free;
#   - in the mount namespace /etc/resolv.conf names 127.0.0.1, where dnsmasq (dnsmasq.sh) answers the
#     detect-*.test zones on port 53, and the system's CA bundle (/etc/ssl/certs/ca-certificates.crt,
#     which libcurl and OpenSSL both read by default) holds only the test CAs: detection finds them
#     the way it finds any CA;
#   - Dovecot (dovecot.sh) listens on 143, 993, 110 and 995, Postfix (smtp.sh) on 587 and 465; a
#     certificate for the zones' HTTPS names is made for a command that serves HTTPS on 443;
#   - when the script ends, the PID namespace ends with it and takes every daemon along.
#
#   netns.sh <command> [arguments...]
#
# The command finds the peers' state directories in QUORVANE_PEER_DNSMASQ, QUORVANE_PEER_DOVECOT and
# QUORVANE_PEER_SMTP, and the HTTPS certificate and key (server.pem, server.key) in QUORVANE_NETNS_WEB.
# Without root, or where namespaces cannot be made, it prints why and exits with 77, which CTest
# reports as skipped.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
skipped=77

if [ "${1:-}" = --inside ]; then
  shift
  state=$1
  shift
  # shellcheck source=peer_lib.sh
  source "$here/peer_lib.sh"

  # An X server started in here (the window's tests run one) must not share the machine's X files in
  # /tmp. Its abstract socket lives in this network namespace, so it would take display 0 even while a
  # server outside holds it, replacing and then deleting that server's socket file; and it judges a
  # display's lock (/tmp/.X<n>-lock) stale when the process the lock names does not run, which in this
  # PID namespace is never true of a server outside: it would delete the locks of servers outside,
  # and the next server outside would take a display that is in use. So /tmp in here is a file
  # system of its own (peer_cover_tmp), into which every other entry of the machine's /tmp is bound: a
  # checkout, a build, a state folder or a TMPDIR under /tmp stays where the command and the peers
  # look for it, while what is made directly in /tmp in here stays in here.
  peer_cover_tmp

  ip link set lo up
  printf 'nameserver 127.0.0.1\n' >"$state/resolv.conf"
  mount --bind "$state/resolv.conf" /etc/resolv.conf

  export QUORVANE_PEER_STANDARD_PORTS=1
  "$here/dnsmasq.sh" start "$state/dnsmasq"
  "$here/dovecot.sh" start "$state/dovecot"
  "$here/smtp.sh" start "$state/smtp"

  # Every HTTPS name of the zones, for the one server the command may run.
  make_ca "$state/web" detect-srv.test autoconfig.detect-srv.test exchange.detect-srv.test \
    autodiscover.detect-srv.test jmap.elsewhere.test detect-doc.test autoconfig.detect-doc.test \
    autoconfig.detect-autoconfig.test
  cat "$state/dovecot/ca.pem" "$state/smtp/ca.pem" "$state/web/ca.pem" >"$state/trust.pem"
  mount --bind "$state/trust.pem" /etc/ssl/certs/ca-certificates.crt
  # The system store itself, not a variable that only some libraries read.
  unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

  # A temporary folder of this run's own: in the namespace's own process ids every run has the same
  # small pids, so names made of a pid under the machine's /tmp would meet those of another test
  # command's run on the same machine.
  install -d -m 1777 "$state/tmp"
  status=0
  TMPDIR="$state/tmp" TEST_TMPDIR="$state/tmp" \
    QUORVANE_NETNS_WEB="$state/web" QUORVANE_PEER_DOVECOT="$state/dovecot" QUORVANE_PEER_SMTP="$state/smtp" \
    QUORVANE_PEER_DNSMASQ="$state/dnsmasq" "$@" || status=$?

  "$here/smtp.sh" stop "$state/smtp" || true
  "$here/dovecot.sh" stop "$state/dovecot" || true
  "$here/dnsmasq.sh" stop "$state/dnsmasq" || true
  exit "$status"
fi

if [ $# -lt 1 ]; then
  echo "usage: $0 <command> [arguments...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: making the network namespace needs root" >&2
  exit "$skipped"
fi
if ! unshare --net --mount --pid --fork --mount-proc true 2>/dev/null; then
  echo "SKIPPED: unshare --net --mount --pid is not permitted here" >&2
  exit "$skipped"
fi

command=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
state=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-netns.XXXXXX")
# The daemons' unprivileged processes read their configuration below it.
chmod 755 "$state"
trap 'rm -rf "$state"' EXIT

status=0
# --kill-child: the namespace ends with unshare even when unshare alone is killed.
unshare --net --mount --pid --fork --kill-child --mount-proc "$here/netns.sh" --inside "$state" "$command" "$@" || status=$?
exit "$status"
