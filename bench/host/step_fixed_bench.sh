#!/usr/bin/env bash
# The fixed cost of a small procedure step: a DATA step reading 1,000 rows
# and a REMLA random intercept on them (10 subjects), where the host's own
# work (message catalogue, parser, table templates and listing, module load,
# data-set and utility-file services) is a large part of the step. Prints the
# medians of RUNS runs of each step's time as its log reports it, pinned to
# the one core CORE, and with CALLGRIND=1 the instructions of one whole run
# (callgrind) and those of the REMLA module's main.
#   bash bench/host/step_fixed_bench.sh [build folder]
#   CORE=5 RUNS=21 CALLGRIND=1 bash bench/host/step_fixed_bench.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
core="${CORE:-2}"
runs="${RUNS:-15}"
work="${TMPDIR:-/tmp}/qor_step_fixed_bench"
rm -rf "$work"
mkdir -p "$work"
# y = 1 + x + subject effect + noise, from a fixed linear congruential stream.
awk 'BEGIN {
  s = 12345; print "subj,x,y"
  for (i = 1; i <= 1000; ++i) {
    s = (s * 1103515245 + 12345) % 2147483648; x = s / 2147483648
    s = (s * 1103515245 + 12345) % 2147483648; e = s / 2147483648 - 0.5
    subj = (i - 1) % 10 + 1
    printf "%d,%.6f,%.6f\n", subj, x, 1 + x + 0.3 * subj + e
  }
}' >"$work/remla.csv"
cat >"$work/s.qor" <<QOR
data d;
  infile "$work/remla.csv" dsd firstobs=2;
  input subj x y;
run;
proc remla data=d;
  class subj;
  model y = x / solution;
  random intercept / subject=subj;
run;
QOR
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
step_time() { sed -n "s/.*The step $1 ended after \([0-9.e+-]*\) seconds.*/\1/p" "$work/log"; }
data=""; remla=""
for i in $(seq 1 "$runs"); do
  (cd "$work" && taskset -c "$core" "$build/bin/qor" s.qor --work work >listing 2>log)
  data="$data $(step_time DATA)"
  remla="$remla $(step_time REMLA)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "DATA step:  $(echo $data | tr ' ' '\n' | median) s (median of $runs:$data)"
echo "REMLA step: $(echo $remla | tr ' ' '\n' | median) s (median of $runs:$remla)"
if [ "${CALLGRIND:-0}" = 1 ]; then
  (cd "$work" && rm -rf work && valgrind --tool=callgrind --callgrind-out-file=cg.out \
    "$build/bin/qor" s.qor --work work >/dev/null 2>cg.log)
  echo "instructions, whole run: $(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/cg.log")"
  callgrind_annotate --inclusive=yes "$work/cg.out" 2>/dev/null |
    awk '/\?\?\?:qorremla \[/ { gsub(",", "", $1); print "instructions, REMLA module main (the host services it calls included): " $1; exit }'
fi
