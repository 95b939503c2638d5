#!/usr/bin/env bash
# The cost of OUTP= for a random intercept model written without SUBJECT=
# (`random s;`: one block of every observation) and with it (`random
# intercept / subject=s;`), on 10^4 observations of 500 subjects (20 each,
# seeded data made here). Both forms give the same predictions. Each form
# runs with and without OUTP= (best of three step times each); the script
# prints the step times, the cost of OUTP= (the difference) and the ratio of
# the two costs (without / with SUBJECT=). The fit itself of the form
# without SUBJECT= is slower (one block of 500 random columns); that is not
# the cost of OUTP=. Usage: bash bench/remla/outp_bench.sh [build folder]
set -euo pipefail
build=${1:-build}
qor="$build/bin/qor"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
awk 'BEGIN { srand(20240611); for (s = 1; s <= 500; s++) { u = 2 * (rand() - 0.5) * 3;
  for (k = 1; k <= 20; k++) { x = rand() * 10; printf "%d,%.4f,%.4f\n", s, x, 5 + 0.7 * x + u + (rand() - 0.5) * 4 } } }' \
  > "$dir/d.csv"
# Best of three step times of the model ($1) with MODEL options ($2).
run() {
  cat > "$dir/p.qor" <<EOP
data d;
  infile "$dir/d.csv" dsd;
  input s x y;
run;
proc remla data=d;
  class s;
  model y = x $2;
  $1
run;
EOP
  local best=""
  for k in 1 2 3; do
    "$qor" "$dir/p.qor" --work "$dir/w" 2> "$dir/log" > /dev/null
    local t
    t=$(grep "step REMLA ended after" "$dir/log" | sed 's/.*after \([0-9.]*\) seconds.*/\1/')
    best=$(awk -v a="$t" -v b="$best" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  echo "$best"
}
w1=$(run "random s;" "/ outp=p"); f1=$(run "random s;" "")
w2=$(run "random intercept / subject=s;" "/ outp=p"); f2=$(run "random intercept / subject=s;" "")
awk -v w1="$w1" -v f1="$f1" -v w2="$w2" -v f2="$f2" 'BEGIN {
  c1 = w1 - f1; c2 = w2 - f2
  printf "without SUBJECT=: %.3f s with OUTP=, %.3f s without: OUTP= costs %.3f s\n", w1, f1, c1
  printf "with SUBJECT=:    %.3f s with OUTP=, %.3f s without: OUTP= costs %.3f s\n", w2, f2, c2
  printf "ratio of the OUTP= costs (without / with SUBJECT=): %.2f\n", (c2 > 0 ? c1 / c2 : 0) }'
