#!/usr/bin/env bash
# Xandikos on loopback for the CalDAV tests, behind a TLS front (tls_front.py), since the CalDAV
# provider speaks only https and Xandikos serves plain HTTP. Its storage is in the state directory;
# no system service and no system configuration is used.
#   xandikos.sh start <state-dir>   starts both and writes <state-dir>/peer.env and ca.pem
#   xandikos.sh stop <state-dir>    stops both
# peer.env (key=value lines):
#   host, port, base_url   the front: https://127.0.0.1:<port>/ with a certificate of ca.pem, valid
#                          for localhost, 127.0.0.1 and ::1
#   plain_url              Xandikos itself, plain HTTP without the front
#   user, password         Basic credentials; Xandikos checks none (it leaves authentication to a
#                          proxy), so any user and password are accepted
#   ca                     path of the CA PEM
#   caldav_home            the calendar home ("/user/calendars/")
#   calendar               the calendar made at start ("/user/calendars/calendar/"), empty
#   addressbook            the address book made at start ("/user/contacts/addressbook/"), empty
# The principal is /user/ (current-user-principal). Each start begins with empty storage; more
# calendars can be made with MKCALENDAR under the home. Xandikos stores each resource in a git
# repository per collection and keeps what it is given byte for byte.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=peer_lib.sh
source "$here/peer_lib.sh"
peer_init "$@"

python=/usr/bin/python3
[ -x "$python" ] || python=python3
xandikos_bin=$(command -v xandikos || echo /usr/bin/xandikos)

stop() {
  stop_pid_file "$state/front.pid"
  stop_pid_file "$state/xandikos.pid"
}

# Exit status 0 once Xandikos answers HTTP on the port, 1 when it exited or gave up first.
wait_until_ready() {
  wait_for_http "$1" "$2" 150
}

start() {
  stop
  rm -rf "$state"/{data,tls,peer.env,ca.pem,xandikos.log,front.log}
  make_ca "$state/tls"
  cp "$state/tls/ca.pem" "$state/ca.pem"

  for _ in 1 2 3 4 5; do
    local ports plain front
    ports=$(free_ports 2)
    plain=$(echo "$ports" | sed -n 1p)
    front=$(echo "$ports" | sed -n 2p)
    # --defaults makes the principal /user/ with one calendar and one address book.
    setsid "$xandikos_bin" -d "$state/data" --defaults --current-user-principal /user/ \
      -l 127.0.0.1 -p "$plain" >>"$state/xandikos.log" 2>&1 </dev/null &
    echo $! >"$state/xandikos.pid"
    if ! wait_until_ready "$plain" "$(cat "$state/xandikos.pid")"; then
      stop
      continue
    fi
    setsid "$python" "$here/tls_front.py" "$front" "$plain" "$state/tls/server.pem" "$state/tls/server.key" \
      >>"$state/front.log" 2>&1 </dev/null &
    echo $! >"$state/front.pid"
    if ! wait_for_port "$front" "xandikos TLS front"; then
      stop
      continue
    fi
    {
      printf 'host=127.0.0.1\nport=%s\nbase_url=https://127.0.0.1:%s/\n' "$front" "$front"
      printf 'plain_url=http://127.0.0.1:%s/\n' "$plain"
      printf 'user=quorvane\npassword=unchecked\nca=%s\n' "$state/ca.pem"
      printf 'caldav_home=/user/calendars/\ncalendar=/user/calendars/calendar/\n'
      printf 'addressbook=/user/contacts/addressbook/\n'
    } >"$state/peer.env"
    return 0
  done
  echo "xandikos did not start; see $state/xandikos.log" >&2
  cat "$state/xandikos.log" >&2 || true
  return 1
}

peer_run
