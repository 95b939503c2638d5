#!/usr/bin/env bash
# The TABFIT benchmark: 10^6 observations of a (10 levels), b (10) and c (5)
# into the 10x10x5 table and the log-linear model of all two-way
# interactions (saturated minus one) by iterative proportional fitting,
# against R's xtabs followed by MASS::loglm on the same CSV
# (bench/tabfit/tabfit_bench_r.json, made by bench/tabfit/tabfit_bench.R).
# Prints the best TABFIT step time of several runs as the log reports it, R's
# best time and the ratio, and checks G2 and its degrees of freedom against R.
#   bash bench/tabfit/tabfit_bench.sh [build folder] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
work="${TMPDIR:-/tmp}/qor_tabfit_bench"
mkdir -p "$work"
ninja -C "$build" qor qortabfi tabfit_bench_data >/dev/null
n=1000000
[ -f "$work/d$n.csv" ] || "$build/bench/tabfit_bench_data" "$n" "$work/d$n.csv"
cat >"$work/p.qor" <<PROG
data d;
  infile "$work/d$n.csv" dsd firstobs=2;
  input a b c;
run;
proc tabfit data=d;
  model a*b*c = _response_ / ml=ipf noprofile;
  loglin a|b|c@2;
run;
quit;
PROG
for k in $(seq "$runs"); do
  "$build/bin/qor" "$work/p.qor" --work "$work/w" --json "$work/out.json" >/dev/null 2>"$work/log.$k"
done
python3 - "$work" "$runs" "$root/bench/tabfit/tabfit_bench_r.json" <<'PY'
import json, re, sys
work, runs, rfile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
r = json.load(open(rfile))
times = []
for k in range(1, runs + 1):
    log = open(f"{work}/log.{k}").read()
    times.append(float(re.search(r"The step TABFIT ended after ([0-9.e+-]+) seconds", log).group(1)))
best = min(times)
out = json.load(open(f"{work}/out.json"))
anova = [t for t in out["steps"][-1]["tables"] if t["name"] == "ANOVA"][-1]
cols = [c["name"] for c in anova["columns"]]
row = dict(zip(cols, anova["rows"][-1]))
print(f"TABFIT step (ML=IPF, 10^6 observations): best {best:.3f} s of {runs} runs ({', '.join(f'{t:.3f}' for t in times)})")
print(f"R xtabs + loglm, 10^6 observations: {r['r_seconds']:.3f} s ({r['r_version']})")
print(f"speed-up: {r['r_seconds'] / best:.1f}x")
print(f"G2 {row['ChiSq']:.6f} on {row['DF']} df; R {r['g2']:.6f} on {r['df']} df; "
      f"relative difference {abs(row['ChiSq'] - r['g2']) / r['g2']:.1e}")
PY
