# Sourced by the benchmarks that time a qor step beside R in one run.

# Median and best of the numbers on standard input ("median best").
stats() { sort -g | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; printf "%.3f %.3f\n", m, v[1]}'; }

# Seconds the step of procedure PROC took when qor (build/bin/qor of the
# folder the benchmark started in) runs DIR/bench.qor, pinned by $pin; the
# listing is left in DIR/listing.
qor_step_seconds() {
  local dir=$1 proc=$2 top=$PWD
  (cd "$dir" && $pin "$top/build/bin/qor" bench.qor --work work 2>&1 >listing |
    sed -n "s/.*step $proc ended after \([0-9.]*\) seconds.*/\1/p")
}
