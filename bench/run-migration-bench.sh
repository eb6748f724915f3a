#!/usr/bin/env bash
# Runs the whole-migration benchmark (bench_migration, release preset) the ways its figures are
# wanted, each run in a process of its own so that each peak memory is its own:
#   1. the full mailbox (QUORVANE_BENCH_FULL, 10,000 messages by default: about 200 MB) with no
#      added latency, beside mbsync;
#   2. the peak memory at a smaller mailbox (QUORVANE_BENCH_SMALL, 2,000 by default), to see whether
#      it grows with the mailbox; QUORVANE_BENCH_LARGE=1 adds a run at 50,000 messages;
#   3. a smaller mailbox (QUORVANE_BENCH_LATENCY_MESSAGES, 300 by default) inside a network namespace
#      whose loopback delays every packet by 20 ms (netem), so each round trip takes 40 ms more; the
#      servers are started inside that namespace too. Needs root (unshare, tc). A kernel without
#      netem gets the same delay from the benchmark's own relay (QUORVANE_BENCH_DELAY_MS=20, each
#      direction), through which every connection then goes.
# Each run starts its own Dovecot (tests/peers/dovecot.sh) and scripted JMAP server.
#
# QUORVANE_BENCH_LEVERS=N runs instead each lever of migration_levers.hpp off on its own and all of
# them on, N times each (to give the minimum and median on a machine that is not quiet), at
# QUORVANE_BENCH_LEVER_MESSAGES messages (1,000 by default): the journal's sync and the single parse
# in our migration, the IMAP pipelining and JMAP batching in the floor (where the exchanges are made
# raw), and the pipelining once more through the relay with 20 ms each way
# (QUORVANE_BENCH_LATENCY_MESSAGES, 300 by default). Each run prints its own table, and
# summarize-levers.py the minimum and median of each setting's runs at the end.
#
#   bench/run-migration-bench.sh [build folder, default build/release]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
bench="$build/bench/bench_migration"
[ -x "$bench" ] || { echo "build it first: ./scripts/build release --target bench_migration" >&2; exit 1; }

if [ -n "${QUORVANE_BENCH_LEVERS:-}" ]; then
  messages=${QUORVANE_BENCH_LEVER_MESSAGES:-1000}
  latency_messages=${QUORVANE_BENCH_LATENCY_MESSAGES:-300}
  lever() {
    local off=$1 filter=$2 count=$3 delay=$4
    echo "== $count messages, levers off: ${off:-none}, runs: $filter, ${delay} ms each way"
    QUORVANE_BENCH_MESSAGES=$count QUORVANE_BENCH_OFF=$off QUORVANE_BENCH_DELAY_MS=$delay \
      "$bench" --benchmark_filter="$filter|BM_Ratio" --benchmark_counters_tabular=true
  }
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  for _ in $(seq "$QUORVANE_BENCH_LEVERS"); do
    lever "" "BM_OursWholeMigration|BM_Floor" "$messages" 0
    lever sync BM_OursWholeMigration "$messages" 0
    lever parse BM_OursWholeMigration "$messages" 0
    lever pipelining BM_Floor "$messages" 0
    lever batching BM_Floor "$messages" 0
    lever "" BM_Floor "$latency_messages" 20
    lever pipelining BM_Floor "$latency_messages" 20
  done | tee "$log"
  echo "== Minimum and median of each setting's runs"
  python3 "$here/summarize-levers.py" "$log"
  exit 0
fi

run() {
  local messages=$1 label=$2
  echo "== $messages messages, $label"
  QUORVANE_BENCH_MESSAGES=$messages QUORVANE_BENCH_LABEL=$label "$bench" --benchmark_counters_tabular=true
}

run "${QUORVANE_BENCH_FULL:-10000}" "no added latency"
run "${QUORVANE_BENCH_SMALL:-2000}" "no added latency"
if [ -n "${QUORVANE_BENCH_LARGE:-}" ]; then run 50000 "no added latency"; fi

latency_messages=${QUORVANE_BENCH_LATENCY_MESSAGES:-300}
if unshare --net bash -c 'ip link set lo up && tc qdisc add dev lo root netem delay 20ms' 2>/dev/null; then
  echo "== $latency_messages messages, 20 ms netem delay on loopback"
  unshare --net bash -c '
    set -euo pipefail
    ip link set lo up
    tc qdisc add dev lo root netem delay 20ms
    QUORVANE_BENCH_MESSAGES='"$latency_messages"' QUORVANE_BENCH_LABEL="20 ms netem delay on loopback" \
      "'"$bench"'" --benchmark_counters_tabular=true
  '
else
  echo "== $latency_messages messages, 20 ms each way through the relay (this kernel has no netem)"
  QUORVANE_BENCH_MESSAGES=$latency_messages QUORVANE_BENCH_DELAY_MS=20 \
    QUORVANE_BENCH_LABEL="20 ms each way through a delaying relay" "$bench" --benchmark_counters_tabular=true
fi
