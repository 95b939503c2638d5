# R's side of the many-levels benchmark: a one-way model on a CLASS variable
# of L levels (two observations per level), lm followed by anova, timed over
# `reps` runs; writes the best time and the sums of squares as JSON.
#   Rscript bench/lmf/lmf_levels_bench.R data.csv out.json [reps]
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 3) as.integer(args[3]) else 3
d <- read.csv(args[1])
d$g <- factor(d$g)
best <- Inf
for (r in seq_len(reps)) {
  t0 <- proc.time()[["elapsed"]]
  fit <- lm(y ~ g, data = d)
  a <- anova(fit)
  best <- min(best, proc.time()[["elapsed"]] - t0)
}
cat(sprintf('{"n": %d, "levels": %d, "r_seconds": %.3f, "r_version": "%s", "ss_model": %.17g, "ss_error": %.17g, "df_model": %d}\n',
            nrow(d), nlevels(d$g), best, R.version.string, a[["Sum Sq"]][1], a[["Sum Sq"]][2],
            as.integer(a[["Df"]][1])),
    file = args[2])
