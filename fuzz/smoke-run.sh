#!/usr/bin/env bash
# The smoke run of one fuzz target (CTest's fuzz-smoke-<name>): every committed input of the target's
# corpus, then a fixed number of inputs explored from a fixed seed. It gives the same verdict for the
# same commit on every machine and in every run: it starts from the committed corpus alone, keeps
# nothing for the next run, and counts inputs rather than time, so that a busy machine changes only how
# long it takes, never what it tries.
#
#   smoke-run.sh <fuzz target> <committed corpus folder> <inputs to explore>
#
# Its work folder (the list of inputs, libFuzzer's log, what a failure leaves) is made under $TMPDIR
# and removed after a passing run; after a failing one it is kept and named. The test command's
# TMPDIR is its run folder, kept and named with it.
set -euo pipefail

fuzzer=$(realpath "$1")
corpus=$(realpath "$2")
explore=$3

# Any fixed seed will do; a change of it is a change of what every smoke run tries.
seed=1
# The same bounds as a campaign of scripts/fuzz: a committed input is never longer than this, and an
# input that holds more memory than this, or one that takes longer than a minute, is a failure (a
# hang; a minute leaves room for a machine many times busier than an idle one).
max_len=65536
rss_limit_mb=2048
input_timeout=60

if [ ! -d "$2" ]; then
  echo "$0: no corpus folder $2" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-smoke-$(basename "$fuzzer").XXXXXX")
on_exit() {
  local status=$?
  if [ "$status" -eq 0 ]; then
    rm -rf "$work"
  else
    echo "$0: the smoke run's work folder is kept: $work" >&2
  fi
}
trap on_exit EXIT

# The run takes nothing from its caller but its arguments. Its work folder is its working folder,
# where it reaches the target and the corpus through links, so that no path of the checkout or the
# temporary folder lies in its arguments, its environment or libFuzzer's list of inputs; its
# environment is a fixed one (a proxy setting, for one, would send http_answer's requests elsewhere).
cd "$work"
ln -s "$fuzzer" target
ln -s "$corpus" corpus

# The committed inputs, read from the folder now, so that an input added to it needs no new
# configure. libFuzzer reads a folder in the order the file system lists it, which differs from
# machine to machine, and shuffles its inputs at start-up; a list in an order of our own, with the
# shuffle off, runs them in the same order everywhere. libFuzzer then sorts them by size (stable, so
# our order stays among inputs of one size) and takes its list from the end, which is why it is
# written in reverse. Names are joined by commas, so a name must not hold one.
mapfile -d '' inputs < <(find -L corpus -type f -print0 | LC_ALL=C sort -z -r)
if [ ${#inputs[@]} -eq 0 ]; then
  echo "$0: $corpus holds no input" >&2
  exit 1
fi
# libFuzzer cuts a longer input to -max_len without a word, and leaves out an empty one (it runs the
# empty input first anyway): the first would run another input than the one committed.
non_empty=0
for input in "${inputs[@]}"; do
  case "$input" in
    *,* | *$'\n'*)
      echo "$0: $corpus/${input#corpus/}: libFuzzer's list of inputs cannot hold a name with a comma or a line break" >&2
      exit 1
      ;;
  esac
  size=$(stat -L -c %s "$input")
  if [ "$size" -gt "$max_len" ]; then
    echo "$0: $corpus/${input#corpus/} has $size bytes, more than the $max_len a fuzz input may have" >&2
    exit 1
  fi
  if [ "$size" -gt 0 ]; then non_empty=$((non_empty + 1)); fi
done
(
  IFS=,
  printf '%s' "${inputs[*]}"
) >inputs

# Where the target runs also decides what it tries. Comparisons of addresses (a pointer against the end
# of its buffer) decide branches of the code: with the stack, the libraries and the mappings at new
# addresses at each start, two runs of one seed part after a few thousand inputs. Without that
# randomisation (setarch -R), and with the same arguments, environment and stack limit (where the
# mappings begin), the branches go the same way in every run. libFuzzer also writes new inputs from
# a table of the values the code compared, which takes in heap addresses, and those still differ from
# run to run (two runs of ews_answers part on one); the smoke run does without that table
# (-use_cmp=0), which campaigns (scripts/fuzz) use. A machine that refuses to run without address
# randomisation (a container's seccomp profile) still runs every committed input, but what it
# explores may differ from run to run.
fixed_addresses=(setarch "$(uname -m)" -R)
if ! "${fixed_addresses[@]}" true 2>/dev/null; then
  echo "$0: warning: this machine does not let a program run without address randomisation (setarch -R); the inputs explored here differ from run to run" >&2
  fixed_addresses=()
fi
ulimit -S -s 8192 2>/dev/null || true

# libFuzzer counts every input it runs: the empty one, the committed ones, then those it explores.
runs=$((1 + non_empty + explore))
status=0
env -i PATH=/usr/bin:/bin "${fixed_addresses[@]}" ./target -seed="$seed" -runs="$runs" \
  -max_len="$max_len" -rss_limit_mb="$rss_limit_mb" -timeout="$input_timeout" -shuffle=0 -prefer_small=1 \
  -reload=0 -use_cmp=0 -print_funcs=0 -artifact_prefix=./ -seed_inputs=@inputs 2>&1 | tee log || status=$?
if [ "$status" -ne 0 ]; then
  exit "$status"
fi

# What it ran must be what was asked: every committed input (libFuzzer names how many it read) and
# the given number of inputs in all.
read_inputs=$(sed -n 's/^INFO: seed corpus: files: \([0-9]*\) .*/\1/p' log)
if [ "$non_empty" -gt 0 ] && [ "$read_inputs" != "$non_empty" ]; then
  echo "$0: libFuzzer read ${read_inputs:-no} committed inputs of the $non_empty in $corpus" >&2
  exit 1
fi
if ! grep -q "^#${runs}[[:space:]]*DONE " log; then
  echo "$0: libFuzzer did not end after the $runs inputs it was given" >&2
  exit 1
fi
