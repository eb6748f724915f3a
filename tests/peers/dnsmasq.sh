#!/usr/bin/env bash
# A DNS server for the resolver tests: dnsmasq on 127.0.0.1 and a free port, answering only from
# the records below (no upstream servers, no /etc/resolv.conf, no hosts file).
#   dnsmasq.sh start <state-dir>   starts it and writes the port into <state-dir>/port
#   dnsmasq.sh stop <state-dir>    stops it
# The zones:
#   peer.test     SRV for _imaps, _submission, _caldavs and _carddavs (over TCP), MX, A and AAAA
#                 records; every other name in it does not exist (NXDOMAIN)
#   closed.test   SRV "service not available" (target ".") for _imaps and a null MX (RFC 7505)
#   detect-srv.test, detect-mx.test, detect-doc.test, detect-none.test, detect-autoconfig.test
#                 server detection: SRV records for the IMAP, POP3 and submission services and a JMAP
#                 SRV record naming a host of another domain, only an MX record, an MX record beside an
#                 autoconfiguration document, nothing at all, nothing (the tests serve a document);
#                 every mail target is "localhost", whose standard ports the tests map to their servers
# A name outside these zones gets REFUSED, since there is nobody to forward it to.
# With QUORVANE_PEER_STANDARD_PORTS=1 (peer_lib.sh) it listens on port 53, as the system resolver of
# a network namespace, and then also answers what detection asks the system resolver there: the
# addresses (all 127.0.0.1) of the test's HTTPS names (autoconfig.detect-srv.test, detect-srv.test,
# exchange.detect-srv.test, autodiscover.detect-srv.test, jmap.elsewhere.test, detect-doc.test,
# autoconfig.detect-doc.test, autoconfig.detect-autoconfig.test) and an Exchange SRV record
# (_autodiscover._tcp.detect-srv.test naming exchange.detect-srv.test, 443). detect-mx.test and
# detect-none.test keep no address, so "only MX records" and "nothing at all" stay true. There it also
# sends the published host names of Google's and Microsoft's sign-in and services, and an Exchange
# server's name, to the loopback addresses where the scripted cloud services listen on 443
# (tests/support/tools/fake_cloud_server_main.cpp lists the same table); their domains hold nothing else.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=peer_lib.sh
source "$here/peer_lib.sh"
peer_init "$@"

dnsmasq_bin=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)

stop() {
  stop_pid_file "$state/dnsmasq.pid"
}

# A port that is free for UDP and TCP at the moment of asking; dnsmasq may still lose it to another
# process before it binds, hence the retries below.
free_port() {
  python3 - <<'PY'
import socket
while True:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.bind(("127.0.0.1", 0))
        port = u.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
                t.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        break
PY
}

start() {
  stop
  rm -f "$state/port"
  local user_option=()
  # As root dnsmasq would switch to the user "nobody", which may not write the state directory.
  if [ "$(id -u)" -eq 0 ]; then user_option=(--user=root --group=root); fi
  local namespace_records=()
  if [ "$standard_ports" = 1 ]; then
    local name
    for name in detect-srv.test autoconfig.detect-srv.test exchange.detect-srv.test autodiscover.detect-srv.test \
      jmap.elsewhere.test detect-doc.test autoconfig.detect-doc.test autoconfig.detect-autoconfig.test; do
      namespace_records+=("--host-record=$name,127.0.0.1")
    done
    namespace_records+=(--local=/elsewhere.test/
      --srv-host=_autodiscover._tcp.detect-srv.test,exchange.detect-srv.test,443,0,0)
    local cloud
    for cloud in accounts.google.com,127.0.0.2 oauth2.googleapis.com,127.0.0.2 openidconnect.googleapis.com,127.0.0.2 \
      login.microsoftonline.com,127.0.0.2 graph.microsoft.com,127.0.0.3 gmail.googleapis.com,127.0.0.4 \
      www.googleapis.com,127.0.0.4 people.googleapis.com,127.0.0.4 tasks.googleapis.com,127.0.0.4 \
      ews.exchange.test,127.0.0.5; do
      namespace_records+=("--host-record=$cloud")
    done
    namespace_records+=(--local=/google.com/ --local=/googleapis.com/ --local=/microsoftonline.com/
      --local=/microsoft.com/ --local=/exchange.test/)
  fi
  for _ in 1 2 3 4 5; do
    local port
    if [ "$standard_ports" = 1 ]; then port=53; else port=$(free_port); fi
    if "$dnsmasq_bin" \
        --conf-file=/dev/null --no-resolv --no-hosts --no-poll --no-negcache \
        --listen-address=127.0.0.1 --bind-interfaces --port="$port" \
        --pid-file="$state/dnsmasq.pid" --log-facility="$state/dnsmasq.log" --log-queries \
        "${user_option[@]}" \
        --local=/peer.test/ --local=/closed.test/ \
        --srv-host=_imaps._tcp.peer.test,imap-backup.peer.test,993,20,5 \
        --srv-host=_imaps._tcp.peer.test,imap.peer.test,993,10,10 \
        --srv-host=_imaps._tcp.peer.test,imap-heavy.peer.test,994,10,60 \
        --srv-host=_submission._tcp.peer.test,smtp.peer.test,587,0,1 \
        --srv-host=_caldavs._tcp.peer.test,dav.peer.test,8443,0,0 \
        --srv-host=_carddavs._tcp.peer.test,dav.peer.test,8443,0,0 \
        --srv-host=_imaps._tcp.closed.test,.,0,0,0 \
        --mx-host=peer.test,mx2.peer.test,20 \
        --mx-host=peer.test,mx1.peer.test,10 \
        --mx-host=closed.test,.,0 \
        --local=/detect-srv.test/ --local=/detect-mx.test/ --local=/detect-doc.test/ --local=/detect-none.test/ \
        --local=/detect-autoconfig.test/ \
        --srv-host=_jmap._tcp.detect-srv.test,jmap.elsewhere.test,443,0,0 \
        --srv-host=_imaps._tcp.detect-srv.test,localhost,993,0,0 \
        --srv-host=_imap._tcp.detect-srv.test,localhost,143,0,0 \
        --srv-host=_pop3s._tcp.detect-srv.test,localhost,995,0,0 \
        --srv-host=_submission._tcp.detect-srv.test,localhost,587,0,0 \
        --mx-host=detect-mx.test,localhost,10 \
        --mx-host=detect-doc.test,localhost,10 \
        --host-record=imap.peer.test,127.0.0.1 \
        --host-record=smtp.peer.test,127.0.0.1 \
        --host-record=dav.peer.test,127.0.0.1,::1 \
        --host-record=mx1.peer.test,127.0.0.1 \
        --host-record=mx2.peer.test,127.0.0.2 \
        --host-record=v6only.peer.test,::1 \
        "${namespace_records[@]}" \
        2>>"$state/dnsmasq.log"; then
      echo "$port" >"$state/port"
      return 0
    fi
    sleep 0.2
  done
  echo "dnsmasq did not start; see $state/dnsmasq.log" >&2
  return 1
}

peer_run
