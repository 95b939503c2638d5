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
. bench/kurv/logistic_data.sh
logistic_data "$dir/logistic.csv" "$dir/bench.qor" "${1:-dud}"
for rep in 1 2 3; do
  build/bin/qor "$dir/bench.qor" --work "$dir/work" 2>&1 >"$dir/listing" | grep "ended after"
done
grep -A3 "Model  " "$dir/listing" | head -4
