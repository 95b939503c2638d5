# The R side of bench/timefit/timefit_bench.sh.
#   Rscript timefit_bench.R write N data.csv   draws the data (fixed seed)
#   Rscript timefit_bench.R fit data.csv       times survreg on them
# Weibull lifetimes of N units with 10 uniform covariates, right-censored
# at a fixed time (about a third censored).
args <- commandArgs(trailingOnly = TRUE)
suppressMessages(library(survival))
if (args[1] == "write") {
  n <- as.integer(args[2])
  set.seed(20261213)
  X <- matrix(round(runif(n * 10), 4), n, 10)
  colnames(X) <- paste0("x", 1:10)
  beta <- seq(-0.5, 0.5, length.out = 10)
  lt <- 2 + drop(X %*% beta) + 0.7 * log(rexp(n))
  t <- exp(lt)
  cens <- as.integer(t < 12)
  t <- round(pmin(t, 12), 5)
  d <- data.frame(t = t, c = cens, X)
  data.table::fwrite(d, args[3])
} else {
  d <- data.table::fread(args[2])
  d <- as.data.frame(d)
  form <- as.formula(paste("Surv(t, c) ~", paste0("x", 1:10, collapse = " + ")))
  tm <- system.time(fit <- survreg(form, data = d, dist = "weibull"))
  cat(sprintf("survreg_seconds=%.3f loglik=%.10g b1=%.10g scale=%.10g\n", tm[["elapsed"]],
              fit$loglik[2] + sum(log(d$t[d$c == 1])), coef(fit)[["x1"]], fit$scale))
}
