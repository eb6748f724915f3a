#!/usr/bin/env bash
# Radicale on loopback for the CardDAV and CalDAV tests: plain HTTP on 127.0.0.1 and a free port,
# with its configuration, user file and storage in the state directory; no system service and no
# system configuration is used.
#   radicale.sh start <state-dir>   starts it and writes <state-dir>/port, user, password, peer.env
#   radicale.sh stop <state-dir>    stops it
# peer.env (key=value lines): host, port, user, password, user2, password2, base_url, addressbook,
# calendar, and
# tls_base_url and ca: the same server behind a TLS front (tls_front.py), https://127.0.0.1:<port>/
# with a certificate of the CA in <ca>, for clients that speak only https; storage: the folder of
# the collection root, where /<user>/x/ is the folder <storage>/<user>/x.
# Each start begins with empty storage holding, for the one user (basic authentication, password
# new at every start), two collections, both empty:
#   /<user>/                 the principal collection
#   /<user>/contacts/        an address book (CardDAV): PUT /<user>/contacts/<name>.vcf
#   /<user>/calendar/        a calendar for events and tasks (CalDAV): PUT /<user>/calendar/<name>.ics
# More collections can be made with MKCOL (address books) or MKCALENDAR; the user may read and write
# only below /<user>/, except that a collection directly below it whose name begins with
# "readonly" may only be read (the user cannot make one; a test makes its folder in the storage).
# user2 is a second user whose home starts empty and that only the end-to-end test of the program
# fills (through the storage): that test lists every collection of a home, and the collections the
# other tests make in the first user's home at the same time must not appear in its list.
# A wrong password gets 401 at once (no pause).
# Tests may also fill a collection by writing its folder into the storage (a ".Radicale.props" file
# beside the items, one "<name>.ics" or "<name>.vcf" file each), which Radicale serves as if the
# items had been put one by one; making the folder under another name and renaming it into place
# keeps the server from seeing it half-written.
# Radicale stores what it is given in its own form: a card or event read back has the same
# properties and values, but property order and line folding may differ from what was written, so
# tests compare parsed content, not bytes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=peer_lib.sh
source "$here/peer_lib.sh"
peer_init "$@"

radicale_bin=$(command -v radicale || echo /usr/bin/radicale)
user=quorvane
user2=quorvane2

stop() {
  stop_pid_file "$state/front.pid"
  stop_pid_file "$state/radicale.pid"
}

# Exit status 0 once the server answers HTTP on the port, 1 when it exited or gave up first.
wait_until_ready() {
  wait_for_http "$1" "$2" 100
}

# A collection as Radicale's file storage keeps it: a folder with its properties beside it. Made
# on disk before the start so that the tests find them without a setup request of their own.
make_collection() {
  local path=$1 tag=$2 name=$3
  mkdir -p "$state/collections/collection-root/$path"
  printf '{"tag": "%s", "D:displayname": "%s"}' "$tag" "$name" \
    >"$state/collections/collection-root/$path/.Radicale.props"
}

# start_front <port> <radicale-port>: the TLS front on <port>, forwarding to Radicale.
start_front() {
  setsid python3 "$here/tls_front.py" "$1" "$2" "$state/tls/server.pem" "$state/tls/server.key" \
    >>"$state/front.log" 2>&1 </dev/null &
  echo $! >"$state/front.pid"
  wait_for_port "$1" "radicale TLS front"
}

start() {
  stop
  rm -rf "$state"/{collections,config,rights,users,port,user,password,peer.env,radicale.log,tls,front.log}
  make_ca "$state/tls"
  make_collection "$user/contacts" VADDRESSBOOK Contacts
  make_collection "$user/calendar" VCALENDAR Calendar

  local password password2
  password=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
  password2=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
  (umask 077 && printf '%s:%s\n%s:%s\n' "$user" "$password" "$user2" "$password2" >"$state/users")
  # The rules of Radicale's own owner_only, plus read-only calendars for the tests that need one;
  # the first section whose patterns match decides.
  cat >"$state/rights" <<'EOF'
[root]
user: .+
collection:
permissions: R

[principal]
user: .+
collection: {user}
permissions: RW

[read-only]
user: .+
collection: {user}/readonly[^/]*
permissions: r

[collections]
user: .+
collection: {user}/[^/]+
permissions: rw
EOF

  for _ in 1 2 3 4 5; do
    local port
    port=$(free_ports 1)
    cat >"$state/config" <<EOF
[server]
hosts = 127.0.0.1:$port

[auth]
type = htpasswd
htpasswd_filename = $state/users
htpasswd_encryption = plain
# Tests try wrong passwords on purpose; the default pause after each would only slow them down.
delay = 0

[rights]
type = from_file
file = $state/rights

[storage]
filesystem_folder = $state/collections

[web]
type = none

[logging]
level = warning
mask_passwords = True
EOF
    # --config names the only configuration file read, so /etc/radicale/config and the user's own
    # configuration cannot change the server the tests see.
    setsid "$radicale_bin" --config "$state/config" >>"$state/radicale.log" 2>&1 </dev/null &
    local pid=$!
    echo "$pid" >"$state/radicale.pid"
    local front
    front=$(free_ports 1)
    if wait_until_ready "$port" "$pid" && start_front "$front" "$port"; then
      printf '%s\n' "$port" >"$state/port"
      printf '%s\n' "$user" >"$state/user"
      (umask 077 && printf '%s\n' "$password" >"$state/password")
      {
        printf 'host=127.0.0.1\nport=%s\nuser=%s\npassword=%s\n' "$port" "$user" "$password"
        printf 'user2=%s\npassword2=%s\n' "$user2" "$password2"
        printf 'base_url=http://127.0.0.1:%s/\n' "$port"
        printf 'addressbook=/%s/contacts/\ncalendar=/%s/calendar/\n' "$user" "$user"
        printf 'tls_base_url=https://127.0.0.1:%s/\nca=%s\n' "$front" "$state/tls/ca.pem"
        printf 'storage=%s\n' "$state/collections/collection-root"
      } >"$state/peer.env"
      return 0
    fi
    # Most likely another process took the port first; try another one.
    stop
  done
  echo "radicale did not start; see $state/radicale.log" >&2
  cat "$state/radicale.log" >&2 || true
  return 1
}

peer_run
