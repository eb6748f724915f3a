#!/usr/bin/env bash
# A Secret Service for the keychain tests: gnome-keyring on a private D-Bus session bus, with every
# XDG directory and HOME inside the state directory, so the user's own keyrings and session bus are
# never touched.
#   gnome-keyring.sh start <state-dir>   starts it and writes <state-dir>/peer.env
#   gnome-keyring.sh stop <state-dir>    stops it
# peer.env (key=value lines): bus_address (the private bus), keyring_password (of the login
# keyring, created at start and left unlocked), collection (its name, which the "default" alias
# points to), empty_bus_address (a second private bus on which no Secret Service runs, as on a
# desktop without one).
# The buses have no service activation: when gnome-keyring is not running, callers get an error
# instead of a daemon started behind the test's back.
set -euo pipefail

command_name=${1:-}
state=${2:-}
if [ -z "$command_name" ] || [ -z "$state" ]; then
  echo "usage: $0 start|stop <state-dir>" >&2
  exit 2
fi

stop_pid_file() {
  local file=$1
  if [ -f "$file" ]; then
    local pid
    pid=$(cat "$file")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$file"
  fi
}

stop() {
  stop_pid_file "$state/gnome-keyring.pid"
  stop_pid_file "$state/dbus.pid"
  stop_pid_file "$state/empty-dbus.pid"
}

# Starts a private bus whose socket lies in the directory <dir>; prints its address.
start_bus() {
  local name=$1 dir=$2
  # A socket path is limited to 108 bytes; a deep build directory falls back to an abstract socket.
  local listen="unix:path=$dir/bus"
  if [ ${#listen} -gt 100 ]; then listen="unix:tmpdir=/tmp"; fi
  cat >"$state/$name.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$listen</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$state/$name.conf" --fork --print-address=3 --print-pid=4 \
    3>"$dir/address" 4>"$state/$name.pid" </dev/null >>"$state/$name.log" 2>&1 || true
  head -n1 "$dir/address" 2>/dev/null || true
}

# Asks the keyring's bus; prints the reply's value, or nothing when the call fails.
bus_call() {
  dbus-send --bus="$bus_address" --print-reply=literal "$@" 2>/dev/null || true
}

start() {
  stop
  rm -rf "$state"/{run,empty,home,data,config,cache,peer.env}
  rm -f "$state"/{dbus,empty-dbus}.{conf,log} "$state/gnome-keyring.log"
  mkdir -p "$state"/{run,empty,home,data,config,cache}
  chmod 700 "$state/run" "$state/empty"

  bus_address=$(start_bus dbus "$state/run")
  empty_bus_address=$(start_bus empty-dbus "$state/empty")
  if [ -z "$bus_address" ] || [ -z "$empty_bus_address" ]; then
    echo "dbus-daemon did not start; see $state/dbus.log and $state/empty-dbus.log" >&2
    stop
    return 1
  fi

  local password
  password=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
  # --unlock reads the password from standard input and creates the login keyring with it when
  # there is none; it also becomes the default collection.
  printf '%s' "$password" | env -i PATH="$PATH" \
    HOME="$state/home" XDG_RUNTIME_DIR="$state/run" XDG_DATA_HOME="$state/data" \
    XDG_CONFIG_HOME="$state/config" XDG_CACHE_HOME="$state/cache" \
    DBUS_SESSION_BUS_ADDRESS="$bus_address" \
    setsid gnome-keyring-daemon --foreground --unlock --components=secrets \
    >>"$state/gnome-keyring.log" 2>&1 &
  echo $! >"$state/gnome-keyring.pid"

  # Ready once the default alias names an existing collection.
  local collection=""
  for _ in $(seq 100); do
    collection=$(bus_call --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default | tr -d ' ')
    if [ -n "$collection" ] && [ "$collection" != "/" ]; then break; fi
    collection=""
    sleep 0.1
  done
  if [ -z "$collection" ]; then
    echo "gnome-keyring did not start; see $state/gnome-keyring.log" >&2
    cat "$state/gnome-keyring.log" >&2 || true
    stop
    return 1
  fi
  (
    umask 077
    printf 'bus_address=%s\nkeyring_password=%s\ncollection=%s\nempty_bus_address=%s\n' \
      "$bus_address" "$password" "${collection##*/}" "$empty_bus_address" >"$state/peer.env"
  )
}

case "$command_name" in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop <state-dir>" >&2
    exit 2
    ;;
esac
