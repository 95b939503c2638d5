# R's side of the TABFIT benchmark: the same CSV, tabulated with xtabs and
# fitted with MASS::loglm (all two-way interactions of a, b and c), timed
# over `reps` runs; writes the best time, G2 and its degrees of freedom as
# JSON.
#   Rscript bench/tabfit/tabfit_bench.R data.csv out.json [reps]
suppressMessages(library(MASS))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 3) as.integer(args[3]) else 5
d <- read.csv(args[1])
best <- Inf; fit <- NULL
for (r in seq_len(reps)) {
  t0 <- proc.time()[["elapsed"]]
  tab <- xtabs(~ a + b + c, data = d)
  fit <- loglm(~ a*b + a*c + b*c, tab)
  best <- min(best, proc.time()[["elapsed"]] - t0)
}
cat(sprintf('{"n": %d, "r_seconds": %.3f, "r_version": "%s", "g2": %.17g, "df": %d}\n',
            nrow(d), best, R.version.string, fit$lrt, as.integer(fit$df)), file = args[2])
