#!/bin/sh
# METHOD=DUD against R's nls on the 10^6-record logistic curve, side by side
# in one run: the data (as in kurv_bench.R) written by R, the KURV step
# through qor (its own time from the log: reading the data set, the grid,
# the fit, the final pass and the tables), then nls on the same data from
# the same start (the fit alone: the third fit of its R process, when its
# times have settled). RUNS runs of each (default 5), the two sides in
# turn, their median and best, the ratios of the medians and of the bests,
# and the load average before and after. With CPUS set (a taskset list
# such as 6,7) both sides run pinned to those processors. Run from the
# repository root after building:
#   [CPUS=6,7] [RUNS=5] sh bench/kurv/kurv_dud_vs_nls.sh [method]   (default dud)
set -e
method=${1:-dud}
runs=${RUNS:-5}
pin=""
if [ -n "$CPUS" ]; then pin="taskset -c $CPUS"; fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
. bench/kurv/logistic_data.sh
logistic_data "$dir/logistic.csv" "$dir/bench.qor" "$method"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
. bench/side_by_side.sh
# The runs of the two sides alternate, so that a change in the machine's
# load falls on both.
times=""
rtimes=""
rep=0
while [ $rep -lt "$runs" ]; do
  t=$(qor_step_seconds "$dir" KURV)
  times="$times $t"
  r=$($pin Rscript -e 'n <- 1e6; i <- 0:(n - 1); x <- 10 * i / (n - 1);
    y <- 1 + (10 - 1) / (1 + exp(1.5 * (x - 5))) + 0.2 * sin(12345 * i); d <- data.frame(x = x, y = y)
    f <- y ~ bottom + (top - bottom) / (1 + exp(slope * (x - mid)))
    s <- list(bottom = 0.5, top = 11, slope = 1, mid = 4.5)
    for (k in 1:2) invisible(nls(f, data = d, start = s))   # two fits first: the code loaded, the memory grown
    t <- system.time(fit <- nls(f, data = d, start = s))[["elapsed"]]
    cat(sprintf("%.3f\nsse %.6f\n", t, deviance(fit)))')
  rtimes="$rtimes $(echo "$r" | grep -v sse)"
  rsse=$(echo "$r" | grep sse)
  rep=$((rep + 1))
done
kurv=$(echo $times | tr ' ' '\n' | stats)
sse=$(grep -A2 "Model  " "$dir/listing" | awk '/Error/ {print $3}')
nls=$(echo $rtimes | tr ' ' '\n' | stats)
echo "KURV $method: times$times s; median $(echo $kurv | cut -d' ' -f1) s, best $(echo $kurv | cut -d' ' -f2) s (SSE $sse)"
echo "R nls: times$rtimes s; median $(echo $nls | cut -d' ' -f1) s, best $(echo $nls | cut -d' ' -f2) s ($rsse)"
echo "$kurv $nls" | awk '{printf "nls / KURV: %.2f (medians), %.2f (bests)\n", $3 / $1, $4 / $2}'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
