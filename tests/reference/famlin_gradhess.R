# Reference Hessians of minus the log-likelihood at the estimates (the
# LastGradHess table of ITPRINT) for the FAMLIN fits z = x1 g of the
# normal (over the regression parameters and sigma) and the gamma
# (reciprocal link; over the regression parameters and the shape nu)
# distributions, checked by tests/famlin/famlin_paths_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_gradhess.R > tests/famlin/famlin_gradhess_ref.h
# The normal Hessian by numDeriv; the gamma one from its closed form, as
# numDeriv's differences step out of the gamma's domain: the reciprocal
# link is canonical, so the regression block is nu X' diag(mu^2) X, its
# rows against nu the gradient of the deviance part (0 at the estimates)
# and the shape's term sum(trigamma(nu) - 1 / nu).
suppressMessages(library(numDeriv))
source("tests/reference/famlin_data.R")
X  <- cbind(1, x1, g == 1, g == 2)
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
ctl <- glm.control(epsilon = 1e-15, maxit = 100)
nf <- glm(z ~ X - 1, control = ctl)
sigma <- sqrt(sum(residuals(nf)^2) / length(z))
nll_n <- function(p) -sum(dnorm(z, drop(X %*% p[1:4]), p[5], log = TRUE))
Hn <- hessian(nll_n, c(coef(nf), sigma))
gf <- glm(z ~ X - 1, family = Gamma, control = ctl)
nll_g <- function(p) { mu <- 1 / drop(X %*% p[1:4]); -sum(dgamma(z, shape = p[5], rate = p[5] / mu, log = TRUE)) }
nu <- optimize(function(s) nll_g(c(coef(gf), s)), c(0.1, 100), tol = 1e-14)$minimum
mu <- fitted(gf)
Hg <- matrix(0, 5, 5)
Hg[1:4, 1:4] <- nu * crossprod(X, mu^2 * X)
Hg[5, 1:4] <- Hg[1:4, 5] <- -colSums((z - mu) * X)
Hg[5, 5] <- length(z) * (trigamma(nu) - 1 / nu)
cat("// Printed by tests/reference/famlin_gradhess.R; do not edit.\n#pragma once\n\nnamespace famlin_gradhess_ref {\n\n")
cat("// Intercept, x1, g1, g2, then the scale; by rows.\n")
cat(sprintf("constexpr double kNormal[] = {%s};\n", num(Hn)))
cat(sprintf("constexpr double kGamma[] = {%s};\n", num(Hg)))
cat("\n}  // namespace famlin_gradhess_ref\n")
