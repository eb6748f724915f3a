#!/usr/bin/env bash
# Dovecot as dovecot.sh starts it (same peer.env), announcing after login UIDPLUS but not MOVE: a
# server on which moves must be made without the MOVE command.
#   dovecot-nomove.sh start|stop <state-dir>
set -euo pipefail
export QUORVANE_DOVECOT_IMAP_CAPABILITY="IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT THREAD=REFERENCES MULTIAPPEND UNSELECT CHILDREN NAMESPACE LITERAL+ UIDPLUS"
exec "$(cd "$(dirname "$0")" && pwd)/dovecot.sh" "$@"
