# shellcheck shell=bash
# Shared by the peer scripts (sourced, not run): the start|stop command line, free ports, a
# certificate authority made with the openssl command line, waiting for a listener, stopping a daemon
# by its pid file.
#
# The peers need key files on disk that the daemons read, and they are started by CTest before any
# test process exists, so they cannot use the C++ TestCa (which lives inside one test process); each
# peer that serves TLS makes its own CA in its state directory and tests trust <state>/ca.pem.

# Debian's interpreter directly, for the peers and the test scripts that source this: a version
# manager's shim in PATH can take seconds to start.
peer_python=/usr/bin/python3
[ -x "$peer_python" ] || peer_python=python3

peer_usage() {
  echo "usage: $0 start|stop <state-dir>" >&2
  exit 2
}

# peer_init [--own-users] "$@": reads the command line every peer takes into `command_name` and
# `state` (made absolute and created, since daemons are given paths in it after changing their own
# directory).
#
# --own-users: the peer's daemons run under users of their own when started by root (Dovecot's,
# Postfix's, Cyrus's), and those users must reach the state folder: every folder above it searchable
# by others, on a file system where a file of theirs can be written and run. A checkout in a home
# folder that only its owner may search (/root; every home folder adduser makes), or below a folder
# made by mktemp, gives them none. There the start puts the state into a folder of its own under
# /tmp (or /var/tmp), made searchable, and the folder the caller named becomes a link to it, so that
# the tests find it where they look; `state` and so the daemons' configuration name the folder
# itself. The stop removes it and leaves its logs in the folder the caller named. A later start or
# stop works in that folder only while it is still the one made for this named folder by this user
# (peer_own_folder); otherwise the link is dropped, whatever has its name left alone, and the start
# makes a new one.
#
# With QUORVANE_PEER_STANDARD_PORTS=1 in the environment a peer listens on its protocol's standard
# ports (53, 143, 993, 110, 995, 465, 587) instead of free ones, and `standard_ports` is 1. Only a
# test that runs the peers inside a network namespace of its own sets it: anywhere else these ports
# belong to the machine.
peer_init() {
  peer_own_users=0
  if [ "${1:-}" = --own-users ]; then
    peer_own_users=1
    shift
  fi
  command_name=${1:-}
  local given=${2:-}
  if [ -z "$command_name" ] || [ -z "$given" ]; then peer_usage; fi
  local parent
  parent=$(mkdir -p "$(dirname "$given")" && cd "$(dirname "$given")" && pwd)
  # The folder the fixtures name, and a link from it to a folder of its own when there is one.
  peer_named_state=$parent/$(basename "$given")
  peer_moved_state=""
  local moved
  if moved=$(peer_moved_state_link "$peer_named_state"); then
    if peer_own_folder "$moved" "$(peer_moved_state_prefix)" "$peer_named_state"; then
      peer_moved_state=$moved
    else
      # Its folder is gone (a /tmp cleaned since, a reboot), or the name is now another's, or the
      # link was copied with a build folder and names the original's: whatever is there is left as
      # it is, and the start makes a folder of its own again.
      rm -f "$peer_named_state"
    fi
  fi
  if [ -n "$peer_moved_state" ]; then
    state=$peer_moved_state
  else
    state=$(mkdir -p "$peer_named_state" && cd "$peer_named_state" && pwd)
  fi
  standard_ports=0
  if [ "${QUORVANE_PEER_STANDARD_PORTS:-}" = 1 ]; then standard_ports=1; fi
}

# peer_run: calls the script's own start or stop function, as `command_name` asks; a start first
# gives the state a place the daemons' users reach (peer_init --own-users).
peer_run() {
  case "$command_name" in
    start)
      peer_place_state
      rm -f "$state/unavailable"
      # 77 is CTest's skipped (SKIP_RETURN_CODE of the fixtures' starts), and only peer_needs_root
      # ends a start with it, once it has left its reason. The daemons' own commands exit with 77 for
      # a permission refused (EX_NOPERM): a start they end so has failed.
      trap '[ "$?" -ne 77 ] || [ -e "$state/unavailable" ] || exit 1' EXIT
      start
      ;;
    stop)
      stop
      peer_release_state
      ;;
    *) peer_usage ;;
  esac
}

# peer_needs_root <reason>: for a peer whose daemon only root may start. As root, returns; otherwise
# the start ends here with 77, which CTest reports as skipped, after leaving the reason in
# <state>/unavailable: the tests that read this peer then skip, naming it (read_peer_env in
# tests/support/include/quorvane/testing/peer_env.hpp; peer_skip_unavailable for test scripts), where
# they would fail without its peer.env.
peer_needs_root() {
  [ "$(id -u)" -ne 0 ] || return 0
  local note
  note="the $(basename "$0" .sh) peer cannot run here: $1; run the tests as root to include it"
  echo "$note" >"$state/unavailable"
  echo "SKIPPED: $note" >&2
  exit 77
}

# peer_skip_unavailable: for a test script that runs beside the peers its CTest test names
# (QUORVANE_PEER_<NAME>, their state folders): when one of them could not run here (peer_needs_root),
# says which and why, and exits with 77.
peer_skip_unavailable() {
  local variable
  for variable in $(compgen -e); do
    case "$variable" in QUORVANE_PEER_*) ;; *) continue ;; esac
    if [ -f "${!variable}/unavailable" ]; then
      echo "SKIPPED: $(cat "${!variable}/unavailable")" >&2
      exit 77
    fi
  done
}

# peer_moved_state_link <path>: prints the folder that <path> links to when it is a link that
# peer_place_state made (to a folder named quorvane-peer-*), whether or not the folder exists.
peer_moved_state_link() {
  local target
  [ -L "$1" ] || return 1
  target=$(readlink "$1")
  case "$target" in
    /*/quorvane-peer-*) echo "$target" ;;
    *) return 1 ;;
  esac
}

# peer_moved_state_prefix: the name, before mktemp's suffix, of the folder of its own that
# peer_place_state makes for the state folder the caller named.
peer_moved_state_prefix() {
  echo "quorvane-peer-$(basename "$peer_named_state")"
}

# peer_make_own_folder <base> <prefix> <for>: makes <base>/<prefix>.XXXXXX with mktemp, searchable by
# the daemons' users and writable by the caller alone, and marks it as made for <for> (an absolute
# path); prints its path. peer_own_folder recognises it later.
peer_make_own_folder() {
  local folder
  folder=$(mktemp -d "$1/$2.XXXXXX")
  chmod 755 "$folder"
  printf '%s\n' "$3" >"$folder/made-for"
  echo "$folder"
}

# peer_own_folder <folder> <prefix> <for>: whether <folder>, a name that an earlier start recorded
# outside its state folder, is still the folder peer_make_own_folder made there for <for>: a folder
# (not a link) directly in /tmp or /var/tmp named <prefix>.XXXXXX, owned by the caller, writable by
# no one else, and marked as made for <for>. A start killed before its stop leaves the name behind,
# and once the folder is gone (a reboot, a /tmp cleaner) any local user may take the name, as a
# link or a folder of their own, to have the next start or stop write, chown or delete there; a
# build folder copied while its peers run names the original's folders. None of that is ours to
# touch. In /tmp's sticky folder no other user can rename or replace a folder of ours once checked.
peer_own_folder() {
  local folder=$1 prefix=$2 owner=$3 type uid mode
  case "$folder" in
    /tmp/"$prefix".* | /var/tmp/"$prefix".*) ;;
    *) return 1 ;;
  esac
  [[ ${folder##*/"$prefix".} =~ ^[A-Za-z0-9]{6}$ ]] || return 1
  # stat without -L: a link reports itself.
  IFS=: read -r type uid mode < <(stat -c '%F:%u:%a' -- "$folder" 2>/dev/null) || return 1
  [ "$type" = directory ] && [ "$uid" = "$(id -u)" ] && [ $((8#$mode & 8#022)) -eq 0 ] || return 1
  [ -f "$folder/made-for" ] && [ ! -L "$folder/made-for" ] &&
    [ "$(cat "$folder/made-for")" = "$owner" ]
}

# peer_runs_programs <folder> [<user>]: whether <user> (the caller when none is given) can write in a
# folder made in <folder> and run a program from it: not on a file system mounted noexec, nor below a
# folder that <user> may not search.
peer_runs_programs() {
  local probe ran=0
  probe=$(mktemp -d "$1/.quorvane-probe.XXXXXX" 2>/dev/null) || return 1
  printf '#!/bin/sh\n' >"$probe/run"
  chmod 755 "$probe" "$probe/run"
  if [ -n "${2:-}" ]; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    chown -R "$2" "$probe" 2>/dev/null &&
      setpriv --reuid="$2" --regid="$(id -g "$2")" --clear-groups -- \
        sh -c 'test -w "$1" && "$1/run"' sh "$probe" >/dev/null 2>&1 || ran=1
  else
    "$probe/run" >/dev/null 2>&1 || ran=1
  fi
  rm -rf "$probe"
  return "$ran"
}

# peer_reaches <folder>: whether the daemons' users can work in <folder>: nobody, who stands for
# them, can write and run a program there. Always true when not root, since the daemons then run as
# the caller.
peer_reaches() {
  [ "$(id -u)" -eq 0 ] || return 0
  peer_runs_programs "$1" nobody
}

# peer_state_base: prints the first of /tmp and /var/tmp that the daemons' users reach.
peer_state_base() {
  local base
  for base in /tmp /var/tmp; do
    if peer_reaches "$base"; then
      echo "$base"
      return 0
    fi
  done
  return 1
}

# peer_check_place <folder>: whether the peers can keep their state below <folder>, there or in a
# folder of their own (peer_init --own-users); if not, says why in one line and what to do.
peer_check_place() {
  if peer_reaches "$1" || peer_state_base >/dev/null; then return 0; fi
  peer_unreachable "$1"
  return 1
}

peer_unreachable() {
  echo "$0: the mail servers' users (dovecot, postfix, cyrus) can work neither in $1 nor in /tmp or /var/tmp: give /tmp its usual mode (1777) on a file system mounted with exec, or clone the checkout where other users may open every folder above it" >&2
}

# peer_place_state: for a peer started with --own-users, keeps `state` where it is when the daemons'
# users reach it, or moves it into a folder of its own (see peer_init).
peer_place_state() {
  [ "$peer_own_users" = 1 ] || return 0
  # Only this peer's own processes and the tests that use it work in the folder.
  if [ "$state" = "$peer_named_state" ] && [ "$(id -u)" -eq 0 ]; then chmod 755 "$state"; fi
  if peer_reaches "$state"; then return 0; fi
  local base folder
  if ! base=$(peer_state_base); then
    peer_unreachable "$peer_named_state"
    return 1
  fi
  # What an earlier start left running from the folder given up.
  stop
  if ! peer_remove_named_state; then
    echo "$0: $peer_named_state holds files that are not a peer's; remove it" >&2
    return 1
  fi
  folder=$(peer_make_own_folder "$base" "$(peer_moved_state_prefix)" "$peer_named_state")
  ln -s "$folder" "$peer_named_state"
  peer_moved_state=$folder
  state=$folder
}

# peer_remove_named_state: removes the folder the caller named, or the link there and the folder of
# its own it names (peer_init found it ours); a named folder only when it is a peer's: its
# start.log, peer.env or unavailable in it, or nothing but logs.
peer_remove_named_state() {
  local named=$peer_named_state
  if [ -n "$peer_moved_state" ]; then
    rm -rf "$peer_moved_state"
    rm -f "$named"
    peer_moved_state=""
  elif [ -d "$named" ] && [ ! -L "$named" ]; then
    if [ -e "$named/start.log" ] || [ -e "$named/peer.env" ] || [ -e "$named/unavailable" ] ||
      [ -z "$(find "$named" -mindepth 1 -maxdepth 1 ! -name '*.log' ! -name syslog)" ]; then
      rm -rf "$named"
    else
      return 1
    fi
  fi
}

# peer_release_state: after a stop, removes the folder of its own that peer_place_state made (only
# one that peer_init found ours), and keeps its logs in the folder the caller named.
peer_release_state() {
  local folder=$peer_moved_state
  [ -n "$folder" ] || return 0
  rm -f "$peer_named_state"
  mkdir -p "$peer_named_state"
  find "$folder" -maxdepth 1 -type f \( -name '*.log' -o -name syslog \) -exec cp -p {} "$peer_named_state" \;
  rm -rf "$folder"
  peer_moved_state=""
}

# Prints `count` distinct TCP ports free on 127.0.0.1 at the moment of asking, one per line. All are
# bound at once so they differ; a daemon may still lose one to another process before it binds, which
# the caller notices when the port does not come up.
free_ports() {
  "$peer_python" - "$1" <<'PY'
import socket, sys
sockets = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    sockets.append(s)
for s in sockets:
    print(s.getsockname()[1])
    s.close()
PY
}

# make_ca <dir> [name...]: writes <dir>/ca.pem (the authority), <dir>/server.pem and <dir>/server.key
# (EC P-256, valid for localhost, 127.0.0.1, ::1 and any further DNS names given, signed by the
# authority).
make_ca() {
  local dir=$1 names="DNS:localhost" name
  shift
  for name in "$@"; do names="$names,DNS:$name"; done
  mkdir -p "$dir"
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
    -subj "/O=Quorvane tests/CN=Quorvane peer test CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/O=Quorvane tests/CN=localhost" -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  cat >"$dir/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$names,IP:127.0.0.1,IP:::1
EXT
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 365 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  rm -f "$dir/server.csr" "$dir/server.ext" "$dir/ca.srl"
  chmod 644 "$dir/server.key"  # read by the daemons' unprivileged processes; a throw-away test key
}

# wait_for_port <port> <what>: returns once something accepts connections on 127.0.0.1:<port>.
wait_for_port() {
  local port=$1 what=$2
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$what did not start listening on port $port" >&2
  return 1
}

# stop_pid_file <file>: terminates the process whose pid is in <file>, if it runs, and waits for it.
stop_pid_file() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(tr -d '[:space:]' <"$file")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$file"
}

# wait_for_http PORT PID TRIES: exit status 0 once a server answers HTTP on the loopback port, 1 when
# the process PID exited or TRIES attempts a tenth of a second apart went unanswered.
wait_for_http() {
  python3 - "$1" "$2" "$3" <<'PY'
import http.client, os, sys, time
for _ in range(int(sys.argv[3])):
    try:
        os.kill(int(sys.argv[2]), 0)
    except OSError:
        sys.exit(1)
    try:
        connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=1)
        connection.request("OPTIONS", "/")
        connection.getresponse()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
PY
}

# peer_scratch <name>: for a test script that copies these scripts and starts peers from the copies:
# makes its scratch folder, `scratch`, where the peers place their state (peer_state_base: a file
# system where the daemons' users, and so the copies, can write and run a program, which a /tmp
# mounted noexec is not), named quorvane-<name>.XXXXXX. The run holds a lock on it for as long as
# any of its processes lives: a run killed outright (CTest at its time limit: no exit trap) leaves the
# folder unlocked, and the next run of the same test removes it, with the state folders of its own
# that its peers made elsewhere (the links to them lie in it). Call peer_scratch_end from the exit
# trap.
peer_scratch() {
  local base
  if ! base=$(peer_state_base); then
    peer_unreachable /tmp
    return 1
  fi
  peer_sweep_scratch "$1"
  scratch=$(peer_make_own_folder "$base" "quorvane-$1" "$1")
  exec {peer_scratch_lock}<"$scratch"
  flock "$peer_scratch_lock"
  # Only a folder marked so, once locked, is ever taken for a killed run's.
  : >"$scratch/.held"
}

# peer_sweep_scratch <name>: removes what runs of the test <name> that were killed left (peer_scratch),
# in /tmp and /var/tmp, while runs beside it keep theirs. Only folders that such a run made, as
# peer_own_folder knows them: any other user may have put something at those names since.
peer_sweep_scratch() {
  local folder link target
  for folder in /tmp/quorvane-"$1".?????? /var/tmp/quorvane-"$1".??????; do
    peer_own_folder "$folder" "quorvane-$1" "$1" || continue
    [ -e "$folder/.held" ] || continue
    # A folder bound into a /tmp of a mount namespace's own (peer_cover_tmp) is left to the outside.
    if mountpoint -q "$folder"; then continue; fi
    flock -n "$folder" true 2>/dev/null || continue
    while IFS= read -r -d '' link; do
      target=$(peer_moved_state_link "$link") || continue
      peer_own_folder "$target" "quorvane-peer-${link##*/}" "$link" || continue
      peer_remove_socket_folder "$target"
      rm -rf "$target"
    done < <(find "$folder" -type l -print0 2>/dev/null)
    # Another run may be removing it at the same time.
    rm -rf "$folder" 2>/dev/null || true
  done
}

# peer_remove_socket_folder <state>: removes the short folder for Unix sockets that a start made
# under /tmp and recorded in <state>/socket-dir (cyrus.sh), while it is still the one made there.
peer_remove_socket_folder() {
  local sockets
  [ -f "$1/socket-dir" ] || return 0
  sockets=$(cat "$1/socket-dir")
  if peer_own_folder "$sockets" qcyrus "$1"; then rm -rf "$sockets"; fi
  rm -f "$1/socket-dir"
}

# peer_scratch_end <status>: the end of a run that made `scratch`: removes it after a run that passed
# or was skipped (0 or 77); after one that failed keeps it, says where, and leaves it out of later
# sweeps, for a person to look into and remove.
peer_scratch_end() {
  if [ "$1" -eq 0 ] || [ "$1" -eq 77 ]; then
    rm -rf "$scratch"
  else
    rm -f "$scratch/.held"
    echo "$0: its files are kept in $scratch" >&2
  fi
}

# peer_own_pid_namespace "$0" "$@": for a test script that starts daemons: runs the script again as
# the first process of a PID namespace of its own, which ends with it and takes every process in it
# along, even when only the top process is killed (--kill-child) or, as CTest does at a time limit,
# the tree below it, where the daemons that detached are no longer found. Returns inside it (the
# script is its pid 1 there); outside, does not return: exits with the script's status, or with 77
# (skipped) where the namespace cannot be made. Root only.
peer_own_pid_namespace() {
  [ "$$" -ne 1 ] || return 0
  if ! unshare --pid --fork --kill-child --mount-proc true 2>/dev/null; then
    echo "SKIPPED: $(basename "$1") runs in a PID namespace of its own, and unshare --pid is not permitted here" >&2
    exit 77
  fi
  exec unshare --pid --fork --kill-child --mount-proc "$@"
}

# peer_cover_tmp [<mount options>]: in a mount namespace of the caller's own, covers /tmp with a file
# system of its own (tmpfs, mode 1777, with the options given), into which every entry that the
# machine's /tmp holds now, but the X servers' own, is bound (through a descriptor of the folder the
# new one covers; a link is copied): a checkout, a build, a state folder or a TMPDIR under /tmp stays
# where the caller looks for it, while what is made directly in /tmp in here stays in here.
peer_cover_tmp() {
  local entry name target
  exec 9</tmp
  mount -t tmpfs -o "mode=1777${1:+,$1}" tmpfs /tmp
  install -d -m 1777 /tmp/.X11-unix
  for entry in /proc/self/fd/9/* /proc/self/fd/9/.[!.]* /proc/self/fd/9/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    case "$name" in .X*|.tX*-lock|.ICE-unix|.font-unix|.Test-unix) continue ;; esac
    if [ -L "$entry" ]; then
      if target=$(readlink "$entry"); then ln -s "$target" "/tmp/$name"; fi
      continue
    fi
    if [ -d "$entry" ]; then mkdir "/tmp/$name"; else : >"/tmp/$name"; fi
    # The path as given: mount would otherwise resolve the descriptor's link to /tmp, the new one.
    # An entry that another program removed meanwhile is left out.
    mount --no-canonicalize --rbind "$entry" "/tmp/$name" 2>/dev/null || rm -rf "/tmp/${name:?}"
  done
  exec 9<&-
}
