# Reference first steps of the FAMLIN gamma fit with the log link,
# z = x1 g, checked by tests/famlin/famlin_paths_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_scoring.R > tests/famlin/famlin_scoring_ref.h
# The shape nu is estimated and fitted with the coefficients. The start is
# the weighted least-squares fit of the linearized response log z (unit
# working weights for the gamma variance with the log link) and
# nu0 = N / D0, D0 the gamma deviance there. One Newton step on minus the
# log-likelihood over (beta, nu): the coefficients' block is nu times the
# information of half the deviance, the expected X'X under Fisher scoring
# (SCORING= at least 1) or the observed X' diag(z / mu) X under
# Newton-Raphson (SCORING=0); the cross terms are the gradient of half the
# deviance, -X'r with r = (z - mu) / mu; nu's own derivatives are those of
# the gamma log-likelihood. Both steps lower the objective and are taken
# whole. The point of the Fisher step and the log-likelihood there are
# also what a fit stopped at MAXITER=1 reports.
source("tests/reference/famlin_data.R")
X  <- cbind(1, x1, g == 1, g == 2)
N <- length(z)
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
gdev <- function(mu) 2 * sum(-log(z / mu) + (z - mu) / mu)
nll <- function(beta, nu) { mu <- exp(drop(X %*% beta)); -sum(dgamma(z, shape = nu, rate = nu / mu, log = TRUE)) }
b0 <- drop(solve(crossprod(X), crossprod(X, log(z))))
mu <- exp(drop(X %*% b0))
nu0 <- N / gdev(mu)
r <- (z - mu) / mu
gb <- -drop(crossprod(X, r))
g <- c(nu0 * gb, gdev(mu) / 2 - N * (log(nu0) - digamma(nu0)))
stopifnot(max(abs(g - numDeriv::grad(function(v) nll(v[1:4], v[5]), c(b0, nu0)))) < 1e-6)
step <- function(Hb) {
  H <- rbind(cbind(nu0 * Hb, gb), c(gb, N * (trigamma(nu0) - 1 / nu0)))
  s <- c(b0, nu0) - drop(solve(H, g))
  stopifnot(nll(s[1:4], s[5]) < nll(b0, nu0))
  s
}
fisher <- step(crossprod(X))
newton <- step(crossprod(X, (z / mu) * X))
cat("// Printed by tests/reference/famlin_scoring.R; do not edit.\n#pragma once\n\nnamespace famlin_scoring_ref {\n\n")
cat("// Intercept, x1, g1, g2 (g3 aliased), then the shape.\n")
cat(sprintf("constexpr double kStart[] = {%s};\n", num(c(b0, nu0))))
cat(sprintf("constexpr double kFisherStep[] = {%s};\n", num(fisher)))
cat(sprintf("constexpr double kNewtonStep[] = {%s};\n", num(newton)))
cat(sprintf("// The log-likelihood at the Fisher step's point.\nconstexpr double kFisherLogLik = %s;\n", num(-nll(fisher[1:4], fisher[5]))))
cat("\n}  // namespace famlin_scoring_ref\n")
