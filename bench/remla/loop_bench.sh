#!/usr/bin/env bash
# REMLA's random intercept (bench/proc's case remla: 10^5 observations of
# 10^3 subjects, REML, y = x) against a hand-written loop doing the same
# arithmetic (remla_loop_bench, see loop_bench.cc), both pinned to the one
# core CORE (default 0), alternating, REPEATS times each; prints both
# medians, their ratio and the results of both sides, which must agree.
#   bash bench/remla/loop_bench.sh [REPEATS]
# From the top of a built tree; the data are bench/proc's (N = 10^6, in
# $TMPDIR/qor_proc_bench_1000000, written by proc_bench.R when missing).
set -euo pipefail
REPEATS=${1:-5}
top=$(cd "$(dirname "$0")/../.." && pwd)
pin="taskset -c ${CORE:-0}"
dir=${TMPDIR:-/tmp}/qor_proc_bench_1000000
[ -f "$dir/remla.csv" ] || $pin Rscript "$top/bench/proc/proc_bench.R" write "$dir" 1000000
w=$dir/run_remla_loop
mkdir -p "$w"
cat > "$w/bench.qor" <<QOR
data d;
  infile "$dir/remla.csv" dsd firstobs=2;
  input subj x y;
run;
proc remla data=d;
  class subj;
  model y = x / solution;
  random intercept / subject=subj;
run;
QOR
o=""; l=""
for i in $(seq 1 "$REPEATS"); do
  (cd "$w" && $pin "$top/build/bin/qor" bench.qor --work work > listing 2> log)
  o="$o $(sed -n 's/.*The step REMLA ended after \([0-9.e+-]*\) seconds.*/\1/p' "$w/log")"
  line=$($pin "$top/build/bench/remla_loop_bench" "$dir/remla.csv" 1)
  l="$l $(echo "$line" | sed 's/^seconds=\([0-9.]*\).*/\1/')"
done
med() { tr ' ' '\n' | { grep -E '^[0-9.]+$' || true; } | sort -g | awk '{v[NR]=$1} END {print (NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
mo=$(echo $o | med); ml=$(echo $l | med)
echo "REMLA step: $mo s (median of $REPEATS: $o )"
echo "loop:       $ml s (median of $REPEATS: $l )"
awk -v a="$mo" -v b="$ml" 'BEGIN { printf "ours/loop:  %.1f\n", a / b }'
echo "loop's last run: $line"
echo "step: $(grep -E '^ +-2 Res Log Likelihood' "$w/listing")"
grep -E '^ +(Intercept +subj|Residual +[0-9])' "$w/listing" | sed 's/^ */step: /'
awk '$1 == "x" && NF == 6 { print "step: slope " $2 }' "$w/listing"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
