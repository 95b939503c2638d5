#!/usr/bin/env bash
# HIERGRP on a few rows of many variables: Ward's method on 4 rows of
# 2,000, 5,000 and 10,000 standard normal variables (a CSV per size), the
# step time as the log reports it. The eigenvalues of the covariance matrix
# come from the rows' 4 x 4 crossproduct, so the step grows with the
# variables, not with their cube.
#   bash bench/hiergrp/wide_bench.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="${TMPDIR:-/tmp}/qor_hiergrp_wide"
rm -rf "$work"
mkdir -p "$work"
ninja -C "$build" qor qorhierg >/dev/null
for p in 2000 5000 10000; do
  python3 - "$work/x$p.csv" "$p" <<'PY'
import random, sys
random.seed(1)
path, p = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write(",".join(f"v{j + 1}" for j in range(p)) + "\n")
    for i in range(4):
        f.write(",".join(f"{random.gauss(0, 1):.6f}" for j in range(p)) + "\n")
PY
  printf 'data a;\n  infile "x%s.csv" dsd firstobs=2;\n  input v1-v%s;\nrun;\nproc hiergrp data=a method=ward;\n  var v1-v%s;\nrun;\n' \
    "$p" "$p" "$p" >"$work/w$p.qor"
  (cd "$work" && "$build/bin/qor" "w$p.qor" --work "$work/out" >/dev/null 2>"$work/log$p.txt")
  printf '%6d variables: %s\n' "$p" "$(grep -o 'HIERGRP ended after [0-9.]* seconds' "$work/log$p.txt")"
done
