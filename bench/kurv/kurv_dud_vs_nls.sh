#!/bin/sh
# METHOD=DUD against R's nls on the 10^6-record logistic curve, side by side
# in one run: the data (as in kurv_bench.R) written by R, the KURV step
# through qor (its own time from the log: reading the data set, the grid,
# the fit, the final pass and the tables; best of 5), then nls on the same
# data from the same start (the fit alone; best of 3); prints both and the
# ratio. Run from the repository root after building:
#   sh bench/kurv/kurv_dud_vs_nls.sh [method]      (default dud)
set -e
method=${1:-dud}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
. bench/kurv/logistic_data.sh
logistic_data "$dir/logistic.csv" "$dir/bench.qor" "$method"
best=""
for rep in 1 2 3 4 5; do
  t=$(cd "$dir" && "$OLDPWD/build/bin/qor" bench.qor --work work 2>&1 >listing | sed -n 's/.*step KURV ended after \([0-9.]*\) seconds.*/\1/p')
  best=$(echo "$best $t" | awk '{m=$1; for (i=2;i<=NF;i++) if ($i<m) m=$i; print m}')
done
sse=$(grep -A2 "Model  " "$dir/listing" | awk '/Error/ {print $3}')
r=$(Rscript -e 'n <- 1e6; i <- 0:(n - 1); x <- 10 * i / (n - 1);
  y <- 1 + (10 - 1) / (1 + exp(1.5 * (x - 5))) + 0.2 * sin(12345 * i); d <- data.frame(x = x, y = y)
  best <- Inf
  for (rep in 1:3) best <- min(best, system.time(fit <- nls(y ~ bottom + (top - bottom) / (1 + exp(slope * (x - mid))),
    data = d, start = list(bottom = 0.5, top = 11, slope = 1, mid = 4.5)))[["elapsed"]])
  cat(sprintf("%.3f %.6f\n", best, deviance(fit)))')
echo "KURV $method: $best s (SSE $sse)"
echo "R nls: $(echo $r | cut -d' ' -f1) s (SSE $(echo $r | cut -d' ' -f2))"
echo "$best $r" | awk '{printf "nls / KURV: %.2f\n", $2 / $1}'
