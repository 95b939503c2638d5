# Reference value of a negative binomial FAMLIN fit whose dispersion is
# small but interior (data slightly more dispersed than Poisson data, with
# an offset), checked by tests/famlin/famlin_proc_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_negbin_interior.R > tests/famlin/famlin_negbin_interior_ref.h
# The dispersion k = 1/theta maximizes the profile log-likelihood (glm at
# each theta, optimize over ln k, then MASS::theta.ml alternated with glm
# to rounding); the boundary score
# sum((y - mu)^2 - y) / 2 at the Poisson fit is positive, so k > 0.
# Standard errors: numDeriv Hessian over the regression parameters and ln k
# together; the dispersion's is k times that of ln k. The log-likelihood
# leaves out lgamma(y + 1).
suppressMessages(library(MASS))
suppressMessages(library(numDeriv))
source("tests/reference/famlin_data.R")
N <- length(y)
X <- cbind(1, x1, x2, g == 1, g == 2)
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
fitb <- function(theta) {
  fit <- glm(y ~ X - 1 + offset(t), family = negative.binomial(theta), control = glm.control(epsilon = 1e-15, maxit = 200))
  for (k in 1:30) fit <- suppressWarnings(glm(y ~ X - 1 + offset(t), family = negative.binomial(theta), start = coef(fit),
                                              control = glm.control(epsilon = 1e-15, maxit = 1)))
  coef(fit)
}
ll <- function(b, theta) sum(dnbinom(y, size = theta, mu = exp(drop(X %*% b) + t), log = TRUE) + lgamma(y + 1))
pois <- glm(y ~ X - 1 + offset(t), family = poisson)
stopifnot(sum((y - fitted(pois))^2 - y) > 0)
prof <- function(lk) -ll(fitb(exp(-lk)), exp(-lk))
lk <- optimize(prof, c(log(1e-5), log(1)), tol = 1e-12)$minimum
# The optimum to rounding: theta's score equation at the means (theta.ml)
# alternated with the regression parameters.
theta <- exp(-lk)
for (i in 1:50) {
  b <- fitb(theta)
  theta <- as.numeric(theta.ml(y, exp(drop(X %*% b) + t), limit = 100, eps = 1e-15))
}
b <- fitb(theta)
lk <- -log(theta)
V <- solve(-hessian(function(p) ll(p[-6], exp(-p[6])), c(b, lk)))
se <- sqrt(diag(V))
mu <- exp(drop(X %*% b) + t)
dev <- sum(2 * (ifelse(y > 0, y * log(y / mu), 0) - (y + theta) * log((y + theta) / (mu + theta))))
pear <- sum((y - mu)^2 / (mu + mu^2 / theta))
cat("// Reference fit of tests/famlin/famlin_proc_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_negbin_interior.R (glm, MASS::theta.ml, numDeriv) on the shared data.\n")
cat("#pragma once\n\n#include \"tests/famlin/famlin_proc_ref.h\"\n\nnamespace famlin_negbin_interior_ref {\n\n")
cat(sprintf("inline const famlin_proc_ref::Case kCase = {\"negbin_offset\", \"\", \"class g;\", \"model y = x1 x2 g / dist=negbin offset=t;\",\n   {%s},\n   {%s},\n   %s, %s, %s, %s, %s, %s, %s};\n\n",
            num(c(b, 0)), num(c(se[1:5], 0)), num(dev), num(dev), num(pear), num(pear), num(ll(b, theta)), num(1 / theta),
            num(se[6] / theta)))
# LRCI of the dispersion: the profile log-likelihood in k (regression
# parameters refitted) drops by chi2(0.95, 1) / 2 at the upper limit; towards
# k = 0 it drops by less than that, so the interval reaches the bound 0.
lmax <- ll(b, theta)
prof_k <- function(k) ll(fitb(1 / k), 1 / k)
q <- qchisq(0.95, 1) / 2
stopifnot(lmax - prof_k(1e-9) < q)
upper <- uniroot(function(k) lmax - prof_k(k) - q, c(1 / theta, 1), tol = 1e-13)$root
cat(sprintf("// The dispersion's likelihood-ratio upper limit (the lower one is the bound 0).\ninline constexpr double kDispersionUpper = %s;\n\n", num(upper)))
cat("}  // namespace famlin_negbin_interior_ref\n")
