# R side of the compiler benchmark: the 10-line model of model.txt folded
# into one expression, its value and gradient with respect to b1..b8 from
# deriv(), evaluated over 10^6 observations (a) one observation per call, as
# a procedure calls the compiled program, and (b) all observations in one
# vectorised call. Writes bench/cmp/cmp_bench_r.json.
# Run from the repository root: Rscript bench/cmp/cmp_bench.R [output.json]
args <- commandArgs(trailingOnly = TRUE)
out_file <- if (length(args) > 0) args[1] else "bench/cmp/cmp_bench_r.json"
lines <- readLines("bench/cmp/model.txt")
env <- list()
for (l in lines) {
  parts <- strsplit(sub(";$", "", l), "=")[[1]]
  lhs <- trimws(parts[1])
  rhs <- parse(text = paste(parts[-1], collapse = "="))[[1]]
  env[[lhs]] <- do.call(substitute, list(rhs, env))
}
expr <- env[["f"]]
pnames <- paste0("b", 1:8)
fn <- deriv(expr, pnames, function.arg = c(pnames, "x"))
b <- c(0.5, 0.3, 1.2, 0.7, 0.2, 0.1, 0.4, 0.05)
n <- 1e6
set.seed(1)
x <- runif(n, 0, 5)
# (a) one call per observation, on a tenth of the data, scaled up.
m <- 1e5
t_obs <- system.time({
  acc <- 0
  for (i in 1:m) {
    v <- fn(b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], x[i])
    acc <- acc + sum(attr(v, "gradient"))
  }
})[["elapsed"]]
# (b) one vectorised call over all observations (best of 5).
t_vec <- min(sapply(1:5, function(k) system.time(
  v <- fn(b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], x))[["elapsed"]]))
v <- fn(b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], x)
res <- sprintf('{"per_observation_evals_per_s": %.6g, "vectorised_evals_per_s": %.6g, "check_sum_f": %.17g}',
               m / t_obs, n / t_vec, sum(as.numeric(v)))
writeLines(res, out_file)
cat(res, "\n")
