#!/usr/bin/env bash
# Dovecot as dovecot.sh starts it (same peer.env), announcing after login only what an older server
# would: no UIDPLUS, MOVE, SPECIAL-USE, CONDSTORE or QRESYNC.
#   dovecot-lean.sh start|stop <state-dir>
set -euo pipefail
export QUORVANE_DOVECOT_IMAP_CAPABILITY="IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT THREAD=REFERENCES MULTIAPPEND UNSELECT CHILDREN NAMESPACE LITERAL+"
exec "$(cd "$(dirname "$0")" && pwd)/dovecot.sh" "$@"
