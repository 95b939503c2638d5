#!/bin/sh
# The cells of the solve benchmark with both sides measured in one run:
# `side_by_side.sh nist` the NIST problems (R's nls and nlsLM), `side_by_side.sh
# rosen` the Rosenbrock ones (R's optim and nlminb), R's side (bench/nlp/
# solve_bench.R) and ours (build/bench/nlp_solve_bench) in turn, ROUNDS
# times (default 3), then the median of each side's times per cell and
# their ratio. Prints the load average at the start and end. Run from the
# repository root after building.
set -eu
case "${1:-nist}" in
  nist) only=SOLVE_BENCH_NIST_ONLY ;;
  rosen) only=SOLVE_BENCH_ROSEN_ONLY ;;
  *) echo "usage: side_by_side.sh [nist|rosen]" >&2; exit 2 ;;
esac
rounds=${ROUNDS:-3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
k=1
while [ "$k" -le "$rounds" ]; do
  env "$only=1" SOLVE_BENCH_R_OUT="$tmp/r$k.json" Rscript bench/nlp/solve_bench.R > /dev/null
  env "$only=1" SOLVE_BENCH_R_JSON="$tmp/r$k.json" build/bench/nlp_solve_bench 2> /dev/null |
    awk 'NR > 1 { print $1, $2, $3, $4, $6, $8 "  " $9 }' >> "$tmp/rows"
  k=$((k + 1))
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
# Per cell: the medians of our time and of R's, and R's median over ours.
sort -k1,1 -k2,2 "$tmp/rows" | awk '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function flush() {
    if (key == "") return
    mo = median(ours, n); mr = median(r, n)
    printf "%-10s %-7s %-6s %10.1f %10.1f %8.1f  %s\n", p, t, m, mo, mr, mr / mo, cnt
  }
  BEGIN { printf "%-10s %-7s %-6s %10s %10s %8s  %s\n", "problem", "ours", "R", "ours (us)", "R (us)", "R/ours", "it/nf/ng/nh" }
  {
    k = $1 " " $2
    if (k != key) { flush(); key = k; n = 0; p = $1; t = $2; m = $3; cnt = $6 "  " $7 }
    n++; ours[n] = $4; r[n] = $5
  }
  END { flush() }'
