# The benchmark's data: 10^4 subjects with 5 binary observations each,
# logit p = -0.5 + 0.8 x + u, u ~ N(0, 1), seed 20261214.
# Rscript bench/rancurv/logit_data.R FILE
args <- commandArgs(TRUE)
set.seed(20261214)
ns <- 10000; m <- 5
d <- data.frame(subj = rep(1:ns, each = m), x = round(rnorm(ns * m), 4))
u <- rnorm(ns)
d$y <- rbinom(ns * m, 1, plogis(-0.5 + 0.8 * d$x + u[d$subj]))
write.csv(d, args[1], row.names = FALSE)
