#!/usr/bin/env bash
# The DATA step reading a numeric CSV file (INFILE ... DSD FIRSTOBS=2) beside
# data.table::fread on the same file, in one run: 10^6 rows of 3 and of 8
# columns, five runs of each side taken in turn, medians and their ratio;
# then the largest resident memory of the whole qor process at 10^5 and
# 10^6 rows, to show it grows in proportion to the rows. Our time is the
# DATA step's as its log reports it (the file read, the data set built and
# written to the work folder); fread's is its elapsed time in R.
#   bash bench/host/datastep_bench.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
work="${TMPDIR:-/tmp}/qor_datastep_bench"
rm -rf "$work"
mkdir -p "$work"
ninja -C "$build" qor >/dev/null
Rscript "$root/bench/host/datastep_bench.R" write "$work"
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for p in 3 8; do
  for e in 5 6; do
    printf 'data d;\n  infile "%s" dsd firstobs=2;\n  input x1-x%d;\nrun;\n' "$work/c${p}_$e.csv" "$p" >"$work/r${p}_$e.qor"
  done
  ours=() theirs=()
  for run in 1 2 3 4 5; do
    "$build/bin/qor" "$work/r${p}_6.qor" --work "$work/w" >/dev/null 2>"$work/log"
    ours+=("$(sed -n 's/.*The step DATA ended after \([0-9.e+-]*\) seconds.*/\1/p' "$work/log")")
    theirs+=("$(Rscript "$root/bench/host/datastep_bench.R" time "$work/c${p}_6.csv")")
  done
  q=$(printf '%s\n' "${ours[@]}" | median)
  r=$(printf '%s\n' "${theirs[@]}" | median)
  echo "10^6 rows x $p columns: DATA step $q s, fread $r s (medians of 5); DATA step / fread $(awk -v a="$q" -v b="$r" 'BEGIN {printf "%.2f", a / b}')"
  for e in 5 6; do
    /usr/bin/time -o "$work/mem" -f "%M" "$build/bin/qor" "$work/r${p}_$e.qor" --work "$work/w" >/dev/null 2>&1
    kb=$(tail -1 "$work/mem")
    echo "  10^$e rows x $p columns: largest resident memory of qor $((kb / 1024)) MB"
  done
done
