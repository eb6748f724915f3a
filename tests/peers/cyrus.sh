#!/usr/bin/env bash
# Cyrus IMAP 3.6 on loopback as the JMAP (mail), CalDAV and CardDAV server of the tests, behind a
# small HTTPS front of ours (cyrus/jmap_front.py). Its configuration, databases, spool, user and
# certificates are in the state directory, its ports are its own; no system service or system file
# is touched.
#   cyrus.sh start <state-dir>   starts Cyrus and the front, writes <state-dir>/peer.env and ca.pem
#   cyrus.sh stop <state-dir>    stops both and every process they started
# peer.env (key=value lines):
#   host, port, base_url   the front: https://127.0.0.1:<port>/ with a certificate of ca.pem, valid
#                          for localhost, 127.0.0.1 and ::1
#   session_url            the JMAP session resource on the front (base_url + "jmap/")
#   user, password         Basic credentials (user "alice@peer.test", password new at each start);
#                          also the JMAP account id
#   ca                     path of the CA PEM
#   caldav_home            path of the user's calendar home ("/dav/calendars/user/<user>/")
#   carddav_home           path of the user's address-book home ("/dav/addressbooks/user/<user>/")
#   calendar, addressbook  paths of the calendar and address book Default in those homes
#   cyrus_url              Cyrus's httpd itself, plain HTTP without the front (relative session URLs)
#   lmtp_socket            Cyrus's LMTP socket: a message delivered there to <user> lands in the Inbox
# The front forwards every request to Cyrus; it makes the session's URLs absolute on its own origin,
# adds the capability urn:ietf:params:jmap:contacts to the session, and keeps redirects (the
# /.well-known/jmap, caldav and carddav ones) on its origin.
# The user's mailboxes exist and are empty: Inbox, Drafts, Sent, Trash, Junk, Archive, each with its
# role. The calendar home holds the calendar Default, the address-book home the address book Default.
# Text search in Email/query is served by Xapian, indexed a fraction of a second after each change by
# a rolling squatter: poll, do not expect a match at once. EmailSubmission hands messages to a sink
# that keeps them as files in <state-dir>/sent/.
# Logs: <state-dir>/syslog (Cyrus logs only through syslog; a small preloaded library built with cc
# writes the lines there), master.log, front.log, start.log.
# Run as root, the Cyrus processes run as the cyrus system user; otherwise as the caller. Where that
# user cannot reach the state directory, it lives in a folder of its own (peer_init in peer_lib.sh).
# Cyrus's Unix sockets live in a short folder under /tmp (named in <state-dir>/socket-dir), since a
# socket's path may not exceed about 108 bytes and the state directory may be deep; the stop removes
# it only while it is the folder this start made there (peer_remove_socket_folder in peer_lib.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=peer_lib.sh
source "$here/peer_lib.sh"
peer_init --own-users "$@"

python=/usr/bin/python3
[ -x "$python" ] || python=python3
bin=/usr/lib/cyrus/bin
# In /usr/sbin, which the PATH of a user other than root leaves out.
saslpasswd2_bin=$(command -v saslpasswd2 || echo /usr/sbin/saslpasswd2)
# Where scripts/install-deps unpacks cyrus-imapd (which conflicts with Dovecot) for its squatter.
unpacked=/usr/local/lib/quorvane-peers
user=alice@peer.test

# wait_gone <pid>...: waits up to 10 s for the processes to end, then kills those still there.
wait_gone() {
  local pid
  for pid in "$@"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  done
}

stop() {
  # Both are asked to end first, then waited for together.
  local front="" master="" children=""
  if [ -f "$state/front.pid" ]; then
    front=$(tr -d '[:space:]' <"$state/front.pid")
    if [ -n "$front" ] && kill -0 "$front" 2>/dev/null; then kill "$front" 2>/dev/null || true; else front=""; fi
  fi
  # SIGTERM makes master end its children; any child still there after that gets its own.
  if [ -f "$state/master.launched" ]; then
    master=$(tr -d '[:space:]' <"$state/master.launched")
    if [ -n "$master" ] && kill -0 "$master" 2>/dev/null; then
      children=$(pgrep -P "$master" || true)
      kill "$master" 2>/dev/null || true
    else
      master=""
    fi
  fi
  # shellcheck disable=SC2086 # the lists of pids are split on purpose
  wait_gone $front $master
  for child in $children; do
    if kill -0 "$child" 2>/dev/null; then kill "$child" 2>/dev/null || true; fi
  done
  # shellcheck disable=SC2086
  wait_gone $children
  rm -f "$state/front.pid" "$state/master.launched"
  peer_remove_socket_folder "$state"
}

# socket_folder: makes the short folder of Cyrus's sockets, records it in socket-dir for the stop,
# and prints the folder in it where Cyrus's user makes them: the one recorded stays ours.
socket_folder() {
  local folder
  folder=$(peer_make_own_folder /tmp qcyrus "$state")
  echo "$folder" >"$state/socket-dir"
  mkdir "$folder/s"
  echo "$folder/s"
}

fail() {
  echo "cyrus peer: $*" >&2
  local log
  for log in start.log syslog master.log front.log; do
    if [ -s "$state/$log" ]; then
      echo "--- last lines of $state/$log" >&2
      tail -25 "$state/$log" >&2
    fi
  done
  stop
  return 1
}

find_squatter() {
  local version
  version=$(dpkg-query -W -f='${Version}' cyrus-common 2>/dev/null) || return 1
  local squatter="$unpacked/cyrus-imapd-$version/usr/lib/cyrus/bin/squatter"
  [ -x "$squatter" ] || return 1
  echo "$squatter"
}

# The syslog library, built once per state directory (again when its source changes); nothing is
# logged without cc, but Cyrus runs all the same.
syslog_library() {
  local source="$here/cyrus/syslog_to_file.c" library="$state/syslog-to-file.so"
  if [ ! -f "$library" ] || [ "$source" -nt "$library" ]; then
    command -v cc >/dev/null 2>&1 || return 0
    cc -O2 -shared -fPIC -o "$library.tmp" "$source" 2>>"$state/start.log" || return 0
    mv "$library.tmp" "$library"
  fi
  echo "$library"
}

write_configs() {
  local http_port=$1 squatter=$2 run_user=$3 sockets=$4
  cat >"$state/imapd.conf" <<CONF
# Generated by tests/peers/cyrus.sh for one test run.
configdirectory: $state/conf
defaultpartition: default
partition-default: $state/spool
sievedir: $state/sieve
proc_path: $state/run/proc
mboxname_lockpath: $state/run/lock
lmtpsocket: $sockets/lmtp
idlesocket: $sockets/idle
notifysocket: $sockets/notify
ptloader_sock: $sockets/ptsock
cyrus_user: $run_user
servername: localhost
# Users are named with their domain. The default domain must differ from it, or logins fail.
virtdomains: userid
altnamespace: yes
unixhierarchysep: yes
# Basic authentication over plain HTTP: only the front on loopback talks to this httpd.
allowplaintext: yes
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $state/sasldb2
sasl_mech_list: PLAIN
httpmodules: jmap caldav carddav
conversations: yes
conversations_db: twoskip
# VacationResponse/get and /set crash httpd 3.6.1: leave the capability out.
jmap_vacation: no
search_engine: xapian
search_index_headers: yes
defaultsearchtier: t1
t1searchpartition-default: $state/search
sync_log: yes
sync_log_channels: squatter
# The Inbox and its folders are made by lmtpd when the user is first named as a recipient.
autocreate_post: yes
autocreate_quota: 0
autocreate_inbox_folders: Drafts | Sent | Trash | Junk | Archive
xlist-drafts: Drafts
xlist-sent: Sent
xlist-trash: Trash
xlist-junk: Junk
xlist-archive: Archive
# JMAP offers submission and answers Identity/get only with a working sendmail.
sendmail: $state/bin/sendmail-sink
CONF
  local conf="-C $state/imapd.conf"
  cat >"$state/cyrus.conf" <<CONF
# Generated by tests/peers/cyrus.sh for one test run.
START {
  recover cmd="ctl_cyrusdb $conf -r"
}
SERVICES {
  http cmd="httpd $conf" listen="127.0.0.1:$http_port" prefork=1
  lmtpunix cmd="lmtpd $conf" listen="$sockets/lmtp" prefork=0
}
EVENTS {
  checkpoint cmd="ctl_cyrusdb $conf -c" period=30
}
DAEMON {
  squatter cmd="$squatter $conf -R -d -n squatter"
}
CONF
  cat >"$state/bin/sendmail-sink" <<'SH'
#!/bin/bash
# Cyrus's "sendmail -bs" for tests: speaks just enough SMTP and keeps each message in ../sent.
dir=$(cd "$(dirname "$0")/.." && pwd)/sent
printf '220 localhost ESMTP sink\r\n'
while IFS= read -r line; do
  line=${line%$'\r'}
  case "${line^^}" in
    EHLO*) printf '250-localhost\r\n250-8BITMIME\r\n250-SIZE 10485760\r\n250 DSN\r\n' ;;
    DATA*)
      printf '354 go ahead\r\n'
      file="$dir/$(date +%s%N).eml"
      while IFS= read -r body_line; do
        [ "${body_line%$'\r'}" = "." ] && break
        printf '%s\n' "$body_line" >>"$file"
      done
      printf '250 2.0.0 kept\r\n' ;;
    QUIT*) printf '221 bye\r\n'; exit 0 ;;
    *) printf '250 ok\r\n' ;;
  esac
done
SH
  chmod 755 "$state/bin/sendmail-sink"
}

# provision <lmtp socket> <http port> <password>: names the user once over LMTP (lmtpd makes the
# Inbox and its folders), then asks for the JMAP session, which makes the calendar and address-book
# homes.
provision() {
  "$python" - "$1" "$user" "$2" "$3" <<'PY'
import base64, json, socket, sys, time, urllib.request
path, user, port, password = sys.argv[1:5]
for _ in range(100):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(20)
    try:
        s.connect(path)
        break
    except OSError:
        s.close()
        time.sleep(0.05)
else:
    sys.exit("lmtpd did not listen on %s" % path)
f = s.makefile("rwb")
def reply():
    lines = []
    while True:
        line = f.readline().decode()
        lines.append(line)
        if len(line) < 4 or line[3] != "-":
            return lines
def command(text, want):
    f.write((text + "\r\n").encode())
    f.flush()
    lines = reply()
    if not lines[-1].startswith(want):
        sys.exit("LMTP %s: %s" % (text, lines))
reply()
command("LHLO localhost", "250")
command("MAIL FROM:<>", "250")
command("RCPT TO:<%s>" % user, "250")
command("QUIT", "221")
auth = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
request = urllib.request.Request("http://127.0.0.1:%s/jmap/" % port,
                                 headers={"Authorization": "Basic " + auth})
session = json.load(urllib.request.urlopen(request, timeout=30))
if user not in session.get("accounts", {}):
    sys.exit("JMAP session without the account: %s" % session)
PY
}

# wait_for_cyrus <port> <master pid>: 0 once httpd accepts connections on the port, 2 when master
# could not bind it, 1 when master ended, gave up the service or nothing listened within 30 s.
wait_for_cyrus() {
  local port=$1 master=$2 deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    if grep -q 'unable to bind' "$state/syslog" 2>/dev/null; then return 2; fi
    if grep -q 'disabling http' "$state/syslog" 2>/dev/null; then return 1; fi
    if ! kill -0 "$master" 2>/dev/null; then
      echo "master ended before httpd listened" >>"$state/start.log"
      return 1
    fi
    sleep 0.05
  done
  echo "httpd did not listen on port $port" >>"$state/start.log"
  return 1
}

# start_front <cyrus port>: the HTTPS front, on a port it chooses and writes to front.port.
start_front() {
  rm -f "$state/front.port"
  setsid "$python" "$here/cyrus/jmap_front.py" --upstream "http://127.0.0.1:$1" \
    --cert "$state/tls/server.pem" --key "$state/tls/server.key" --port-file "$state/front.port" \
    </dev/null >>"$state/front.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$state/front.pid"
  for _ in $(seq 100); do
    [ -s "$state/front.port" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the front did not start" >>"$state/start.log"
  return 1
}

start() {
  stop
  rm -rf "${state:?}"/{conf,spool,sieve,search,run,bin,sent,tls,peer.env,ca.pem,sasldb2,imapd.conf} \
    "${state:?}"/{cyrus.conf,syslog,master.log,front.log,front.port,start.log}
  mkdir -p "$state"/{conf/db,conf/socket,spool,sieve,search,run/proc,run/lock,bin,sent}
  : >"$state/start.log"

  local squatter
  [ -x "$bin/master" ] && [ -x "$bin/httpd" ] && [ -x "$saslpasswd2_bin" ] ||
    fail "Cyrus (cyrus-common, cyrus-caldav, sasl2-bin) is not installed; run scripts/install-deps" ||
    return 1
  squatter=$(find_squatter) ||
    fail "squatter is not unpacked under $unpacked; run scripts/install-deps" || return 1

  local run_user run_group
  if [ "$(id -u)" -eq 0 ]; then
    run_user=cyrus
    run_group=$(id -gn cyrus)
  else
    run_user=$(id -un)
    run_group=$(id -gn)
  fi

  local sockets
  sockets=$(socket_folder)
  local shim
  shim=$(syslog_library)

  make_ca "$state/tls"
  cp "$state/tls/ca.pem" "$state/ca.pem"

  # httpd checks Basic credentials with sasl_checkpass("alice@peer.test"); the sasldb plugin splits
  # that at the "@" into user alice and realm peer.test, which is what saslpasswd2 -u writes.
  local password
  password="alice-$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')"
  printf '%s' "$password" | "$saslpasswd2_bin" -p -c -f "$state/sasldb2" -u "${user#*@}" "${user%@*}"

  local http_port=""
  for _ in 1 2 3; do
    http_port=$(free_ports 1)
    write_configs "$http_port" "$squatter" "$run_user" "$sockets"
    : >"$state/syslog"
    if [ "$(id -u)" -eq 0 ]; then
      chown -R "$run_user:$run_group" "$state"/{conf,spool,sieve,search,run,sent,sasldb2,syslog} "$sockets"
    fi
    (
      cd "$state"
      export CYRUS_USER=$run_user CYRUS_GROUP=$run_group CYRUS_SYSLOG_FILE="$state/syslog"
      if [ -n "$shim" ]; then export LD_PRELOAD=$shim; fi
      exec setsid "$bin/master" -C "$state/imapd.conf" -M "$state/cyrus.conf" \
        -p "$state/run/master.pid" -L "$state/master.log" </dev/null >>"$state/start.log" 2>&1
    ) &
    local master=$! ready=0
    echo "$master" >"$state/master.launched"
    wait_for_cyrus "$http_port" "$master" || ready=$?
    [ "$ready" -eq 0 ] && break
    stop
    http_port=""
    # Another process may have taken the port since free_ports: then try another one.
    [ "$ready" -eq 2 ] || break
    sockets=$(socket_folder)
  done
  [ -n "$http_port" ] || fail "Cyrus did not start" || return 1
  provision "$sockets/lmtp" "$http_port" "$password" 2>>"$state/start.log" ||
    fail "Cyrus did not take the test user" || return 1
  start_front "$http_port" || fail "the HTTPS front did not start" || return 1

  local port
  port=$(tr -d '[:space:]' <"$state/front.port")
  cat >"$state/peer.env" <<ENV
host=127.0.0.1
port=$port
base_url=https://127.0.0.1:$port/
session_url=https://127.0.0.1:$port/jmap/
user=$user
password=$password
ca=$state/ca.pem
caldav_home=/dav/calendars/user/$user/
carddav_home=/dav/addressbooks/user/$user/
calendar=/dav/calendars/user/$user/Default/
addressbook=/dav/addressbooks/user/$user/Default/
cyrus_url=http://127.0.0.1:$http_port/
lmtp_socket=$sockets/lmtp
ENV
}

peer_run
