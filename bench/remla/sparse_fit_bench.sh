#!/usr/bin/env bash
# PROC REMLA on crossed random effects (no SUBJECT= nesting): a random
# factor a with many levels crossed with a factor b of 50 levels, four
# observations per level of a, a covariate (seeded data). The same model is
# fitted with SPARSE (the equations of the group factored in sparse storage)
# and without (the dense equations of the one subject). Prints each step's
# time as the log reports it and the -2 res log likelihoods, which agree.
#   bash bench/remla/sparse_fit_bench.sh [build folder] [levels of a ...]
# With SPARSE_ONLY=1 the dense fits are left out (they grow with the cube of
# the random columns).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
shift || true
levels=("${@:-250 500 1000}")
work="${TMPDIR:-/tmp}/qor_remla_sparse_fit"
mkdir -p "$work"
ninja -C "$build" qor qorremla >/dev/null
for na in ${levels[@]}; do
  awk -v na="$na" 'BEGIN {
    srand(28); for (j = 1; j <= 50; j++) ub[j] = 0.8 * (rand() + rand() + rand() - 1.5) * 2;
    for (i = 1; i <= na; i++) {
      ua = 1.5 * (rand() + rand() + rand() - 1.5) * 2;
      for (k = 0; k < 4; k++) {
        b = int(rand() * 50) + 1; x = int(rand() * 1000) / 100;
        printf "%d,%d,%.2f,%.4f\n", i, b, x, 5 + 0.3 * x + ua + ub[b] + (rand() + rand() + rand() - 1.5) * 2
      }
    } }' >"$work/c$na.csv"
  opts=(sparse "")
  [ "${SPARSE_ONLY:-0}" = 1 ] && opts=(sparse)
  for opt in "${opts[@]}"; do
    tag="$na${opt:+-sparse}"
    cat >"$work/p$tag.qor" <<PROG
data d;
  infile "$work/c$na.csv" dsd;
  input a b x y;
run;
proc remla data=d $opt;
  class a b;
  model y = x;
  random a b;
run;
PROG
    "$build/bin/qor" "$work/p$tag.qor" --work "$work/w" --json "$work/o$tag.json" >"$work/l$tag.lst" 2>"$work/l$tag.log"
    t=$(grep -o 'step REMLA ended after [0-9.]* seconds' "$work/l$tag.log" | grep -o '[0-9.]*' | head -1)
    m2=$(grep -o 'Res Log Likelihood *[0-9.]*' "$work/l$tag.lst" | grep -o '[0-9.]*$' | head -1)
    printf '%-12s levels of a %6d  step %9s s  -2 res log likelihood %s\n' "${opt:-dense}" "$na" "$t" "$m2"
  done
done
