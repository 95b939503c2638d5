# R's nls on the data of kurv_bench.cc: the four-parameter logistic on 10^6
# observations from the same start, timed (best of 3).
# Run from the repository root: Rscript bench/kurv/kurv_bench.R
n <- 1e6
i <- 0:(n - 1)
x <- 10 * i / (n - 1)
y <- 1 + (10 - 1) / (1 + exp(1.5 * (x - 5))) + 0.2 * sin(12345 * i)
d <- data.frame(x = x, y = y)
best <- Inf
for (rep in 1:3) {
  t <- system.time(fit <- nls(y ~ bottom + (top - bottom) / (1 + exp(slope * (x - mid))), data = d,
                              start = list(bottom = 0.5, top = 11, slope = 1, mid = 4.5)))[["elapsed"]]
  best <- min(best, t)
  cat(sprintf("run %d: %.3f s, sse %.10g, estimates %s\n", rep, t, deviance(fit),
              paste(format(coef(fit), digits = 8), collapse = " ")))
}
cat(sprintf("best of 3: %.3f s\n", best))
