#!/usr/bin/env bash
# The HIERGRP benchmark, ours and R's side by side in one run.
#  1. Ward and average linkage on 20,000 points in 10 dimensions beside
#     fastcluster's hclust on the squared distances (timed by
#     hiergrp_bench.R in the same run, alone and with the distances): the
#     HIERGRP step times as the log reports them (the whole step: data pass,
#     joins, history and tree data set), the ratios, and the largest
#     relative difference of the merge heights.
#  2. The distance matrix on a utility file: complete linkage on the first
#     3,000 of those points in memory and under MEMSIZE=24M (the matrix of
#     36 MB goes to its file); the ratio, and the two trees compared.
#  3. DENSITY and TWOSTAGE (K=10) on 10^5 points in 3 dimensions under a
#     memory budget of 64 MB: the step time and the procedure memory.
#   bash bench/hiergrp/hiergrp_bench.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
work="${TMPDIR:-/tmp}/qor_hiergrp_bench"
rm -rf "$work"
mkdir -p "$work"
ninja -C "$build" qor qorhierg >/dev/null
Rscript "$root/bench/hiergrp/hiergrp_bench.R" "$work"

input() { printf 'data d;\n  infile "%s" dsd firstobs=2;\n  input %s;\nrun;\n' "$1" "$2"; }
{
  input "$work/d20k.csv" "v1-v10"
  printf 'proc hiergrp data=d method=ward nonorm noprint notie outtree=tw;\nrun;\n'
  printf 'proc hiergrp data=d method=average nonorm noprint notie outtree=ta;\nrun;\n'
} >"$work/link.qor"
{
  input "$work/d3k.csv" "v1-v10"
  printf 'proc hiergrp data=d method=complete noprint notie outtree=tc;\nrun;\n'
} >"$work/file.qor"
{
  input "$work/d100k.csv" "v1-v3"
  printf 'proc hiergrp data=d method=density k=10 noprint notie outtree=td;\nrun;\n'
  printf 'proc hiergrp data=d method=twostage k=10 noprint notie outtree=tt;\nrun;\n'
} >"$work/dens.qor"
"$build/bin/qor" "$work/link.qor" --work "$work/w" >/dev/null 2>"$work/link.log"
"$build/bin/qor" "$work/file.qor" --work "$work/mem" >/dev/null 2>"$work/mem.log"
"$build/bin/qor" "$work/file.qor" --work "$work/file" --option MEMSIZE=24M >/dev/null 2>"$work/file.log"
"$build/bin/qor" "$work/dens.qor" --work "$work/w" --option MEMSIZE=64M >/dev/null 2>"$work/dens.log"

python3 - "$work" <<'PY'
import csv, filecmp, json, re, sys
work = sys.argv[1]
r = json.load(open(f"{work}/r.json"))
def steps(log):
    text = open(f"{work}/{log}").read()
    secs = [float(s) for s in re.findall(r"The step HIERGRP ended after ([0-9.e+-]+) seconds", text)]
    kb = [float(s) for s in re.findall(r"The step HIERGRP held at most ([0-9.e+-]+) kilobytes", text)]
    return secs, kb, text
def heights(name):
    rows = list(csv.DictReader(open(f"{work}/w/{name}.csv")))
    return sorted(float(x["_HEIGHT_"]) for x in rows if x["_NAME_"].startswith("CL"))
(ward, avg), _, _ = steps("link.log")
print(f"fastcluster {r['fastcluster_version']} ({r['r_version']})")
for what, ours, key in (("Ward   ", ward, "ward"), ("average", avg, "average")):
    got, want = heights("tw" if key == "ward" else "ta"), r[f"{key}_heights"]
    worst = max(abs(a - b) / max(1e-300, abs(b)) for a, b in zip(got, want))
    alone, dist = r[f"{key}_seconds"], r[f"{key}_dist_seconds"]
    print(f"{what} 20,000 x 10: HIERGRP {ours:.2f} s; hclust {alone:.2f} s (ratio {alone / ours:.2f}), "
          f"with dist(X)^2 {alone + dist:.2f} s (ratio {(alone + dist) / ours:.2f}); "
          f"{len(got)} heights, largest relative difference {worst:.1e}")
(mem,), _, _ = steps("mem.log")
(onfile,), _, text = steps("file.log")
if "the distance matrix is kept in a utility file" not in text:
    sys.exit("the distance matrix did not go to its utility file")
same = filecmp.cmp(f"{work}/mem/tc.csv", f"{work}/file/tc.csv", shallow=False)
print(f"complete 3,000 x 10: in memory {mem:.2f} s, matrix on file (MEMSIZE=24M) {onfile:.2f} s; "
      f"ratio {onfile / mem:.2f}; trees {'identical' if same else 'DIFFERENT'}")
secs, kb, _ = steps("dens.log")
for what, s, k in zip(("DENSITY", "TWOSTAGE"), secs, kb):
    print(f"{what} K=10, 10^5 x 3, MEMSIZE=64M: {s:.2f} s, {k / 1024:.1f} MB of procedure memory")
if len(secs) < 2 or not same:
    sys.exit("a step failed or the trees differ")
PY
