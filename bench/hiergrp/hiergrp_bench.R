# The R side of the HIERGRP benchmark (bench/hiergrp/hiergrp_bench.sh):
# writes the benchmark data to the folder given as the first argument, times
# fastcluster's hclust on the squared Euclidean distances of 20,000 points in
# 10 dimensions (Ward and average linkage, each the best of two runs, the
# distances timed apart) and records every merge height for the comparison
# with HIERGRP.
#   Rscript bench/hiergrp/hiergrp_bench.R WORK
suppressMessages({library(fastcluster); library(jsonlite)})
work <- commandArgs(TRUE)[1]
set.seed(1)
n <- 20000
X <- matrix(rnorm(n * 10), n)
X[, 1] <- X[, 1] + rep(0:4, length.out = n) * 3
X <- round(X, 6)
write.csv(X, file.path(work, "d20k.csv"), row.names = FALSE)
write.csv(X[1:3000, ], file.path(work, "d3k.csv"), row.names = FALSE)
set.seed(2)
m <- 100000
Y <- matrix(rnorm(m * 3), m)
Y[, 1] <- Y[, 1] + rep(0:3, length.out = m) * 4
write.csv(round(Y, 6), file.path(work, "d100k.csv"), row.names = FALSE)

# The distances and the clustering are timed apart: hclust alone, and with
# the distances a user computes first.
timed <- function(method) {
  best <- c(Inf, Inf)
  for (k in 1:2) {
    gc()
    t_dist <- system.time(D <- dist(X)^2)[["elapsed"]]
    t_hclust <- system.time(h <- fastcluster::hclust(D, method))[["elapsed"]]
    if (t_hclust < best[2]) best <- c(t_dist, t_hclust)
    rm(D)
  }
  list(dist = best[1], seconds = best[2], heights = h$height)
}
ward <- timed("ward.D")
avg <- timed("average")
out <- list(
  r_version = R.version.string,
  fastcluster_version = as.character(packageVersion("fastcluster")),
  ward_seconds = ward$seconds,
  ward_dist_seconds = ward$dist,
  average_seconds = avg$seconds,
  average_dist_seconds = avg$dist,
  # Every merge height in increasing order, in HIERGRP's units with NONORM:
  # Ward's between sum of squares (height / 2) and the root-mean-square
  # average distance (the square root of the average squared distance).
  ward_heights = sort(ward$heights) / 2,
  average_heights = sqrt(sort(avg$heights)))
write_json(out, file.path(work, "r.json"), digits = NA, auto_unbox = TRUE)
