# Reference values of tests/timefit/post_fit_far_e2e_test.cc: quantities
# formed after the fit from the estimates' covariance, which a dose or a
# covariate far from 0 must leave as they are near 0. Run:
#   Rscript tests/reference/post_fit_far.R > tests/timefit/post_fit_far_ref.h
#
# DOSRES: the logistic fit of eight doses (glm, logit link, where the
# observed and expected information agree; converged to 1e-15); the
# tolerance distribution mu = -b0/b1, sigma = 1/|b1| with its covariance by
# the delta method; the standard error of each dose's linear predictor; the
# Fieller limits of the dose at probabilities 0.01, 0.5 and 0.99 at
# qnorm(0.975), and under heterogeneity (the covariance times the Pearson
# chi-square over its df) at qt(1 - alpha/2, df) with ALPHA=0.1.
# TIMEFIT: the Weibull fit of ten censored lifetimes (survreg), the
# predicted median of each and its standard error (predict, se.fit).
suppressMessages(library(survival))
fmt <- function(v) formatC(v, digits = 17, format = "g")
vec <- function(name, v) cat("const std::vector<double> ", name, " = {", paste(fmt(v), collapse = ", "), "};\n", sep = "")

dose <- c(0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4)
n <- rep(30, 8)
r <- c(1, 1, 5, 8, 10, 18, 24, 28)
f <- glm(cbind(r, n - r) ~ dose, family = binomial, control = glm.control(epsilon = 1e-15, maxit = 100))
b <- unname(coef(f))
V <- unname(vcov(f))
J <- rbind(c(-1 / b[2], b[1] / b[2]^2), c(0, -sign(b[2]) / b[2]^2))
C <- J %*% V %*% t(J)
X <- cbind(1, dose)
fieller <- function(p, V, t) {
  q <- qlogis(p)
  A <- b[2]^2 - t^2 * V[2, 2]
  B <- 2 * b[2] * (b[1] - q) - 2 * t^2 * V[1, 2]
  C0 <- (b[1] - q)^2 - t^2 * V[1, 1]
  d <- sqrt(B^2 - 4 * A * C0)
  c((q - b[1]) / b[2], (-B - d) / (2 * A), (-B + d) / (2 * A))
}
probs <- c(0.01, 0.5, 0.99)
X2 <- sum(residuals(f, type = "pearson")^2)
df <- length(dose) - 2
h <- X2 / df

t <- c(5, 8, 12, 3, 20, 15, 9, 11, 7, 25)
cens <- c(0, 0, 1, 0, 0, 1, 0, 0, 0, 1)
x <- c(1, 2, 2.5, 0.5, 4, 3.5, 2, 3, 1.5, 4.5)
w <- survreg(Surv(t, cens == 0) ~ x, dist = "weibull", control = survreg.control(rel.tolerance = 1e-14))
med <- predict(w, type = "quantile", p = 0.5, se.fit = TRUE)

cat("// Reference values of tests/timefit/post_fit_far_e2e_test.cc, printed by\n")
cat("// tests/reference/post_fit_far.R (glm, survreg).\n")
cat("#pragma once\n\n#include <vector>\n\nnamespace post_fit_far_ref {\n\n")
cat("// DOSRES logistic: mu, sigma; their covariance (mu, mu), (sigma, mu),\n// (sigma, sigma); the standard errors of the linear predictor.\n")
vec("kMuSigma", c(-b[1] / b[2], 1 / abs(b[2])))
vec("kCovTolerance", c(C[1, 1], C[2, 1], C[2, 2]))
vec("kStdXbeta", sqrt(rowSums((X %*% V) * X)))
cat("// Dose, lower and upper limit at probabilities 0.01, 0.5, 0.99: at 95%,\n// then at 90% under heterogeneity (HPROB=0.9), its covariance factor h.\n")
vec("kFiducial", unlist(lapply(probs, fieller, V = V, t = qnorm(0.975))))
vec("kFiducialHet90", unlist(lapply(probs, fieller, V = V * h, t = qt(0.95, df))))
vec("kHeterogeneity", c(h, pchisq(X2, df, lower.tail = FALSE)))
cat("// TIMEFIT Weibull: predicted medians and their standard errors.\n")
vec("kMedian", unname(med$fit))
vec("kMedianStd", unname(med$se.fit))
cat("\n}  // namespace post_fit_far_ref\n")
