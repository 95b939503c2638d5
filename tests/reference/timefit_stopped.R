# Reference iterates of fits stopped by MAXITER=, checked by
# tests/timefit/timefit_fit_e2e_test.cc. Run:
#   Rscript tests/reference/timefit_stopped.R > tests/timefit/timefit_stopped_ref.h
#
# A fit that reaches its iteration limit prints the point it stopped at.
# That point is well defined when every iteration is a full Newton step
# (the Hessian of the negative log-likelihood positive definite, so no
# ridge, and the full step passing the sufficient-decrease test, so no
# halving): Newton's method is then invariant under the centring and
# scaling of the covariates, and the iterate after k steps from the same
# start is the one computed here. Both cases are checked for that below.
#
# Cases: the lognormal model of MASS::motors (right censored) from the
# least-squares start (the regression of the log lifetimes, censored ones
# taken as exact, and sqrt(RSS / (N - k)) for the scale), three steps;
# the probit model of the beetle mortality series (events/trials) from
# zero, two steps. Derivatives written out (and checked against
# numDeriv); the standard errors are sqrt(diag(H^-1)) of the Hessian of
# the negative log-likelihood at the iterate, the scale taken as sigma
# itself. Log-likelihoods: that of the log lifetimes (with the constant of
# the normal density); for the probit without binomial coefficients.
suppressMessages({
  library(MASS)
  library(numDeriv)
})
fmt <- function(v) formatC(v, digits = 17, format = "g")

# Newton from th0 for k steps, each checked to be a full step.
newton <- function(nll, derivs, th0, k) {
  th <- th0
  for (it in seq_len(k)) {
    d <- derivs(th)
    stopifnot(max(abs(d$g - grad(nll, th))) < 1e-6 * max(1, abs(d$g)))
    stopifnot(max(abs(d$H - hessian(nll, th))) < 1e-4 * max(abs(d$H)))
    stopifnot(all(eigen(d$H, only.values = TRUE)$values > 0))
    step <- -solve(d$H, d$g)
    stopifnot(nll(th) - nll(th + step) >= 0.05 * -sum(d$g * step))
    th <- th + step
  }
  d <- derivs(th)
  list(th = th, se = sqrt(diag(solve(d$H))), loglik = -nll(th))
}

# Location-scale model of log lifetimes: l(z) of an exact and of a right-
# censored value, its first and second derivatives in z.
m <- MASS::motors
y <- log(m$time)
ev <- m$cens == 1
X <- cbind(1, m$temp)
lnorm_parts <- function(z) {
  lam <- exp(dnorm(z, log = TRUE) - pnorm(z, lower.tail = FALSE, log.p = TRUE))
  list(l = ifelse(ev, dnorm(z, log = TRUE), pnorm(z, lower.tail = FALSE, log.p = TRUE)),
       l1 = ifelse(ev, -z, -lam), l2 = ifelse(ev, -1, -lam * (lam - z)))
}
ls_nll <- function(th) {
  p <- length(th)
  s <- th[p]
  z <- drop(y - X %*% th[-p]) / s
  -sum(lnorm_parts(z)$l - ev * log(s))
}
ls_derivs <- function(th) {
  p <- length(th)
  s <- th[p]
  z <- drop(y - X %*% th[-p]) / s
  u <- lnorm_parts(z)
  gb <- -colSums(u$l1 * X) / s
  gs <- sum(-ev / s - u$l1 * z / s)
  Hbb <- crossprod(X, u$l2 * X) / s^2
  Hbs <- colSums(X * (u$l2 * z + u$l1)) / s^2
  Hss <- sum(ev + u$l2 * z^2 + 2 * u$l1 * z) / s^2
  list(g = -c(gb, gs), H = -rbind(cbind(Hbb, Hbs), c(Hbs, Hss)))
}
ols <- lm(y ~ m$temp)
start <- c(coef(ols), sqrt(sum(resid(ols)^2) / (length(y) - 2)))
lnorm3 <- newton(ls_nll, ls_derivs, start, 3)

# Probit model of events out of trials.
dose <- c(1.6907, 1.7242, 1.7552, 1.7842, 1.8113, 1.8369, 1.8610, 1.8839)
n <- c(59, 60, 62, 56, 63, 59, 62, 60)
r <- c(6, 13, 18, 28, 52, 53, 61, 60)
Z <- cbind(1, dose)
pr_nll <- function(b) {
  eta <- drop(Z %*% b)
  -sum(r * pnorm(eta, log.p = TRUE) + (n - r) * pnorm(eta, lower.tail = FALSE, log.p = TRUE))
}
pr_derivs <- function(b) {
  eta <- drop(Z %*% b)
  a <- exp(dnorm(eta, log = TRUE) - pnorm(eta, log.p = TRUE))
  q <- exp(dnorm(eta, log = TRUE) - pnorm(eta, lower.tail = FALSE, log.p = TRUE))
  l1 <- r * a - (n - r) * q
  l2 <- r * (-eta * a - a^2) - (n - r) * (-eta * q + q^2)
  list(g = -colSums(l1 * Z), H = -crossprod(Z, l2 * Z))
}
probit2 <- newton(pr_nll, pr_derivs, c(0, 0), 2)

cat("// Iterates of fits stopped by MAXITER=, printed by\n")
cat("// tests/reference/timefit_stopped.R (Newton steps written out in R).\n")
cat("#pragma once\n\n#include <vector>\n\nnamespace timefit_stopped_ref {\n\n")
cat("struct Row {\n  const char* parameter;\n  double estimate, stdErr;\n};\n\n")
emit <- function(name, names, fit) {
  cat(sprintf("inline const std::vector<Row> %s = {\n", name))
  cat(paste(sprintf("    {\"%s\", %s, %s}", names, fmt(fit$th), fmt(fit$se)), collapse = ",\n"))
  cat(sprintf("};\ninline constexpr double %sLogLik = %s;\n\n", name, fmt(fit$loglik)))
}
emit("kLognormal3", c("Intercept", "temp", "Scale"), lnorm3)
emit("kProbit2", c("Intercept", "dose"), probit2)
cat("}  // namespace timefit_stopped_ref\n")
