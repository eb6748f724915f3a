# shellcheck shell=bash
# Shared by the peer scripts (sourced, not run): the start|stop command line, free ports, a
# certificate authority made with the openssl command line, waiting for a listener, stopping a daemon
# by its pid file.
#
# The peers need key files on disk that the daemons read, and they are started by CTest before any
# test process exists, so they cannot use the C++ TestCa (which lives inside one test process); each
# peer that serves TLS makes its own CA in its state directory and tests trust <state>/ca.pem.

peer_usage() {
  echo "usage: $0 start|stop <state-dir>" >&2
  exit 2
}

# peer_init "$@": reads the command line every peer takes into `command_name` and `state` (made
# absolute and created, since daemons are given paths in it after changing their own directory).
#
# With QUORVANE_PEER_STANDARD_PORTS=1 in the environment a peer listens on its protocol's standard
# ports (53, 143, 993, 110, 995, 465, 587) instead of free ones, and `standard_ports` is 1. Only a
# test that runs the peers inside a network namespace of its own sets it: anywhere else these ports
# belong to the machine.
peer_init() {
  command_name=${1:-}
  state=${2:-}
  if [ -z "$command_name" ] || [ -z "$state" ]; then peer_usage; fi
  state=$(mkdir -p "$state" && cd "$state" && pwd)
  standard_ports=0
  if [ "${QUORVANE_PEER_STANDARD_PORTS:-}" = 1 ]; then standard_ports=1; fi
}

# peer_run: calls the script's own start or stop function, as `command_name` asks.
peer_run() {
  case "$command_name" in
    start) start ;;
    stop) stop ;;
    *) peer_usage ;;
  esac
}

# Prints `count` distinct TCP ports free on 127.0.0.1 at the moment of asking, one per line. All are
# bound at once so they differ; a daemon may still lose one to another process before it binds, which
# the caller notices when the port does not come up.
free_ports() {
  # Debian's interpreter directly: a version manager's shim in PATH can take seconds to start.
  local python=/usr/bin/python3
  [ -x "$python" ] || python=python3
  "$python" - "$1" <<'PY'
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
