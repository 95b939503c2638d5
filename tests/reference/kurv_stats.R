# Final statistics of a KURV fit, computed independently with R's nls from
# the NIST Misra1a data, started at the certified estimates: the analysis of
# variance (uncorrected model sum of squares, as for a model without an
# intercept), estimates with approximate standard errors, t tests and 95%
# limits written out as estimate -/+ qt(0.975, dfE) * SE, and the approximate
# correlation of the estimates.
# Run from the repository root: Rscript tests/reference/kurv_stats.R
lines <- readLines("tests/data/nist/nonlinear/Misra1a.dat")
at <- grep("^Data:   y", lines)
d <- read.table(text = lines[(at + 1):length(lines)], col.names = c("y", "x"))
fit <- nls(y ~ b1 * (1 - exp(-b2 * x)), data = d, start = list(b1 = 238.94212918, b2 = 5.5015643181e-4),
           control = nls.control(maxiter = 200))
b <- coef(fit)
se <- sqrt(diag(vcov(fit)))
n <- nrow(d); p <- length(b); dfe <- n - p
sse <- sum(resid(fit)^2)
ut <- sum(d$y^2)
ct <- ut - sum(d$y)^2 / n
ssr <- ut - sse
msr <- ssr / p; mse <- sse / dfe
f <- msr / mse
tq <- qt(0.975, dfe)
tv <- b / se
out <- c(
  sprintf("sse %.15g", sse), sprintf("ut %.15g", ut), sprintf("ct %.15g", ct),
  sprintf("ssr %.15g", ssr), sprintf("msr %.15g", msr), sprintf("mse %.15g", mse),
  sprintf("f %.15g", f), sprintf("probf %.15g", pf(f, p, dfe, lower.tail = FALSE)),
  sprintf("dfe %d", dfe),
  sprintf("est%d %.15g", 1:p, b), sprintf("se%d %.15g", 1:p, se),
  sprintf("t%d %.15g", 1:p, tv), sprintf("probt%d %.15g", 1:p, 2 * pt(-abs(tv), dfe)),
  sprintf("lower%d %.15g", 1:p, b - tq * se), sprintf("upper%d %.15g", 1:p, b + tq * se),
  sprintf("corr21 %.15g", cov2cor(vcov(fit))[2, 1]))
writeLines(out, "tests/data/kurv/stats_misra1a.txt")
