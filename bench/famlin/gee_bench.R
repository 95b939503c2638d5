# The GEE benchmark's R side (see gee_bench.sh):
#   Rscript gee_bench.R write K data.csv   writes K clusters of 5 observations
#   Rscript gee_bench.R fit data.csv       times geeglm, exchangeable (reading excluded)
args <- commandArgs(trailingOnly = TRUE)
if (args[1] == "write") {
  K <- as.integer(args[2])
  set.seed(34)
  id <- rep(seq_len(K), each = 5)
  x1 <- round(runif(5 * K), 4)
  x2 <- round(rnorm(5 * K), 4)
  u <- rep(rnorm(K, sd = 0.4), each = 5)
  y <- rpois(5 * K, exp(0.2 + 0.5 * x1 - 0.3 * x2 + u))
  write.csv(data.frame(id, x1, x2, y), args[3], row.names = FALSE)
} else {
  suppressMessages(library(geepack))
  d <- read.csv(args[2])
  t <- system.time(g <- geeglm(y ~ x1 + x2, id = id, data = d, family = poisson, corstr = "exchangeable"))
  cat(sprintf("geeglm_seconds=%.3f b_x1=%.10g alpha=%.6g\n", t[["elapsed"]], coef(g)[["x1"]],
              g$geese$alpha[[1]]))
}
