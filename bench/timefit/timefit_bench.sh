#!/bin/sh
# Timing of the TIMEFIT procedure step against survival::survreg on the
# same data, in one run: a Weibull model of 10^6 right-censored lifetimes
# (by default) with 10 covariates. Usage, from the top of a built tree:
#   sh bench/timefit/timefit_bench.sh [N] [REPEATS] [build folder]
# timefit_bench.R draws the data (fixed seed) into a CSV file; a DATA step
# reads them into the work library; the PROC TIMEFIT step's own time
# (data pass, fit and tables; the DATA step is not counted) is set beside
# survreg's (reading not counted). Each is run REPEATS times, alternating;
# the medians and their ratio are printed with the load average, and both
# sides print the log-likelihood (of the log lifetimes), the x1 estimate
# and the scale, which must agree.
set -e
N=${1:-1000000}
REPEATS=${2:-3}
BUILD=${3:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
Rscript "$HERE/timefit_bench.R" write "$N" "$DIR/data.csv"
cat > "$DIR/bench.qor" <<PROG
data big;
  infile '$DIR/data.csv' dsd firstobs=2;
  input t c x1 x2 x3 x4 x5 x6 x7 x8 x9 x10;
run;
proc timefit data=big;
  model t*c(0) = x1 x2 x3 x4 x5 x6 x7 x8 x9 x10 / itprint;
run;
PROG
i=0
: > "$DIR/times.txt"
while [ "$i" -lt "$REPEATS" ]; do
  "$BUILD/bin/qor" "$DIR/bench.qor" --work "$DIR/work" --json "$DIR/out.json" > "$DIR/listing.txt" 2> "$DIR/log.txt"
  python3 - "$DIR/out.json" "$DIR/log.txt" >> "$DIR/times.txt" <<'PY'
import json, re, sys
report = json.load(open(sys.argv[1]))
step = report["steps"][-1]
seconds = float(re.search(r"The step TIMEFIT ended after ([0-9.]+) seconds", open(sys.argv[2]).read()).group(1))
it = [t for t in step["tables"] if t["name"] == "IterHistory"][0]
pe = [t for t in step["tables"] if t["name"] == "ParameterEstimates"][0]
cols = [c["name"] for c in pe["columns"]]
est = {r[0].strip(): r[cols.index("Estimate")] for r in pe["rows"]}
print("timefit %.3f loglik=%.10g b1=%.10g scale=%.10g" % (seconds, it["rows"][-1][2], est["x1"], est["Scale"]))
PY
  Rscript "$HERE/timefit_bench.R" fit "$DIR/data.csv" | sed 's/^survreg_seconds=\([0-9.]*\)/survreg \1/' >> "$DIR/times.txt"
  i=$((i + 1))
done
cat "$DIR/times.txt"
python3 - "$DIR/times.txt" <<'PY'
import os, statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
t = statistics.median(float(r[1]) for r in rows if r[0] == "timefit")
s = statistics.median(float(r[1]) for r in rows if r[0] == "survreg")
print("n=%s medians: PROC TIMEFIT step %.3f s, survreg %.3f s, ratio %.2f; load average %s"
      % (os.environ.get("N", ""), t, s, s / t, " ".join("%.1f" % v for v in os.getloadavg())))
PY
