#!/bin/sh
# The logistic random-intercept model on 10^4 subjects with 5 binary
# records each (bench/rancurv/logit_data.R) at 5 quadrature points: the
# RANCURV step through qor (its own time from the log: data, grid, the
# choice of nothing (QPOINTS=5 given), the fit, the standard errors and
# the tables) beside lme4::glmer(nAGQ = 5) on the same data (the fit alone,
# timed in its R process after the data are read). RUNS runs of each
# (default 5), the two sides in turn, their medians, the ratio of the
# medians (glmer over RANCURV: above 1 means RANCURV is faster) and the
# load average before and after. With CPUS set (a taskset list such as 6)
# both sides run pinned to those processors. Run from the repository root
# after building:
#   [CPUS=6] [RUNS=5] sh bench/rancurv/rancurv_vs_glmer.sh
set -e
runs=${RUNS:-5}
pin=""
if [ -n "$CPUS" ]; then pin="taskset -c $CPUS"; fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
Rscript bench/rancurv/logit_data.R "$dir/logit.csv"
cat > "$dir/bench.qor" <<'QOR'
data d; infile "logit.csv" dsd firstobs=2; input subj x y; run;
proc rancurv data=d qpoints=5;
  parms b0=0 b1=0 s2u=1;
  p = 1/(1+exp(-(b0 + b1*x + u)));
  model y ~ binary(p);
  random u ~ normal(0, s2u) subject=subj;
run;
QOR
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
. bench/side_by_side.sh
times=""
rtimes=""
rep=0
while [ $rep -lt "$runs" ]; do
  t=$(qor_step_seconds "$dir" RANCURV)
  times="$times $t"
  r=$(cd "$dir" && $pin Rscript -e 'suppressMessages(library(lme4)); d <- read.csv("logit.csv")
    t <- system.time(f <- glmer(y ~ x + (1 | subj), family = binomial, data = d, nAGQ = 5))[["elapsed"]]
    cat(sprintf("%.3f\n", t))')
  rtimes="$rtimes $r"
  rep=$((rep + 1))
done
q=$(echo $times | tr ' ' '\n' | stats | cut -d' ' -f1)
g=$(echo $rtimes | tr ' ' '\n' | stats | cut -d' ' -f1)
echo "RANCURV step seconds: $times (median $q)"
echo "glmer fit seconds:    $rtimes (median $g)"
echo "ratio glmer / RANCURV (medians): $(echo "$g $q" | awk '{printf "%.2f", $1 / $2}')"
grep -A5 "Parameter Estimates" "$dir/listing" | tail -3
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
