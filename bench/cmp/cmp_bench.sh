#!/usr/bin/env bash
# The compiler benchmark side by side in one run: R's deriv() on the model
# (cmp_bench.R, writing its rates to a scratch JSON file), then the compiled
# program (build/bench/cmp_bench), which prints both and their ratios.
#   bash bench/cmp/cmp_bench.sh        (from the repository root, after a build)
set -euo pipefail
cd "$(dirname "$0")/../.."
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
Rscript bench/cmp/cmp_bench.R "$out" >/dev/null
build/bench/cmp_bench "$out"
