# R's side of the LMF benchmark: the same CSV, lm with sum-to-zero contrasts
# followed by car::Anova (Type II and III) and anova (Type I), timed over
# `reps` runs; writes the best times and the sums of squares as JSON.
#   Rscript bench/lmf/lmf_bench.R data.csv out.json [reps]
suppressMessages(library(car))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 3) as.integer(args[3]) else 3
d <- read.csv(args[1])
d$a <- factor(d$a); d$b <- factor(d$b)
options(contrasts = c("contr.sum", "contr.poly"))
best <- Inf; fit <- NULL
for (r in seq_len(reps)) {
  t0 <- proc.time()[["elapsed"]]
  fit <- lm(y ~ a + b + a:b + x1 + x2 + x3, data = d)
  t1 <- anova(fit)
  t2 <- Anova(fit, type = 2)
  t3 <- Anova(fit, type = 3)
  best <- min(best, proc.time()[["elapsed"]] - t0)
}
cat(sprintf('{"n": %d, "r_seconds": %.3f, "r_version": "%s",\n "type1": %s,\n "type3": %s}\n',
            nrow(d), best, R.version.string,
            paste0("{", paste(sprintf('"%s": %.17g', rownames(t1), t1[["Sum Sq"]]), collapse = ", "), "}"),
            paste0("{", paste(sprintf('"%s": %.17g', rownames(t3), t3[["Sum Sq"]]), collapse = ", "), "}")),
    file = args[2])
