#!/bin/sh
# Timing of PROC FAMLIN with REPEATED (generalized estimating equations,
# exchangeable working correlation) against geepack's geeglm on the same
# data: K clusters of 5 Poisson counts with two covariates. Usage, from the
# top of a built tree:
#   sh bench/famlin/gee_bench.sh [K] [build folder]
# The PROC FAMLIN step time (data pass, ordinary fit, cluster sort, GEE fit
# and tables; the DATA step excluded) is set beside geeglm's (reading
# excluded). The x1 estimates agree to about 1e-4 (geeglm's moment
# estimator of the correlation leaves out the parameter-count correction).
set -e
K=${1:-100000}
BUILD=${2:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
Rscript "$HERE/gee_bench.R" write "$K" "$DIR/data.csv"
cat > "$DIR/bench.qor" <<PROG
data big;
  infile '$DIR/data.csv' dsd firstobs=2;
  input id x1 x2 y;
run;
proc famlin data=big;
  model y = x1 x2 / dist=poisson;
  repeated subject=id / type=exch;
run;
PROG
"$BUILD/bin/qor" "$DIR/bench.qor" --work "$DIR/work" --json "$DIR/out.json" > "$DIR/listing.txt" 2> "$DIR/log.txt"
python3 - "$DIR/out.json" "$DIR/log.txt" "$K" <<'PY'
import json, re, sys
report = json.load(open(sys.argv[1]))
step = report["steps"][-1]
seconds = float(re.search(r"The step FAMLIN ended after ([0-9.]+) seconds", open(sys.argv[2]).read()).group(1))
pe = [t for t in step["tables"] if t["name"] == "GEEEmpPEst"][0]
print("clusters=%s famlin_step_seconds=%.3f b_x1=%.10g" % (sys.argv[3], seconds, pe["rows"][1][1]))
PY
Rscript "$HERE/gee_bench.R" fit "$DIR/data.csv"
