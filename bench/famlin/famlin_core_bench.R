# The R side of bench/famlin: glm on the data written by famlin_core_bench.
# Usage: Rscript famlin_core_bench.R data.csv
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(args[1])
d$g <- factor(d$g, levels = c(2:50, 1))   # the last level as reference, as the core's aliasing does
t <- system.time(fit <- glm(y ~ x1 + x2 + x3 + x4 + x5 + g, family = poisson, data = d))
cat(sprintf("n=%d glm_seconds=%.3f deviance=%.10g b1=%.10g\n", nrow(d), t[["elapsed"]], deviance(fit), coef(fit)[["x1"]]))
