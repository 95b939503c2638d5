#!/bin/sh
# A 30-indicator, 5-factor CFA by ML on 10^4 observations: the SEMRA step
# through qor (its own time from the log: reading the data, the moments, the
# fit and the tables) against lavaan's cfa() on the same data (the whole
# call: moments, start values, fit and test; the third call of its R
# process, when its times have settled), side by side in one run. The data
# are drawn by R from the model with a fixed seed. RUNS runs of each
# (default 5), the two sides in turn, their median and best, the ratios of
# the medians and of the bests, the chi-squares of both, and the load
# average before and after. With CPUS set (a taskset list such as 6,7) both
# sides run pinned to those processors. Run from the repository root after
# building:
#   [CPUS=6,7] [RUNS=5] sh bench/semra/semra_cfa_vs_lavaan.sh
set -e
runs=${RUNS:-5}
pin=""
if [ -n "$CPUS" ]; then pin="taskset -c $CPUS"; fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The data and the lavaan model.
Rscript -e 'set.seed(20261214); n <- 1e4; p <- 30; k <- 5
  L <- matrix(0, p, k); for (j in 1:p) L[j, (j - 1) %/% 6 + 1] <- 0.5 + 0.04 * (j %% 6)
  Phi <- matrix(0.3, k, k); diag(Phi) <- 1
  f <- matrix(rnorm(n * k), n, k) %*% chol(Phi)
  x <- f %*% t(L) + matrix(rnorm(n * p), n, p) %*% diag(sqrt(0.4 + 0.02 * (1:p %% 5)))
  colnames(x) <- paste0("x", 1:p)
  write.csv(x, commandArgs(TRUE)[1], row.names = FALSE)' "$dir/cfa.csv"
{
  echo "data d; infile \"$dir/cfa.csv\" dsd firstobs=2; input x1-x30; run;"
  echo "proc semra data=d method=ml cov; var x1-x30;"
  printf "lineqs"
  j=1
  while [ $j -le 30 ]; do
    f=$(( (j - 1) / 6 + 1 ))
    sep=","; [ $j -eq 30 ] && sep=";"
    printf " x%d = l%d (0.7) f%d + e%d%s" $j $j $f $j "$sep"
    j=$((j + 1))
  done
  echo
  printf "std f1-f5 = 1 1 1 1 1, e1-e30 ="
  j=1; while [ $j -le 30 ]; do printf " th%d" $j; j=$((j + 1)); done
  printf " ("; j=1; while [ $j -le 30 ]; do printf " 0.5"; j=$((j + 1)); done; echo ");"
  echo "cov f1-f5 = p21 p31 p32 p41 p42 p43 p51 p52 p53 p54 (0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3 0.3);"
  echo "run;"
} > "$dir/bench.qor"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
. bench/side_by_side.sh
times=""
rtimes=""
rep=0
while [ $rep -lt "$runs" ]; do
  t=$(qor_step_seconds "$dir" SEMRA)
  times="$times $t"
  r=$($pin Rscript -e 'suppressMessages(library(lavaan)); x <- read.csv(commandArgs(TRUE)[1])
    m <- paste0("f", 1:5, " =~ ", sapply(1:5, function(f) paste0("x", (f - 1) * 6 + 1:6, collapse = " + ")), collapse = "\n")
    for (k in 1:2) invisible(cfa(m, data = x, std.lv = TRUE, likelihood = "wishart"))
    t <- system.time(fit <- cfa(m, data = x, std.lv = TRUE, likelihood = "wishart"))[["elapsed"]]
    cat(sprintf("%.3f\nchisq %.6f\n", t, fitMeasures(fit, "chisq")))' "$dir/cfa.csv")
  rtimes="$rtimes $(echo "$r" | grep -v chisq)"
  rchi=$(echo "$r" | grep chisq)
  rep=$((rep + 1))
done
semra=$(echo $times | tr ' ' '\n' | stats)
chi=$(awk '/^ *Chi-Square  / {print $2}' "$dir/listing")
lav=$(echo $rtimes | tr ' ' '\n' | stats)
echo "SEMRA ML: times$times s; median $(echo $semra | cut -d' ' -f1) s, best $(echo $semra | cut -d' ' -f2) s (chi-square $chi)"
echo "lavaan cfa: times$rtimes s; median $(echo $lav | cut -d' ' -f1) s, best $(echo $lav | cut -d' ' -f2) s ($rchi)"
echo "$semra $lav" | awk '{printf "lavaan / SEMRA: %.2f (medians), %.2f (bests)\n", $3 / $1, $4 / $2}'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
