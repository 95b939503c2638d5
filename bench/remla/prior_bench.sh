#!/usr/bin/env bash
# PRIOR over 52 covariance parameters: a random intercept per subject whose
# variance differs by the subject's group (GROUP= with 51 levels, 4
# subjects of 3 observations each, 612 observations; seeded data made
# here) and the residual variance, a flat prior, rejection sampling of 1,000
# draws. The bound search takes the fit's analytic derivatives; the script
# prints the step time (best of three) and each bound search's iterations
# and evaluations of the log ratio. Usage:
#   bash bench/remla/prior_bench.sh [build folder]   (REPEATS=n: best of n, default 3)
set -euo pipefail
build=${1:-build}
qor="$build/bin/qor"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
awk 'BEGIN { srand(20261214); for (g = 1; g <= 51; g++) { v = 2 + g % 5;
  for (s = 1; s <= 4; s++) { u = 2 * (rand() - 0.5) * sqrt(3 * v); id = (g - 1) * 4 + s;
    for (k = 1; k <= 3; k++) printf "%d,%d,%.4f\n", g, id, 10 + u + 2 * (rand() - 0.5) * sqrt(3) } } }' > "$dir/d.csv"
cat > "$dir/p.qor" <<EOP
data d;
  infile "$dir/d.csv" dsd;
  input g s y;
run;
proc remla data=d;
  class g s;
  model y = ;
  random int / subject=s group=g;
  prior flat / alg=rejsamp nsample=1000 seed=3 out=post;
run;
EOP
best=""
for ((k = 0; k < ${REPEATS:-3}; k++)); do
  "$qor" "$dir/p.qor" --work "$dir/w" --json "$dir/out.json" 2> "$dir/log" > /dev/null
  t=$(grep "step REMLA ended after" "$dir/log" | sed 's/.*after \([0-9.]*\) seconds.*/\1/')
  best=$(awk -v a="$t" -v b="$best" 'BEGIN { print (b == "" || a < b) ? a : b }')
done
grep -q "Convergence criteria met" "$dir/log" || echo "note: the REML fit did not converge"
echo "PRIOR, 52 covariance parameters, 612 observations: step $best s (best of ${REPEATS:-3})"
python3 - "$dir/out.json" <<'EOPY'
import json, sys
def walk(o):
    if isinstance(o, dict):
        if str(o.get("name", "")).startswith("Bound") and "rows" in o:
            r = o["rows"][0]
            print(f"  {o['name']}: converged {r[1]}, {int(r[2])} iterations, {int(r[3])} evaluations, log bound {r[4]:.6f}")
        if o.get("name") == "AccRates" and "rows" in o:
            print("  acceptance rates (boundary, sampling):", ", ".join(f"{v:.4f}" for v in o["rows"][0]))
        for v in o.values(): walk(v)
    elif isinstance(o, list):
        for v in o: walk(v)
walk(json.load(open(sys.argv[1])))
EOPY
