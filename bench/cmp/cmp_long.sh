#!/usr/bin/env bash
# Programs of many statements through qor: RANCURV and KURV steps whose
# program is a chain of N assignments (t1 = b0 + b1*x; ti = t(i-1)*0.999 +
# 0.001*x; the model reads tN), so that every statement gets first and
# second derivative code. Prints each step's time (compile, set-up, a short
# fit over 20 observations) and the time per statement; with the growth
# linear the last column stays about the same from 10^3 to 10^5.
#   bash bench/cmp/cmp_long.sh [N ...]   (from the repository root, after a build)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 3000 10000 30000 100000)
program() {  # proc n
  awk -v proc="$1" -v n="$2" 'BEGIN {
    print "data d;\n  input x y;\n  datalines;"
    for (i = 1; i <= 20; i++) printf "%d %.3f\n", i, 2 + 0.5 * i + ((i * 7) % 5) * 0.1
    print ";\nrun;"
    if (proc == "rancurv") print "proc rancurv data=d tech=none;\n  parms b0=1 b1=0.5 s2=1;"
    else print "proc kurv data=d maxiter=0;\n  parms b0=1 b1=0.5;"
    print "  t1 = b0 + b1*x;"
    for (i = 2; i <= n; i++) printf "  t%d = t%d * 0.999 + 0.001 * x;\n", i, i - 1
    if (proc == "rancurv") printf "  mu = t%d;\n  model y ~ normal(mu, s2);\nrun;\n", n
    else printf "  model y = t%d;\nrun;\n", n
  }'
}
printf "%-8s %8s %10s %16s\n" proc N seconds "us/statement"
for proc in rancurv kurv; do
  for n in "${sizes[@]}"; do
    program "$proc" "$n" >"$dir/p.qor"
    build/bin/qor "$dir/p.qor" --work "$dir/work" >/dev/null 2>"$dir/log"
    s=$(grep -i "step ${proc} ended after" "$dir/log" | sed 's/.*after \([0-9.]*\) seconds.*/\1/')
    awk -v p="$proc" -v n="$n" -v s="$s" 'BEGIN { printf "%-8s %8d %10.2f %16.1f\n", p, n, s, 1e6 * s / n }'
  done
done
