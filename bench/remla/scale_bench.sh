#!/usr/bin/env bash
# The REMLA scale benchmark: PROC REMLA against lme4::lmer, side by side in
# one run, on a random intercept and slope (10^5 observations of 10^3,
# 4x10^3 and 10^4 subjects, unstructured G) and a split plot (200 and 1,000
# blocks of 100 observations; 5,000 blocks with FULL=1), the split plot
# written with SUBJECT= (random intercept irrig / subject=block) and without
# (random block block*irrig). Each REMLA configuration (default options,
# DDFM=BW, SPARSE) runs REPEATS times (default 3) and its median step time
# counts; lmer's time is its best fit of a data frame already in memory.
# Prints per model and configuration the REMLA time, lmer's, their ratio,
# the default's ratio to DDFM=BW, and the -2 res log likelihoods.
#   bash bench/remla/scale_bench.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
work="${TMPDIR:-/tmp}/qor_remla_scale"
repeats="${REPEATS:-3}"
mkdir -p "$work"
ninja -C "$build" qor qorremla >/dev/null
[ -f "$work/sp5000.csv" ] || Rscript "$root/bench/remla/scale_bench.R" data "$work"

sets="ri1000 ri4000 ri10000 sp200 sp1000"
[ "${FULL:-0}" = 1 ] && sets="$sets sp5000"
results="$work/results.txt"
: >"$results"
for set in $sets; do
  kind=${set:0:2}
  lmerRepeats=$([ "$set" = sp5000 ] && echo 1 || echo "$repeats")
  echo "$set lmer $(Rscript "$root/bench/remla/scale_bench.R" fit "$work/$set.csv" "$kind" "$lmerRepeats")" >>"$results"
  if [ "$kind" = ri ]; then
    input="input s x y;"
    forms=("class s; model y = x /MOPT; random intercept x / subject=s type=un;")
    names=("un")
  else
    input="input block irrig variety y;"
    forms=("class block irrig variety; model y = irrig variety irrig*variety /MOPT; random intercept irrig / subject=block;"
           "class block irrig variety; model y = irrig variety irrig*variety /MOPT; random block block*irrig;")
    names=("subject" "plain")
  fi
  for f in "${!forms[@]}"; do
    for config in default bw sparse; do
      popt=""; mopt=""
      [ "$config" = bw ] && mopt="ddfm=bw"
      [ "$config" = sparse ] && popt="sparse"
      stmts="${forms[$f]//MOPT/$mopt}"
      cat >"$work/p.qor" <<PROG
data d;
  infile "$work/$set.csv" dsd firstobs=2;
  $input
run;
proc remla data=d $popt;
  $stmts
run;
PROG
      for r in $(seq "$repeats"); do
        "$build/bin/qor" "$work/p.qor" --work "$work/w" --json "$work/out.json" >/dev/null 2>"$work/log.txt" || true
        python3 - "$work" "$set" "${names[$f]}" "$config" >>"$results" <<'PY'
import json, re, sys
work, s, form, config = sys.argv[1:5]
log = open(f"{work}/log.txt").read()
m = re.search(r"The step REMLA ended after ([0-9.e+-]+) seconds", log)
kb = re.search(r"The step REMLA held at most ([0-9.e+-]+) kilobytes", log)
out = json.load(open(f"{work}/out.json"))
tables = {t["name"]: t for t in out["steps"][-1]["tables"]}
fit = tables.get("FitStatistics")
m2 = fit["rows"][0][-1] if fit else float("nan")
print(s, "remla", json.dumps({"form": form, "config": config, "seconds": float(m.group(1)) if m else float("nan"),
                               "kb": float(kb.group(1)) if kb else float("nan"), "m2": m2}))
PY
      done
    done
  done
done
python3 - "$results" <<'PY'
import json, statistics, sys
lmer, remla = {}, {}
for line in open(sys.argv[1]):
    s, who, rest = line.split(" ", 2)
    d = json.loads(rest)
    if who == "lmer":
        lmer[s] = d
    else:
        remla.setdefault((s, d["form"], d["config"]), []).append(d)
print(f"{'model':8} {'form':8} {'options':8} {'REMLA s':>8} {'lmer s':>8} {'lmer/REMLA':>10} {'/BW':>5} "
      f"{'MB':>6} {'-2 res log likelihood':>22} {'rel. diff':>9}")
for (s, form, config), runs in remla.items():
    secs = statistics.median(r["seconds"] for r in runs)
    bw = statistics.median(r["seconds"] for r in remla[(s, form, "bw")])
    l = lmer[s]
    m2 = runs[0]["m2"]
    print(f"{s:8} {form:8} {config:8} {secs:8.3f} {l['seconds']:8.3f} {l['seconds'] / secs:10.1f} {secs / bw:5.2f} "
          f"{runs[0]['kb'] / 1024:6.1f} {m2:22.6f} {abs(m2 - l['m2']) / abs(l['m2']):9.1e}")
PY
