#!/bin/sh
# Timing of the FAMLIN procedure step against R's glm on the same data: a
# Poisson log-linear model with a 50-level CLASS variable and five
# covariates. Usage, from the top of a built tree:
#   sh bench/famlin/famlin_proc_bench.sh [N] [build folder]
# famlin_core_bench writes the data (fixed seed); a DATA step reads them
# into the work library, then PROC FAMLIN fits; its step time (data pass,
# fit and tables; the DATA step excluded) is set beside glm's (reading
# excluded). Both print the deviance and the x1 estimate, which must agree.
set -e
N=${1:-1000000}
BUILD=${2:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
"$BUILD/bench/famlin_core_bench" "$N" "$DIR/data.csv" > "$DIR/core.txt"
cat > "$DIR/bench.qor" <<PROG
data big;
  infile '$DIR/data.csv' dsd firstobs=2;
  input y g x1 x2 x3 x4 x5;
run;
proc famlin data=big;
  class g;
  model y = x1 x2 x3 x4 x5 g / dist=poisson;
run;
PROG
"$BUILD/bin/qor" "$DIR/bench.qor" --work "$DIR/work" --json "$DIR/out.json" > "$DIR/listing.txt" 2> "$DIR/log.txt"
python3 - "$DIR/out.json" "$DIR/log.txt" "$N" <<'PY'
import json, re, sys
report = json.load(open(sys.argv[1]))
step = report["steps"][-1]
seconds = float(re.search(r"The step FAMLIN ended after ([0-9.]+) seconds", open(sys.argv[2]).read()).group(1))
fit = [t for t in step["tables"] if t["name"] == "ModelFit"][0]
pe = [t for t in step["tables"] if t["name"] == "ParameterEstimates"][0]
print("n=%s famlin_step_seconds=%.3f deviance=%.10g b1=%.10g" % (sys.argv[3], seconds, fit["rows"][0][2], pe["rows"][1][3]))
PY
Rscript "$HERE/famlin_core_bench.R" "$DIR/data.csv"
