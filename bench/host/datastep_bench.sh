#!/usr/bin/env bash
# The DATA step reading a numeric CSV file (INFILE ... DSD FIRSTOBS=2) beside
# data.table::fread on the same file, in one run: 10^6 rows of 3 and of 8
# columns, both sides pinned to the same cores with taskset and taken in
# turn, medians of RUNS runs and their ratios; then the largest resident
# memory of the whole qor process at 10^5 and 10^6 rows, to show it grows in
# proportion to the rows. Two ratios: the step alone (the DATA step's time
# as its log reports it: the file read, the data set built and written to
# the work folder, against fread's elapsed time inside R) and the whole
# process (qor against Rscript loading data.table and reading the file).
# The machine's load average is printed before and after.
#   bash bench/host/datastep_bench.sh [build folder]
#   CORES="2 2-5" RUNS=7 bash bench/host/datastep_bench.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
cores_list="${CORES:-2 2-5}"
runs="${RUNS:-7}"
work="${TMPDIR:-/tmp}/qor_datastep_bench"
rm -rf "$work"
mkdir -p "$work"
ninja -C "$build" qor >/dev/null
Rscript "$root/bench/host/datastep_bench.R" write "$work"
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
for p in 3 8; do
  for e in 5 6; do
    printf 'data d;\n  infile "%s" dsd firstobs=2;\n  input x1-x%d;\nrun;\n' "$work/c${p}_$e.csv" "$p" >"$work/r${p}_$e.qor"
  done
  for cores in $cores_list; do
    step=() whole=() fread=() rproc=()
    for ((run = 1; run <= runs; ++run)); do
      /usr/bin/time -o "$work/t" -f "%e" taskset -c "$cores" "$build/bin/qor" "$work/r${p}_6.qor" --work "$work/w" \
        >/dev/null 2>"$work/log"
      step+=("$(sed -n 's/.*The step DATA ended after \([0-9.e+-]*\) seconds.*/\1/p' "$work/log")")
      whole+=("$(tail -1 "$work/t")")
      fread+=("$(/usr/bin/time -o "$work/t" -f "%e" taskset -c "$cores" \
        Rscript "$root/bench/host/datastep_bench.R" time "$work/c${p}_6.csv")")
      rproc+=("$(tail -1 "$work/t")")
    done
    s=$(printf '%s\n' "${step[@]}" | median)
    f=$(printf '%s\n' "${fread[@]}" | median)
    w=$(printf '%s\n' "${whole[@]}" | median)
    r=$(printf '%s\n' "${rproc[@]}" | median)
    echo "10^6 rows x $p columns on cores $cores (medians of $runs):" \
      "DATA step $s s, fread $f s, step / fread $(ratio "$s" "$f");" \
      "qor process $w s, Rscript process $r s, qor / Rscript $(ratio "$w" "$r")"
  done
  for e in 5 6; do
    /usr/bin/time -o "$work/mem" -f "%M" "$build/bin/qor" "$work/r${p}_$e.qor" --work "$work/w" >/dev/null 2>&1
    kb=$(tail -1 "$work/mem")
    echo "  10^$e rows x $p columns: largest resident memory of qor $((kb / 1024)) MB"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
