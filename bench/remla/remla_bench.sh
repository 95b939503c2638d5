#!/usr/bin/env bash
# The REMLA benchmark: PROC REMLA (REML, random intercept and slope with an
# unstructured G) on 10^5 observations of 10^3 subjects against lme4::lmer on
# the same CSV (bench/remla/remla_bench_r.json, made by
# bench/remla/remla_bench.R, which also writes the data). Prints the REMLA
# step's time and procedure memory as the log reports them, lmer's time and
# the ratio, and compares the -2 res log likelihood and the covariance
# parameters with lmer's; then runs the same number of observations in 10^2
# and in 10^4 subjects to show how the step's memory depends on the number of
# subjects.
#   bash bench/remla/remla_bench.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
work="${TMPDIR:-/tmp}/qor_remla_bench"
mkdir -p "$work"
ninja -C "$build" qor qorremla >/dev/null
[ -f "$work/d.csv" ] || Rscript "$root/bench/remla/remla_bench.R" "$work/d.csv"

# The same observations in 10^2 subjects of 10^3 observations.
[ -f "$work/d100.csv" ] || awk -F, 'NR == 1 { print; next } { $1 = int(($1 - 1) / 10) + 1; print }' OFS=, \
  "$work/d.csv" >"$work/d100.csv"

# And in 10^4 subjects of 10 observations (each subject split in ten).
[ -f "$work/d10000.csv" ] || awk -F, 'NR == 1 { print; next } { k = c[$1]++; $1 = ($1 - 1) * 10 + int(k / 10) + 1; print }' \
  OFS=, "$work/d.csv" >"$work/d10000.csv"

run() {  # tag, data file -> writes $work/log.$tag and $work/out.$tag.json
  local tag="$1" file="$2"
  cat >"$work/p$tag.qor" <<PROG
data d;
  infile "$work/$file" dsd firstobs=2;
  input s x y;
run;
proc remla data=d;
  class s;
  model y = x;
  random intercept x / subject=s type=un;
run;
PROG
  "$build/bin/qor" "$work/p$tag.qor" --work "$work/w$tag" --json "$work/out.$tag.json" >/dev/null 2>"$work/log.$tag"
}

run 1000 d.csv
run 100 d100.csv
run 10000 d10000.csv
python3 - "$work" "$root/bench/remla/remla_bench_r.json" <<'PY'
import json, re, sys
work, rfile = sys.argv[1], sys.argv[2]
r = json.load(open(rfile))
log = open(f"{work}/log.1000").read()
secs = float(re.search(r"The step REMLA ended after ([0-9.e+-]+) seconds", log).group(1))
kb = float(re.search(r"The step REMLA held at most ([0-9.e+-]+) kilobytes", log).group(1))
out = json.load(open(f"{work}/out.1000.json"))
tables = {t["name"]: t for t in out["steps"][-1]["tables"]}
cov = [row[-1] for row in tables["CovParms"]["rows"]]
m2 = tables["FitStatistics"]["rows"][0][-1]
print(f"REMLA step, 10^5 observations, 10^3 subjects: {secs:.2f} s, {kb/1024:.1f} MB of procedure memory")
print(f"lme4::lmer (REML), same data: {r['r_seconds']:.2f} s (best of {len(r['r_seconds_all'])}; {r['r_version']}, lme4 {r['lme4_version']})")
print(f"speed-up: {r['r_seconds']/secs:.1f}x")
print(f"-2 res log likelihood: {m2:.6f} (lmer {r['m2reslogl']:.6f})")
print("covariance parameters:", " ".join(f"{a:.6f}" for a in cov), "(lmer", " ".join(f"{b:.6f}" for b in r["covparms"]) + ")")
for tag, power in (("100", 2), ("10000", 4)):
    log = open(f"{work}/log.{tag}").read()
    secs = float(re.search(r"The step REMLA ended after ([0-9.e+-]+) seconds", log).group(1))
    kb = float(re.search(r"The step REMLA held at most ([0-9.e+-]+) kilobytes", log).group(1))
    print(f"REMLA step, 10^5 observations, 10^{power} subjects: {secs:.2f} s, {kb/1024:.1f} MB of procedure memory")
PY
