# R's times for the matrices of bench/numeric/linalg_bench.cc, written to
# bench/numeric/linalg_bench_r.json. Run from the repository root:
#   Rscript bench/numeric/linalg_bench.R
# The matrix is the positive definite test matrix of tests/reference/linalg.R
# (A = G G' + n I, seed 1) at n = 100, 400 and 1000. Timed: chol(A); the
# inverse solve(A), the counterpart of sweeping every pivot; and
# eigen(A, symmetric = TRUE) with all vectors. Each time is the median of
# several runs, in seconds.
g <- function(seed, r, c) {
  i <- matrix(rep(0:(r - 1), c), r, c)
  j <- matrix(rep(0:(c - 1), each = r), r, c)
  ((i + 1) * (i + 2) * (j + 3) * 131 + (j + 1)^2 * (seed + 7) * 71 + (i + 1) * (j + 5) * (seed + 3) * 17) %% 1009 - 504
}
# Median over reps of the time per call, each measurement timing `inner`
# calls so that short ones rise above the clock's resolution.
median_time <- function(f, reps, inner) {
  median(sapply(seq_len(reps), function(k) system.time(for (r in seq_len(inner)) f())[["elapsed"]] / inner))
}
times <- list(chol = list(), sweep = list(), eigen = list())
for (n in c(100, 400, 1000)) {
  G <- g(1, n, n)
  A <- G %*% t(G) + n * diag(n)
  inner <- c("100" = 200, "400" = 5, "1000" = 1)[[as.character(n)]]
  key <- as.character(n)
  times$chol[[key]] <- median_time(function() chol(A), 5, inner * 5)
  times$sweep[[key]] <- median_time(function() solve(A), 5, inner)
  times$eigen[[key]] <- median_time(function() eigen(A, symmetric = TRUE), 5, inner)
}
json <- function(x) paste0("{", paste(sprintf("\"%s\": %.6g", names(x), unlist(x)), collapse = ", "), "}")
out <- c("{",
         sprintf("  \"machine\": \"%s\",", Sys.info()[["nodename"]]),
         sprintf("  \"date\": \"%s\",", format(Sys.Date())),
         sprintf("  \"r_version\": \"%s\",", R.version.string),
         sprintf("  \"blas\": \"%s\",", basename(extSoftVersion()[["BLAS"]])),
         "  \"seconds\": {",
         sprintf("    \"chol\": %s,", json(times$chol)),
         sprintf("    \"sweep\": %s,", json(times$sweep)),
         sprintf("    \"eigen\": %s", json(times$eigen)),
         "  }",
         "}")
writeLines(out, "bench/numeric/linalg_bench_r.json")
