#!/usr/bin/env bash
# Dovecot on loopback for the IMAP and POP3 tests, with its own configuration, users, mail and
# certificates in the state directory; no system service or system configuration is touched.
#   dovecot.sh start <state-dir>   starts it and writes <state-dir>/peer.env and <state-dir>/ca.pem
#   dovecot.sh stop <state-dir>    stops it
# peer.env (key=value lines): host, imap_port (STARTTLS), imaps_port (implicit TLS), pop3_port
# (STARTTLS), pop3s_port (implicit TLS), user, password, user2, password2, ca (path of the CA PEM),
# spare_users (blank-separated names) and spare_password: empty mailboxes, one per test that writes,
# so that tests running side by side never see each other's folders (a test that needs one takes
# the next name at the end: the others' indices stay); home (the folder that holds
# each user's Maildir), pop_users (how many), pop_password.
# The server certificate is valid for localhost, 127.0.0.1 and ::1. With QUORVANE_PEER_STANDARD_PORTS=1
# the ports are 143, 993, 110 and 995 (peer_lib.sh).
# The mailbox of `user`: INBOX with three messages and the folder Archive with two; `user2` starts
# empty; `user3` starts empty too and is the account whose Maildir the reading tests fill directly
# (maildir3 is its path; files put there must belong to maildir_owner). The users pop1 to pop9 (one
# password, pop_password) start empty, one per POP3 test that fills or changes its own mailbox on
# disk while the server runs. The folders Outgoing, Binned, Everything, Starred, Kept, Unwanted and
# Unsent carry special-use attributes when they exist; none exists at the start.
# QUORVANE_DOVECOT_IMAP_CAPABILITY, when set, replaces the capability list announced after
# login (dovecot-lean.sh uses it to pose as an older server). QUORVANE_DOVECOT_HIGH_PERFORMANCE=1
# runs Dovecot the way a busy production host is tuned: login processes that stay and serve many
# connections (the high-performance login mode) and mail processes that are kept ready and reused for
# up to 100 sign-ins, instead of one new login and one new mail process per connection, and Maildir
# folders that are rescanned only when their directory changed unexpectedly (maildir_very_dirty_syncs:
# Dovecot is the only program delivering to them). The benchmarks use it; the tests keep Dovecot's
# defaults. Run as root, the mail processes run as the dovecot system user; otherwise as the caller.
# Where that user cannot reach the state directory, it lives in a folder of its own (peer_init in
# peer_lib.sh).
# QUORVANE_DOVECOT_COMMAND_LOG=<file> writes one line per IMAP command each session finished
# ("Command finished: UID FETCH ...", with the session's id) into that file, so that the commands of
# two clients over the same mailbox can be compared; the mail itself is not logged.
# QUORVANE_DOVECOT_COMMAND_STATS=1 keeps in Dovecot's statistics service, read with
# `doveadm -c <state-dir>/dovecot.conf stats dump`, the IMAP commands by name with the time Dovecot
# spent running them (metrics "imap_command_<name>", spaces in the name written as "_", field
# running_usecs): the same comparison without a log line per command.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=peer_lib.sh
source "$here/peer_lib.sh"
peer_init --own-users "$@"

dovecot_bin=$(command -v dovecot || echo /usr/sbin/dovecot)

stop() {
  if [ -f "$state/dovecot.conf" ] && [ -f "$state/run/master.pid" ]; then
    "$dovecot_bin" -c "$state/dovecot.conf" stop 2>/dev/null || true
  fi
  stop_pid_file "$state/run/master.pid"
}

# seed_message <maildir folder> <file name> <from> <subject> <date> <body>
seed_message() {
  local folder=$1 name=$2 from=$3 subject=$4 date=$5 body=$6
  printf 'From: %s\r\nTo: Alice Example <alice@localhost>\r\nSubject: %s\r\nDate: %s\r\nMessage-ID: <%s@peer.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n' \
    "$from" "$subject" "$date" "$name" "$body" >"$folder/cur/$name:2,S"
}

seed_mailbox() {
  local maildir=$1
  mkdir -p "$maildir"/{cur,new,tmp} "$maildir/.Archive"/{cur,new,tmp}
  seed_message "$maildir" 1700000001.M1P1.peer "Bob <bob@peer.test>" "Lunch on Friday" \
    "Mon, 13 Nov 2023 10:00:00 +0000" "Shall we meet at noon?"
  seed_message "$maildir" 1700000002.M2P1.peer "Carol <carol@peer.test>" "Quarterly report" \
    "Tue, 14 Nov 2023 09:30:00 +0100" "The report is attached in spirit."
  seed_message "$maildir" 1700000003.M3P1.peer "Dave <dave@peer.test>" "Grüße aus Köln" \
    "Wed, 15 Nov 2023 18:45:00 +0100" "Viele Grüße!"
  seed_message "$maildir/.Archive" 1600000001.M1P1.peer "Bob <bob@peer.test>" "Old thread" \
    "Sun, 13 Sep 2020 12:00:00 +0000" "From the archive."
  seed_message "$maildir/.Archive" 1600000002.M2P1.peer "Erin <erin@peer.test>" "Older thread" \
    "Mon, 14 Sep 2020 12:00:00 +0000" "Also from the archive."
  printf 'Archive\n' >"$maildir/subscriptions"
}

# Login and mail processes that stay and serve many connections (Dovecot's high-performance login
# mode, and mail processes reused for up to 100 sign-ins), instead of a new login and a new mail
# process per connection: how busy production hosts run it, and what keeps a test that opens a session
# per message from spending its time in fork and exec. Every peer runs so.
reused_processes() {
  local spare=$1
  cat <<SERVICES
service imap-login {
  service_count = 0
  process_min_avail = $spare
}
service pop3-login {
  service_count = 0
  process_min_avail = $spare
}
service imap {
  service_count = 100
  process_min_avail = $spare
}
service pop3 {
  service_count = 100
  process_min_avail = $spare
}
SERVICES
}

# The settings of QUORVANE_DOVECOT_COMMAND_LOG: Dovecot's debug line of each finished IMAP command.
command_log() {
  printf 'log_debug = event=imap_command_finished\ndebug_log_path = %s\n' "$QUORVANE_DOVECOT_COMMAND_LOG"
}

# The settings of QUORVANE_DOVECOT_COMMAND_STATS: finished IMAP commands by name.
command_stats() {
  cat <<'METRICS'
metric imap_command {
  filter = event=imap_command_finished
  fields = running_usecs
  group_by = cmd_name
}
METRICS
}

# The settings of QUORVANE_DOVECOT_HIGH_PERFORMANCE (Dovecot merges repeated service blocks): more
# spare processes, and Maildir folders rescanned only when their directory changed unexpectedly
# (maildir_very_dirty_syncs: right only where Dovecot alone delivers, so not for the tests, which
# write Maildir files themselves).
high_performance() {
  printf 'maildir_very_dirty_syncs = yes\n'
  reused_processes "$(nproc)"
}

start() {
  stop
  rm -rf "${state:?}"/{run,lib,home,tls,peer.env,ca.pem,passwd,dovecot.conf,dovecot.log}
  mkdir -p "$state"/{run,lib,home}

  local run_user run_group uid gid
  if [ "$(id -u)" -eq 0 ]; then
    run_user=dovecot
    run_group=dovecot
  else
    run_user=$(id -un)
    run_group=$(id -gn)
  fi
  uid=$(id -u "$run_user")
  gid=$(getent group "$run_group" | cut -d: -f3)

  make_ca "$state/tls"
  cp "$state/tls/ca.pem" "$state/ca.pem"

  local password password2 password3
  password="alice-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  password2="bob-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  password3="carol-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  printf 'alice:{PLAIN}%s::::::\nbob:{PLAIN}%s::::::\ncarol:{PLAIN}%s::::::\n' \
    "$password" "$password2" "$password3" >"$state/passwd"
  # carol is user3; the spare mailboxes are others.
  local spare_users="dave erin frank grace heidi ivan judy kim lars mona nora olaf pia peggy quinn rosa sam tina uwe vera walt zelda yann" spare_password spare
  spare_password="spare-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  for spare in $spare_users; do
    printf '%s:{PLAIN}%s::::::\n' "$spare" "$spare_password" >>"$state/passwd"
    mkdir -p "$state/home/$spare/Maildir"/{cur,new,tmp}
  done
  local pop_password pop_users=9
  pop_password="pop-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  for i in $(seq 1 "$pop_users"); do
    printf 'pop%s:{PLAIN}%s::::::\n' "$i" "$pop_password" >>"$state/passwd"
    mkdir -p "$state/home/pop$i/Maildir"/{cur,new,tmp}
  done
  chmod 644 "$state/passwd"

  seed_mailbox "$state/home/alice/Maildir"
  mkdir -p "$state/home/bob/Maildir"/{cur,new,tmp} "$state/home/carol/Maildir"/{cur,new,tmp}
  if [ "$(id -u)" -eq 0 ]; then chown -R "$run_user:$run_group" "$state/home" "$state/lib"; fi

  local imap_port imaps_port pop3_port pop3s_port
  for _ in 1 2 3; do
    local ports
    if [ "$standard_ports" = 1 ]; then
      ports=(143 993 110 995)
    else
      mapfile -t ports < <(free_ports 4)
    fi
    imap_port=${ports[0]} imaps_port=${ports[1]} pop3_port=${ports[2]} pop3s_port=${ports[3]}
    cat >"$state/dovecot.conf" <<CONF
# Generated by tests/peers/dovecot.sh for one test run.
base_dir = $state/run
state_dir = $state/lib
instance_name = quorvane-peer-$imap_port
log_path = $state/dovecot.log
info_log_path = $state/dovecot.log
${QUORVANE_DOVECOT_COMMAND_LOG:+$(command_log)}
${QUORVANE_DOVECOT_COMMAND_STATS:+$(command_stats)}
protocols = imap pop3
listen = 127.0.0.1
ssl = required
ssl_cert = <$state/tls/server.pem
ssl_key = <$state/tls/server.key
ssl_min_protocol = TLSv1.2
# Loopback counts as secure to Dovecot; require TLS before any login all the same, like a real host.
disable_plaintext_auth = yes
auth_mechanisms = plain login
default_login_user = $run_user
default_internal_user = $run_user
default_internal_group = $run_group
first_valid_uid = $uid
last_valid_uid = $uid
first_valid_gid = 0
mail_location = maildir:~/Maildir
${QUORVANE_DOVECOT_IMAP_CAPABILITY:+imap_capability = $QUORVANE_DOVECOT_IMAP_CAPABILITY}
pop3_uidl_format = %08Xu%08Xv
namespace inbox {
  inbox = yes
  mailbox Outgoing {
    special_use = \\Sent
  }
  mailbox Binned {
    special_use = \\Trash
  }
  mailbox Everything {
    special_use = \\All
  }
  mailbox Starred {
    special_use = \\Flagged
  }
  mailbox Kept {
    special_use = \\Archive
  }
  mailbox Unwanted {
    special_use = \\Junk
  }
  mailbox Unsent {
    special_use = \\Drafts
  }
}
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%n $state/passwd
}
userdb {
  driver = passwd-file
  args = username_format=%n $state/passwd
  default_fields = uid=$uid gid=$gid home=$state/home/%n
}
# No chroot: it needs root and buys nothing in a test.
service imap-login {
  chroot =
  inet_listener imap {
    port = $imap_port
  }
  inet_listener imaps {
    port = $imaps_port
    ssl = yes
  }
}
service pop3-login {
  chroot =
  inet_listener pop3 {
    port = $pop3_port
  }
  inet_listener pop3s {
    port = $pop3s_port
    ssl = yes
  }
}
# Every test signs in from 127.0.0.1, and several try wrong passwords on purpose: with Dovecot's
# penalty per address (logins delayed up to 15 seconds after failures) one test's failures would slow
# the sign-ins of every other test running at the same time. A failed login still waits its 2 seconds.
service anvil {
  chroot =
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
$(reused_processes 1)
${QUORVANE_DOVECOT_HIGH_PERFORMANCE:+$(high_performance)}
service stats {
  unix_listener stats-reader {
    user = $run_user
  }
  unix_listener stats-writer {
    user = $run_user
  }
}
CONF
    if "$dovecot_bin" -c "$state/dovecot.conf" >>"$state/start.log" 2>&1 &&
      wait_for_port "$imap_port" dovecot && wait_for_port "$imaps_port" dovecot &&
      wait_for_port "$pop3_port" dovecot && wait_for_port "$pop3s_port" dovecot; then
      cat >"$state/peer.env" <<ENV
host=localhost
imap_port=$imap_port
imaps_port=$imaps_port
pop3_port=$pop3_port
pop3s_port=$pop3s_port
user=alice
password=$password
user2=bob
password2=$password2
user3=carol
password3=$password3
maildir3=$state/home/carol/Maildir
maildir_owner=$run_user:$run_group
spare_users=$spare_users
spare_password=$spare_password
ca=$state/ca.pem
home=$state/home
pop_users=$pop_users
pop_password=$pop_password
ENV
      return 0
    fi
    stop
  done
  echo "dovecot did not start; see $state/dovecot.log and $state/start.log" >&2
  cat "$state/start.log" >&2 || true
  tail -20 "$state/dovecot.log" >&2 || true
  return 1
}

peer_run
