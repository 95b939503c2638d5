# Data and R's timing of the REMLA benchmark (bench/remla/remla_bench.sh):
# 10^5 observations of 10^3 subjects (100 each), a random intercept and slope
# with an unstructured G. Writes the CSV (argument 1) and, with a second
# argument, the timing of lme4::lmer (REML) with its estimates as JSON.
#   Rscript bench/remla/remla_bench.R data.csv [bench/remla/remla_bench_r.json]
suppressPackageStartupMessages(library(lme4))
args <- commandArgs(TRUE)
set.seed(20261213)
ns <- 1000; per <- 100
s <- rep(seq_len(ns), each = per)
x <- round(runif(ns * per, 0, 10), 3)
b0 <- rnorm(ns, sd = 20); b1 <- rnorm(ns, sd = 3)
y <- round(250 + 10 * x + b0[s] + b1[s] * x + rnorm(ns * per, sd = 25), 3)
d <- data.frame(s, x, y)
write.csv(d, args[1], row.names = FALSE)
if (length(args) > 1) {
  times <- sapply(1:3, function(i) system.time(m <<- lmer(y ~ x + (x | s), data = d, REML = TRUE))[["elapsed"]])
  vc <- as.data.frame(VarCorr(m))
  out <- list(r_version = R.version.string, lme4_version = as.character(packageVersion("lme4")),
              r_seconds = min(times), r_seconds_all = times,
              m2reslogl = -2 * as.numeric(logLik(m)),
              covparms = c(vc$vcov[1], vc$vcov[3], vc$vcov[2], vc$vcov[4]))
  writeLines(jsonlite::toJSON(out, auto_unbox = TRUE, digits = NA), args[2])
}
