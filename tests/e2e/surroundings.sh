# shellcheck shell=bash
# Sourced by the scripts that run the real program from a test (run-smoke.sh for the window's
# drivers, run-program-crash.sh, run-cloud-crash.sh): surroundings of the program's own, so that it never touches the user's display,
# profile, keyring or session bus:
#   - an Xvfb display (chosen by Xvfb itself, no TCP);
#   - gnome-keyring's Secret Service on a private D-Bus bus (tests/peers/gnome-keyring.sh);
#   - XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR in the work folder, so the
#     profile "vantrel-daderized-migration/profile-default" is created there; XDG_RUNTIME_DIR in a
#     folder of its own higher up where the work folder lies too deep for the sockets made in it.
# start_surroundings <work folder> <peers folder> sets them up and exports the environment;
# stop_surroundings ends what it started (call it from the script's exit trap).

surroundings_xvfb_pid=""
surroundings_work=""
surroundings_peers=""
surroundings_runtime=""

# The longest path of XDG_RUNTIME_DIR that leaves room for the sockets the program makes below it
# (WebKit's webkitgtk/bus-proxy-XXXXXX, 26 bytes) within a socket's 107: a work folder in the
# temporary folder of a test run, inside that of the namespace of netns.sh, is deeper than that.
surroundings_runtime_limit=64

stop_surroundings() {
  if [ -n "$surroundings_xvfb_pid" ]; then
    kill "$surroundings_xvfb_pid" 2>/dev/null || true
    wait "$surroundings_xvfb_pid" 2>/dev/null || true
  fi
  if [ -n "$surroundings_work" ]; then
    "$surroundings_peers/gnome-keyring.sh" stop "$surroundings_work/keyring" >/dev/null 2>&1 || true
  fi
  if [ -n "$surroundings_runtime" ] && [ "$surroundings_runtime" != "$surroundings_work/runtime" ]; then
    rm -rf "$surroundings_runtime"
  fi
}

start_surroundings() {
  surroundings_work=$1
  surroundings_peers=$2
  local work=$1
  mkdir -p "$work"/{data,config,cache,runtime,keyring,test}
  chmod 700 "$work"/{data,config,cache,runtime,keyring,test}
  surroundings_runtime=$work/runtime
  if [ ${#surroundings_runtime} -gt "$surroundings_runtime_limit" ]; then
    # At the top of the temporary folder (a test run's own, removed with it also when the test is
    # killed), or in /tmp where even that lies too deep.
    surroundings_runtime=$(mktemp -d "${TMPDIR:-/tmp}/xdg.XXXXXX")
    if [ ${#surroundings_runtime} -gt "$surroundings_runtime_limit" ]; then
      rmdir "$surroundings_runtime"
      surroundings_runtime=$(mktemp -d /tmp/quorvane-runtime.XXXXXX)
    fi
  fi

  exec 3>"$work/display"
  # -noreset: the tests start the program again and again, and a server that resets when its last
  # client goes turns the next connection away now and then on a busy machine ("cannot open
  # display"; 6 of 450 clients at a load of 40, none without the reset).
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  surroundings_xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  if [ ! -s "$work/display" ]; then
    echo "Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    return 1
  fi

  "$surroundings_peers/gnome-keyring.sh" start "$work/keyring"
  local bus_address
  bus_address=$(sed -n 's/^bus_address=//p' "$work/keyring/peer.env")

  export DISPLAY=":$(head -n1 "$work/display")"
  unset WAYLAND_DISPLAY
  export DBUS_SESSION_BUS_ADDRESS="$bus_address"
  export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
  export XDG_RUNTIME_DIR="$surroundings_runtime"
  export GTK_A11Y=none NO_AT_BRIDGE=1
}
