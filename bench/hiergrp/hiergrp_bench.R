# The R side of the HIERGRP benchmark (bench/hiergrp/hiergrp_bench.sh):
# writes the benchmark data to the folder given as the first argument, times
# fastcluster on the 10^4 x 10 data (Ward from the vectors, Ward and average
# linkage from the squared Euclidean distances, each the best of three runs)
# and records the heights of the last joins for the comparison with HIERGRP.
#   Rscript bench/hiergrp/hiergrp_bench.R WORK
suppressMessages({library(fastcluster); library(jsonlite)})
work <- commandArgs(TRUE)[1]
set.seed(1)
n <- 10000
X <- matrix(rnorm(n * 10), n)
X[, 1] <- X[, 1] + rep(0:4, length.out = n) * 3
X <- round(X, 6)
write.csv(X, file.path(work, "d10k.csv"), row.names = FALSE)
set.seed(2)
m <- 100000
Y <- matrix(rnorm(m * 3), m)
Y[, 1] <- Y[, 1] + rep(0:3, length.out = m) * 4
write.csv(round(Y, 6), file.path(work, "d100k.csv"), row.names = FALSE)

best <- function(f) min(replicate(3, system.time(f())[["elapsed"]]))
h_ward <- fastcluster::hclust(dist(X)^2, "ward.D")
h_avg <- fastcluster::hclust(dist(X)^2, "average")
out <- list(
  r_version = R.version.string,
  fastcluster_version = as.character(packageVersion("fastcluster")),
  ward_vector_seconds = best(function() fastcluster::hclust.vector(X, "ward")),
  ward_seconds = best(function() fastcluster::hclust(dist(X)^2, "ward.D")),
  average_seconds = best(function() fastcluster::hclust(dist(X)^2, "average")),
  # Heights of the last ten joins, in HIERGRP's units with NONORM: Ward's
  # between sum of squares (height / 2) and the root-mean-square average
  # distance (sqrt of the average squared distance).
  ward_last = rev(tail(h_ward$height, 10)) / 2,
  average_last = sqrt(rev(tail(h_avg$height, 10))))
write_json(out, file.path(work, "r.json"), digits = NA, auto_unbox = TRUE, pretty = TRUE)
