#!/bin/bash
# The FAMLIN logistic and Poisson steps and the DOSRES probit step of
# bench/proc against a hand-written loop doing the same arithmetic
# (glm_loop_bench.cc) on the same data, in turn, REPEATS times, both pinned
# to the one core CORE (default 0). Usage, from the top of a built tree:
#   bash bench/famlin/loop_bench.sh [REPEATS] [CASES...]
# The data are bench/proc's at N = 10^6 (drawn by proc_bench.R when
# missing, in $TMPDIR/qor_proc_bench_1000000). Ours is the procedure step's
# time from the log (the DATA step is not counted); the loop's includes its
# copy of the columns into rows. Prints the medians, ours/loop, and both
# sides' deviance (-2 log-likelihood for the probit) and first slope.
set -euo pipefail
REPEATS=${1:-3}; shift || true
CASES=${*:-logistic poisson dosres}
top=$(cd "$(dirname "$0")/../.." && pwd)
qor=$top/build/bin/qor
loop=$top/build/bench/glm_loop_bench
pin="taskset -c ${CORE:-0}"
N=1000000
dir=${TMPDIR:-/tmp}/qor_proc_bench_$N
[ -f "$dir/sem.csv" ] || $pin Rscript "$top/bench/proc/proc_bench.R" write "$dir" "$N"

xs=" x1 x2 x3 x4 x5 x6 x7 x8 x9 x10"
program() {
  case $1 in
    logistic) printf 'data d;\n  infile "%s/glm.csv" dsd firstobs=2;\n  input%s yb yp t c;\nrun;\n' "$dir" "$xs"
      printf 'proc famlin data=d descending;\n  model yb =%s / dist=binomial;\nrun;\n' "$xs" ;;
    poisson) printf 'data d;\n  infile "%s/glm.csv" dsd firstobs=2;\n  input%s yb yp t c;\nrun;\n' "$dir" "$xs"
      printf 'proc famlin data=d;\n  model yp =%s / dist=poisson;\nrun;\n' "$xs" ;;
    dosres) printf 'data d;\n  infile "%s/dosres.csv" dsd firstobs=2;\n  input dose y;\n  one = 1;\nrun;\n' "$dir"
      printf 'proc dosres data=d ln;\n  model y/one = dose / d=normal;\nrun;\n' ;;
  esac
}
# The loop's arguments: its model, the file and the passes the procedure
# takes on these data (FAMLIN: 7 and 8 evaluations with derivatives after
# its start; DOSRES: 7 Newton steps, each with a pass of the log-likelihood
# alone).
loop_args() {
  case $1 in
    logistic) echo "logistic $dir/glm.csv 7" ;;
    poisson) echo "poisson $dir/glm.csv 8" ;;
    dosres) echo "probit $dir/dosres.csv 7" ;;
  esac
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

printf '%-9s %9s %9s %9s   %s\n' case ours_s loop_s ours/loop "results (ours; loop)"
for c in $CASES; do
  w=$dir/loop_$c
  mkdir -p "$w"; program "$c" > "$w/bench.qor"
  o=""; l=""; lres=""
  for i in $(seq 1 "$REPEATS"); do
    (cd "$w" && $pin "$qor" bench.qor --work work > listing 2> log) || { echo "$c FAILED (see $w/log)"; continue 2; }
    o="$o $(sed -n 's/.*The step \([A-Z]*\) ended after \([0-9.e+-]*\) seconds.*/\2/p' "$w/log" | tail -1)"
    # shellcheck disable=SC2046
    line=$($pin "$loop" $(loop_args "$c"))
    l="$l $(echo "$line" | sed -n 's/.*loop_seconds=\([0-9.]*\).*/\1/p')"
    lres=$(echo "$line" | sed 's/.*loop_seconds=[0-9.]* //')
  done
  om=$(echo "$o" | median); lm=$(echo "$l" | median)
  case $c in
    dosres) ores="-2LL=$(awk '/Log Likelihood/ {print -2 * $3}' "$w/listing") b1=$(awk '/^Ln\(dose\)/ {print $3; exit}' "$w/listing")" ;;
    *) ores="deviance=$(awk '/^ *Deviance / {print $3}' "$w/listing") b1=$(awk '/^x1 / {print $3}' "$w/listing")" ;;
  esac
  printf '%-9s %9s %9s %9.2f   %s; %s\n' "$c" "$om" "$lm" "$(echo "$om $lm" | awk '{print $1 / $2}')" "$ores" "$lres"
done
