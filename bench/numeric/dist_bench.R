# Times R's own routines on the argument grids of dist_bench.cc and writes
# the time per call into dist_bench_r.json, which the benchmark prints beside
# its own figures. Run from this folder: Rscript dist_bench.R
grid_p <- function(n) { i <- 0:(n - 1); 1e-12 + (1 - 2e-12) * (i + 0.5) / n }
p_normal <- grid_p(1000)
t_grid <- expand.grid(p = grid_p(50), df = c(1, 2.5, 5, 10, 30, 100, 1000, 1e5))
f_grid <- expand.grid(p = c(0.001, 0.01, 0.05, 0.1, 0.5, 0.9), ndf = c(1, 3, 8, 20),
                      ddf = c(5, 12, 40, 200))
r_grid <- expand.grid(p = c(0.9, 0.95, 0.99), k = c(3, 5, 10), df = c(10, 30, 120))
nc_grid <- expand.grid(x = c(1, 5, 20, 80, 300), df = c(1, 4, 10, 50), ncp = c(0.5, 5, 40, 200))

per_call <- function(n, expr_fun, reps) {
  best <- Inf
  for (r in 1:5) {
    t0 <- proc.time()[["elapsed"]]
    for (k in 1:reps) expr_fun()
    best <- min(best, (proc.time()[["elapsed"]] - t0) / (reps * n))
  }
  best * 1e9
}
timings <- list(
  probit = per_call(length(p_normal), function() qnorm(p_normal), 2000),
  t_quantile = per_call(nrow(t_grid), function() qt(t_grid$p, t_grid$df), 200),
  f_quantile = per_call(nrow(f_grid), function()
    qf(f_grid$p, f_grid$ndf, f_grid$ddf, lower.tail = FALSE), 200),
  range_quantile = per_call(nrow(r_grid), function()
    for (i in seq_len(nrow(r_grid))) qtukey(r_grid$p[i], r_grid$k[i], r_grid$df[i]), 3),
  noncentral_chisq = per_call(nrow(nc_grid), function()
    pchisq(nc_grid$x, nc_grid$df, ncp = nc_grid$ncp), 200))
json <- paste0("{\n  \"source\": \"Rscript dist_bench.R (", R.version.string, ")\",\n",
               "  \"date\": \"", format(Sys.Date()), "\",\n",
               "  \"ns_per_call\": {\n",
               paste0("    \"", names(timings), "\": ", sprintf("%.1f", unlist(timings)),
                      collapse = ",\n"), "\n  }\n}\n")
writeLines(json, "dist_bench_r.json", sep = "")
cat(json)
