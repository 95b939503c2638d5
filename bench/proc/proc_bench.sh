#!/usr/bin/env bash
# Each procedure's step against its R counterpart on the same generated data,
# in one run, alternating, REPEATS times each; prints both medians and the
# ratio R/ours (above 1: ours is faster), with the load average.
#   bash bench/proc/proc_bench.sh [N] [REPEATS] [CASES...]
# From the top of a built tree (build/bin/qor). N (default 10^6) is the row
# count of the large cases; proc_bench.R scales the others from it (REMLA,
# DOSRES, KURV, SEMRA: N/10 rows; GEE: N/100 clusters of 5; HIERGRP: N/200
# points). Ours is the step time the log reports (the DATA step that reads
# the CSV file is not counted, except in the case infile, which times it);
# R's excludes reading the file. Each line also shows a result of both
# sides, which must agree. Run at N = 10^4, 10^5 and 10^6 to see how the
# times grow (OURS_ONLY=1 skips R). Both sides run pinned to the one core
# CORE (default 0), so that neither gains from threads the other lacks
# (fread reads with one thread).
set -euo pipefail
N=${1:-1000000}; REPEATS=${2:-3}; shift 2 || true
CASES=${*:-infile fread oneway twoway reg lsmeans remla logistic poisson gee timefit dosres tabfit ward average kurv semra}
top=$(cd "$(dirname "$0")/../.." && pwd)
qor=$top/build/bin/qor
pin="taskset -c ${CORE:-0}"
dir=${TMPDIR:-/tmp}/qor_proc_bench_$N
[ -f "$dir/sem.csv" ] || $pin Rscript "$top/bench/proc/proc_bench.R" write "$dir" "$N"

input() { printf 'data d;\n  infile "%s/%s" dsd firstobs=2;\n  input %s;\nrun;\n' "$dir" "$1" "$2"; }
xs() { local s="" i; for i in $(seq 1 "$1"); do s="$s x$i"; done; echo "$s"; }
program() {
  case $1 in
    infile|fread) input reg.csv "$(xs 20) y" ;;
    oneway) input anova.csv "a b c y"; printf 'proc lmf data=d;\n  class a;\n  model y = a;\nrun;\n' ;;
    twoway) input anova.csv "a b c y"; printf 'proc lmf data=d;\n  class a b c;\n  model y = a b a*b c;\nrun;\n' ;;
    reg) input reg.csv "$(xs 20) y"; printf 'proc lmf data=d;\n  model y =%s;\nrun;\n' "$(xs 20)" ;;
    lsmeans) input anova.csv "a b c y"; printf 'proc lmf data=d;\n  class a b c;\n  model y = a b c;\n  means a;\n  lsmeans a / stderr;\nrun;\n' ;;
    remla) input remla.csv "subj x y"; printf 'proc remla data=d;\n  class subj;\n  model y = x / solution;\n  random intercept / subject=subj;\nrun;\n' ;;
    logistic) input glm.csv "$(xs 10) yb yp t c"; printf 'proc famlin data=d descending;\n  model yb =%s / dist=binomial;\nrun;\n' "$(xs 10)" ;;
    poisson) input glm.csv "$(xs 10) yb yp t c"; printf 'proc famlin data=d;\n  model yp =%s / dist=poisson;\nrun;\n' "$(xs 10)" ;;
    gee) input gee.csv "id x1 x2 y"; printf 'proc famlin data=d;\n  class id;\n  model y = x1 x2 / dist=poisson;\n  repeated subject=id / type=exch;\nrun;\n' ;;
    timefit) input glm.csv "$(xs 10) yb yp t c"; printf 'proc timefit data=d;\n  model t*c(0) =%s;\nrun;\n' "$(xs 10)" ;;
    dosres) input dosres.csv "dose y" | sed 's/^run;/  one = 1;\nrun;/'; printf 'proc dosres data=d ln;\n  model y/one = dose / d=normal;\nrun;\n' ;;
    tabfit) input tab.csv "ta tb tc"; printf 'proc tabfit data=d;\n  model ta*tb*tc = _response_ / ml=ipf noprofile noresponse;\n  loglin ta|tb|tc@2;\nrun;\n' ;;
    ward|average) input clus.csv "v1-v10"; printf 'proc hiergrp data=d method=%s nonorm noprint notie outtree=t;\nrun;\n' "$1" ;;
    kurv) input kurv.csv "x y"; printf 'proc kurv data=d;\n  parms a=15 b=1 m=5;\n  model y = a / (1 + exp(-b * (x - m)));\nrun;\n' ;;
    semra) input sem.csv "i1-i9"; printf 'proc semra data=d method=ml cov;\n  lineqs\n'
      printf '    i1 = l1 f1 + e1, i2 = l2 f1 + e2, i3 = l3 f1 + e3,\n    i4 = l4 f2 + e4, i5 = l5 f2 + e5, i6 = l6 f2 + e6,\n    i7 = l7 f3 + e7, i8 = l8 f3 + e8, i9 = l9 f3 + e9;\n'
      printf '  std f1-f3 = 1 1 1, e1-e9 = th1-th9;\n  cov f1 f2 = p12, f1 f3 = p13, f2 f3 = p23;\nrun;\n' ;;
  esac
}
# The seconds of the last step (the procedure; the DATA step for infile).
ours() {
  local w=$dir/run_$1
  mkdir -p "$w"; program "$1" > "$w/bench.qor"
  (cd "$w" && $pin "$qor" bench.qor --work work > listing 2> log) || { echo "FAILED (see $w/log)"; return; }
  sed -n 's/.*The step \([A-Z]*\) ended after \([0-9.e+-]*\) seconds.*/\2/p' "$w/log" | tail -1
}
printf '%-9s %9s %9s %9s %9s   %s\n' case N ours_s R_s R/ours "R's result"
for c in $CASES; do
  o=""; r=""; rres=""
  for i in $(seq 1 "$REPEATS"); do
    o="$o $(ours "$c")"
    [ -n "${OURS_ONLY:-}" ] && continue
    line=$($pin Rscript "$top/bench/proc/proc_bench.R" fit "$dir" "$N" "$c" 2>&1 | tail -1)
    r="$r ${line%% *}"; rres=${line#* }
  done
  med() { tr ' ' '\n' | { grep -E '^[0-9.]+$' || true; } | sort -g | awk '{v[NR]=$1} END {if (NR) print (NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2); else print "NA"}'; }
  mo=$(echo $o | med); mr=$(echo $r | med)
  ratio=$(awk -v a="$mr" -v b="$mo" 'BEGIN { if (a+0 > 0 && b+0 > 0) printf "%.2f", a / b; else print "NA" }')
  printf '%-9s %9s %9s %9s %9s   %s\n' "$c" "$N" "$mo" "$mr" "$ratio" "$rres"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
