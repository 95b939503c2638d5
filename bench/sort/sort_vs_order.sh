#!/bin/sh
# The sort library against R's order() on the same kind of data, side by
# side in one run: N records of a uniform double key on (-1e6, 1e6) with a
# 24-byte payload (sort_bench's records), and in R a data frame of the key
# and three numeric payload columns ordered by the key (order() alone, and
# order() with the rows taken in that order). Both are pinned to one core;
# each side runs R times and the medians are compared.
#   bench/sort/sort_vs_order.sh [records] [rounds] [core]
# Run from the source folder after building sort_bench.
set -e
n=${1:-1000000}
rounds=${2:-5}
core=${3:-6}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for k in $(seq "$rounds"); do
  taskset -c "$core" build/bench/sort_bench --records "$n" --only host > "$dir/q$k.txt"
  taskset -c "$core" Rscript -e "
    set.seed($k); n <- $n
    d <- data.frame(key = runif(n, -1e6, 1e6), p1 = runif(n), p2 = runif(n), p3 = runif(n))
    t1 <- system.time(o <- order(d\$key))[['elapsed']]
    t2 <- system.time(s <- d[order(d\$key), ])[['elapsed']]
    stopifnot(!is.unsorted(s\$key))
    cat(t1, t2, '\n')" > "$dir/r$k.txt"
done
med() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
secs() { grep "$1" "$dir"/q*.txt | sed -E 's/.* ([0-9.]+) s  cpu.*/\1/' | med; }
arr=$(secs 'array to array')
file=$(secs 'host sort, in memory')
ord=$(cat "$dir"/r*.txt | awk '{print $1}' | med)
rows=$(cat "$dir"/r*.txt | awk '{print $2}' | med)
echo "records $n, rounds $rounds, core $core, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "zsort host sort, array to array (median) $arr s"
echo "zsort host sort, utility file to file    $file s"
echo "R order(key)                             $ord s"
echo "R d[order(key), ] (4 columns)            $rows s"
echo "ratios: order/array-to-array $(echo "scale=2; $ord / $arr" | bc), d[order]/file-to-file $(echo "scale=2; $rows / $file" | bc)"
