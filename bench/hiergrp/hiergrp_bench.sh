#!/usr/bin/env bash
# The HIERGRP benchmark.
#  1. Ward and average linkage on 10^4 points in 10 dimensions, beside
#     fastcluster on the same data (timed by hiergrp_bench.R on this machine,
#     at this moment): the HIERGRP step time as the log reports it, the ratio,
#     and the heights of the last ten joins against fastcluster's.
#  2. DENSITY and TWOSTAGE (K=10) on 10^5 points in 3 dimensions under a
#     memory budget of 64 MB (MEMSIZE=64M): the step time and the procedure
#     memory the log reports.
#   bash bench/hiergrp/hiergrp_bench.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
work="${TMPDIR:-/tmp}/qor_hiergrp_bench"
mkdir -p "$work"
ninja -C "$build" qor qorhierg >/dev/null
Rscript "$root/bench/hiergrp/hiergrp_bench.R" "$work"

cat >"$work/link.qor" <<PROG
data d;
  infile "$work/d10k.csv" dsd firstobs=2;
  input v1-v10;
run;
proc hiergrp data=d method=ward nonorm noprint notie outtree=tw;
run;
proc hiergrp data=d method=average nonorm noprint notie outtree=ta;
run;
PROG
cat >"$work/dens.qor" <<PROG
data d;
  infile "$work/d100k.csv" dsd firstobs=2;
  input v1-v3;
run;
proc hiergrp data=d method=density k=10 noprint notie outtree=td;
run;
proc hiergrp data=d method=twostage k=10 noprint notie outtree=tt;
run;
PROG
"$build/bin/qor" "$work/link.qor" --work "$work/w" >/dev/null 2>"$work/link.log"
"$build/bin/qor" "$work/dens.qor" --work "$work/w" --option MEMSIZE=64M >/dev/null 2>"$work/dens.log"

python3 - "$work" <<'PY'
import csv, json, re, sys
work = sys.argv[1]
r = json.load(open(f"{work}/r.json"))
def steps(log):
    text = open(f"{work}/{log}").read()
    secs = [float(s) for s in re.findall(r"The step HIERGRP ended after ([0-9.e+-]+) seconds", text)]
    kb = [float(s) for s in re.findall(r"The step HIERGRP held at most ([0-9.e+-]+) kilobytes", text)]
    return secs, kb
def last_heights(name):
    rows = list(csv.DictReader(open(f"{work}/w/{name}.csv")))
    joins = [(int(x["_NCL_"]), float(x["_HEIGHT_"])) for x in rows if x["_NAME_"].startswith("CL")]
    return [h for _, h in sorted(joins)[:10]]
(ward, avg), _ = steps("link.log")
print(f"fastcluster {r['fastcluster_version']} ({r['r_version']})")
print(f"Ward,    10^4 x 10: HIERGRP {ward:.2f} s; fastcluster hclust(dist^2, ward.D) {r['ward_seconds']:.2f} s, "
      f"hclust.vector(ward) {r['ward_vector_seconds']:.2f} s; ratio {ward / min(r['ward_seconds'], r['ward_vector_seconds']):.2f}")
print(f"average, 10^4 x 10: HIERGRP {avg:.2f} s; fastcluster hclust(dist^2, average) {r['average_seconds']:.2f} s; "
      f"ratio {avg / r['average_seconds']:.2f}")
for name, key in (("tw", "ward_last"), ("ta", "average_last")):
    got, want = last_heights(name), r[key]
    worst = max(abs(a - b) / max(1.0, abs(b)) for a, b in zip(got, want))
    print(f"  {key}: largest relative difference of the last ten heights {worst:.1e}")
secs, kb = steps("dens.log")
for what, s, k in zip(("DENSITY", "TWOSTAGE"), secs, kb):
    print(f"{what} K=10, 10^5 x 3, MEMSIZE=64M: {s:.2f} s, {k / 1024:.1f} MB of procedure memory")
if len(secs) < 2:
    sys.exit("a density step did not finish within the budget")
PY
