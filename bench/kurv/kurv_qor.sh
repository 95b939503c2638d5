#!/bin/sh
# The KURV benchmark through qor: the four-parameter logistic of
# kurv_bench.cc on 10^6 observations (written by R as a CSV file, the same
# numbers as kurv_bench.R), read by a DATA step and fitted by PROC KURV with
# METHOD=DUD from the same start. Prints the log line of each step's time;
# the KURV step's time holds its reading of the data set, the compilation,
# the grid, the fit, the final pass and the tables.
# Run from the repository root after building: sh bench/kurv/kurv_qor.sh
set -e
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
Rscript -e 'n <- 1e6; i <- 0:(n - 1); x <- 10 * i / (n - 1);
  y <- 1 + (10 - 1) / (1 + exp(1.5 * (x - 5))) + 0.2 * sin(12345 * i);
  write.table(data.frame(x = sprintf("%.17g", x), y = sprintf("%.17g", y)),
              commandArgs(TRUE)[1], sep = ",", quote = FALSE, row.names = FALSE, col.names = FALSE)' \
  "$dir/logistic.csv"
cat > "$dir/bench.qor" <<QOR
data logistic;
  infile "logistic.csv" dsd;
  input x y;
run;
proc kurv data=logistic method=${1:-dud} noitprint;
  parms bottom = 0.5 top = 11 slope = 1 mid = 4.5;
  model y = bottom + (top - bottom) / (1 + exp(slope * (x - mid)));
run;
QOR
for rep in 1 2 3; do
  build/bin/qor "$dir/bench.qor" --work "$dir/work" 2>&1 >"$dir/listing" | grep "ended after"
done
grep -A3 "Model  " "$dir/listing" | head -4
