# Data and lme4 timings of the REMLA scale benchmark (bench/remla/scale_bench.sh).
#   Rscript bench/remla/scale_bench.R data FOLDER
#     writes ri1000.csv, ri4000.csv, ri10000.csv (random intercept and slope:
#     10^5 observations of 10^3, 4x10^3 and 10^4 subjects) and sp200.csv,
#     sp1000.csv, sp5000.csv (split plot: 100 observations per block, four
#     irrigation levels on the whole plots, 25 varieties on the split plots)
#   Rscript bench/remla/scale_bench.R fit FILE.csv ri|sp REPEATS
#     times lme4::lmer (REML) on the data frame in memory, best of REPEATS
#     fits, and prints one JSON line: seconds, all times, -2 res log likelihood.
suppressPackageStartupMessages(library(lme4))
# Last-level reference coding: the last level of each factor is the
# reference (its column aliased), as in the procedure's parametrization.
contr.lastref <- function(n, contrasts = TRUE, sparse = FALSE)
  contr.treatment(n, base = if (is.numeric(n) && length(n) == 1L) n else length(n), contrasts = contrasts,
                  sparse = sparse)
args <- commandArgs(TRUE)
if (args[1] == "data") {
  dir <- args[2]
  for (ns in c(1000, 4000, 10000)) {
    set.seed(20261213 + ns)
    per <- 100000 %/% ns
    s <- rep(seq_len(ns), each = per)
    x <- round(runif(ns * per, 0, 10), 3)
    b0 <- rnorm(ns, sd = 20); b1 <- rnorm(ns, sd = 3)
    y <- round(250 + 10 * x + b0[s] + b1[s] * x + rnorm(ns * per, sd = 25), 3)
    write.csv(data.frame(s, x, y), file.path(dir, sprintf("ri%d.csv", ns)), row.names = FALSE)
  }
  for (nb in c(200, 1000, 5000)) {
    set.seed(20270101 + nb)
    d <- expand.grid(variety = 1:25, irrig = 1:4, block = 1:nb)[, c("block", "irrig", "variety")]
    ei <- c(0, 2, 3, 5); ev <- rnorm(25, sd = 2); eiv <- matrix(rnorm(100, sd = 1), 4)
    b <- rnorm(nb, sd = 5); bi <- matrix(rnorm(nb * 4, sd = 3), nb)
    d$y <- round(50 + ei[d$irrig] + ev[d$variety] + eiv[cbind(d$irrig, d$variety)] + b[d$block] +
                 bi[cbind(d$block, d$irrig)] + rnorm(nrow(d), sd = 4), 3)
    write.csv(d, file.path(dir, sprintf("sp%d.csv", nb)), row.names = FALSE)
  }
} else {
  d <- read.csv(args[2])
  repeats <- as.integer(args[4])
  if (args[3] == "ri") {
    form <- y ~ x + (x | s)
  } else {
    # The coding of the procedure (last levels aliased): the restricted
    # likelihood depends on the coding of X by a constant.
    options(contrasts = c("contr.lastref", "contr.poly"))
    for (v in c("block", "irrig", "variety")) d[[v]] <- factor(d[[v]])
    form <- y ~ irrig * variety + (1 | block) + (1 | block:irrig)
  }
  times <- sapply(seq_len(repeats), function(i) system.time(m <<- lmer(form, data = d, REML = TRUE))[["elapsed"]])
  cat(sprintf('{"seconds": %.4f, "all": [%s], "m2": %.10f}\n', min(times), paste(sprintf("%.4f", times), collapse = ", "),
              REMLcrit(m)))
}
