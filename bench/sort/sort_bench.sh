#!/bin/sh
# The sort benchmark: build/bench/sort_bench on 10^7 records of 32 bytes,
# then GNU sort -n on the same keys and payloads as text (default threads
# and one thread). Run from the source folder after building sort_bench.
#   bench/sort/sort_bench.sh [records]
set -e
n=${1:-10000000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
build/bench/sort_bench --records "$n" --text "$dir/data.txt"
t0=$(date +%s.%N)
LC_ALL=C sort -n -k1,1 -S 1G -T "$dir" "$dir/data.txt" > "$dir/sorted.txt"
t1=$(date +%s.%N)
LC_ALL=C sort -n -k1,1 -S 1G -T "$dir" --parallel=1 "$dir/data.txt" > "$dir/sorted1.txt"
t2=$(date +%s.%N)
echo "GNU sort -n (text, default threads) $(echo "$t1 - $t0" | bc) s"
echo "GNU sort -n (text, one thread)      $(echo "$t2 - $t1" | bc) s"
