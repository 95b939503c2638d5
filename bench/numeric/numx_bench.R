# Times R's own routines on the argument grids of numx_bench.cc and writes
# the time per call into numx_bench_r.json, which the benchmark prints beside
# its own figures. Run from this folder: Rscript numx_bench.R
ncf_grid <- expand.grid(f = c(0.5, 1, 2, 5, 20), df1 = c(1, 4, 10), df2 = c(10, 40),
                        ncp = c(0.5, 5, 40, 200))
x <- -50 + 150 * ((0:999) + 0.37) / 1000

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
  noncentral_f = per_call(nrow(ncf_grid), function()
    pf(ncf_grid$f, ncf_grid$df1, ncf_grid$df2, ncp = ncf_grid$ncp), 200),
  noncentral_f_log = per_call(nrow(ncf_grid), function()
    pf(ncf_grid$f, ncf_grid$df1, ncf_grid$df2, ncp = ncf_grid$ncp, lower.tail = FALSE,
       log.p = TRUE), 200),
  digamma = per_call(length(x), function() digamma(x), 2000),
  trigamma = per_call(length(x), function() trigamma(x), 2000))
json <- paste0("{\n  \"source\": \"Rscript numx_bench.R (", R.version.string, ")\",\n",
               "  \"date\": \"", format(Sys.Date()), "\",\n",
               "  \"ns_per_call\": {\n",
               paste0("    \"", names(timings), "\": ", sprintf("%.1f", unlist(timings)),
                      collapse = ",\n"), "\n  }\n}\n")
writeLines(json, "numx_bench_r.json", sep = "")
cat(json)
