#!/usr/bin/env bash
# Many levels: a one-way model whose CLASS variable has L levels (two
# observations per level), PROC LMF against R's lm followed by anova on the
# same CSV. The step's time grows with the cube of L, as the dense sweep
# does; the benchmark prints the LMF step's time per L, R's time for the
# levels it was run on, the ratio and the largest relative difference of the
# model and error sums of squares from R's.
#   bash bench/lmf/lmf_levels_bench.sh [build folder] [levels ...]
# Default levels: 500 1000 2000. R's side runs when Rscript is there
# (bench/lmf/lmf_levels_bench.R); otherwise only the LMF times are shown.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
shift || true
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(500 1000 2000)
work="${TMPDIR:-/tmp}/qor_lmf_levels_bench"
mkdir -p "$work"
ninja -C "$build" qor qorlmf >/dev/null

for L in "${levels[@]}"; do
  csv="$work/ow$L.csv"
  [ -f "$csv" ] || python3 - "$L" "$csv" <<'PY'
import random, sys
L, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(40)
with open(path, "w") as f:
    f.write("g,y\n")
    for i in range(2 * L):
        g = i % L + 1
        f.write(f"{g},{g * 0.01 + rng.gauss(0, 1):.6f}\n")
PY
  cat >"$work/p$L.qor" <<PROG
data d;
  infile "$csv" dsd firstobs=2;
  input g y;
run;
proc lmf data=d;
  class g;
  model y = g;
run;
quit;
PROG
  "$build/bin/qor" "$work/p$L.qor" --work "$work/w$L" --json "$work/out$L.json" >/dev/null 2>"$work/log$L"
  if command -v Rscript >/dev/null; then
    Rscript "$root/bench/lmf/lmf_levels_bench.R" "$csv" "$work/r$L.json" 1
  fi
done

python3 - "$work" "${levels[@]}" <<'PY'
import json, os, re, sys
work, levels = sys.argv[1], sys.argv[2:]
for L in levels:
    log = open(f"{work}/log{L}").read()
    secs = float(re.search(r"The step LMF ended after ([0-9.e+-]+) seconds", log).group(1))
    line = f"{L:>6} levels: LMF step {secs:8.2f} s"
    rfile = f"{work}/r{L}.json"
    if os.path.exists(rfile):
        r = json.load(open(rfile))
        out = json.load(open(f"{work}/out{L}.json"))
        worst = 0.0
        for t in out["steps"][-1]["tables"]:
            if t["name"] != "OverallANOVA":
                continue
            cols = [c["name"] for c in t["columns"]]
            for row in t["rows"]:
                d = dict(zip(cols, row))
                want = {"Model": r["ss_model"], "Error": r["ss_error"]}.get(d.get("Source"))
                if want is not None:
                    worst = max(worst, abs(d["SS"] - want) / abs(want))
        line += f", R lm + anova {r['r_seconds']:8.2f} s, ratio {r['r_seconds'] / secs:5.1f}x, SS vs R {worst:.1e}"
    print(line)
PY
