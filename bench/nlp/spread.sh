#!/bin/sh
# The spread of our time on one cell, between processes and within one:
# PROCS processes in a row (default 6), each timing BLOCKS blocks (default 5)
# of 0.1 s; prints per process the least block mean (the figure the side by
# side takes) and the range of its block means, then the range of the
# least ones. The cell is Chwirut2 HYQUAN unless ONLY / TECH say otherwise;
# a prefix such as `setarch -R` (no address randomisation) goes in WRAP.
# Run from the repository root after building; pin with CORE (default 7).
set -eu
procs=${PROCS:-6}
blocks=${BLOCKS:-5}
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
k=1
while [ "$k" -le "$procs" ]; do
  env SOLVE_BENCH_NIST_ONLY=1 SOLVE_BENCH_ONLY="${ONLY:-Chwirut2}" SOLVE_BENCH_TECH="${TECH:-HYQUAN}" \
    SOLVE_BENCH_BLOCKS="$blocks" SOLVE_BENCH_BLOCK_LOG=1 ${WRAP:-} taskset -c "${CORE:-7}" build/bench/nlp_solve_bench 2>&1 >/dev/null |
    awk -v k="$k" -v b="$blocks" '/^block/ { v[++n] = $2 }
      END { lo = 1e300; hi = 0; for (i = n - b + 1; i <= n; i++) { if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i] }
            printf "process %d: least %.1f us, blocks %.1f to %.1f\n", k, lo, lo, hi }'
  k=$((k + 1))
done > "$tmp"
cat "$tmp"
awk '{ v = $4 + 0; if (NR == 1 || v < lo) lo = v; if (v > hi) hi = v }
  END { printf "least block means from %.1f to %.1f us (%.0f %%)\n", lo, hi, 100 * (hi / lo - 1) }' "$tmp"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
