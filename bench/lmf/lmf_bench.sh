#!/usr/bin/env bash
# The LMF benchmark: PROC LMF on 10^6 observations (two CLASS variables of 20
# and 10 levels with their interaction and three covariates) against R's lm
# followed by anova and car::Anova on the same CSV (bench/lmf/lmf_bench_r.json,
# made by bench/lmf/lmf_bench.R). Prints the LMF step's time and memory as the
# log reports them, R's time and the ratio, checks the Type I and III sums of
# squares against R's, and runs a tenth of the data to show that the step's
# memory does not grow with the number of observations.
#   bash bench/lmf/lmf_bench.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
work="${TMPDIR:-/tmp}/qor_lmf_bench"
mkdir -p "$work"
ninja -C "$build" qor qorlmf lmf_bench_data >/dev/null

run() {  # n -> writes $work/log.$n and $work/out.$n.json
  local n="$1"
  [ -f "$work/d$n.csv" ] || "$build/bench/lmf_bench_data" "$n" "$work/d$n.csv"
  cat >"$work/p$n.qor" <<PROG
data d;
  infile "$work/d$n.csv" dsd firstobs=2;
  input a b x1 x2 x3 y;
run;
proc lmf data=d;
  class a b;
  model y = a b x1 x2 x3 a*b / ss1 ss3;
run;
quit;
PROG
  "$build/bin/qor" "$work/p$n.qor" --work "$work/w$n" --json "$work/out.$n.json" >/dev/null 2>"$work/log.$n"
}

run 100000
run 1000000
python3 - "$work" "$root/bench/lmf/lmf_bench_r.json" <<'PY'
import json, re, sys
work, rfile = sys.argv[1], sys.argv[2]
r = json.load(open(rfile))
def step(n):
    log = open(f"{work}/log.{n}").read()
    secs = float(re.search(r"The step LMF ended after ([0-9.e+-]+) seconds", log).group(1))
    kb = float(re.search(r"The step LMF held at most ([0-9.e+-]+) kilobytes", log).group(1))
    return secs, kb, json.load(open(f"{work}/out.{n}.json"))
s6, kb6, out = step(1000000)
s5, kb5, _ = step(100000)
print(f"LMF step, 10^6 observations: {s6:.2f} s, {kb6/1024:.1f} MB of procedure memory")
print(f"LMF step, 10^5 observations: {s5:.2f} s, {kb5/1024:.1f} MB of procedure memory")
print(f"R lm + anova + car::Anova (II, III), 10^6 observations: {r['r_seconds']:.2f} s ({r['r_version']})")
print(f"speed-up: {r['r_seconds']/s6:.1f}x")
names = {"A": "a", "B": "b", "x1": "x1", "x2": "x2", "x3": "x3", "A*B": "a:b", "a*b": "a:b"}
worst = 0.0
for t in out["steps"][-1]["tables"]:
    if t["name"] != "ModelANOVA": continue
    cols = [c["name"] for c in t["columns"]]
    for row in t["rows"]:
        d = dict(zip(cols, row))
        kind = "type1" if str(d.get("HypothesisType")) == "1" else "type3" if str(d.get("HypothesisType")) == "3" else None
        src = names.get(d.get("Source"), d.get("Source"))
        if kind and src in r[kind]:
            worst = max(worst, abs(d["SS"] - r[kind][src]) / abs(r[kind][src]))
print(f"largest relative difference of the Type I and III SS from R: {worst:.1e}")
PY
