# Profile-likelihood confidence limits by root-finding of the likelihood-
# ratio statistic, for the optimizer's confidence-limit tests
# (tests/nlp/znlppli_test.cc). Objective: the negative log likelihood; the
# limit at level alpha solves 2 (min nll with the parameter fixed - min nll)
# = qchisq(1 - alpha, 1). Wald limits: estimate -+ z se with se from the
# inverse of the analytic Hessian of the negative log likelihood.
options(digits = 17)
tol <- 1e-13
alphas <- c(0.1, 0.05, 0.01)

# One parameter: Poisson mean.
y <- c(2, 5, 3, 0, 4, 6, 1, 3)
nll1 <- function(l) sum(l - y * log(l) + lgamma(y + 1))
lhat <- mean(y)
for (a in alphas) {
  q <- qchisq(1 - a, 1)
  g <- function(l) 2 * (nll1(l) - nll1(lhat)) - q
  lo <- uniroot(g, c(1e-6, lhat), tol = tol)$root
  up <- uniroot(g, c(lhat, 50), tol = tol)$root
  cat(sprintf("poisson alpha=%.2f lower=%.15g upper=%.15g\n", a, lo, up))
}
cat(sprintf("poisson estimate=%.15g nll=%.15g\n", lhat, nll1(lhat)))

# Two parameters: gamma shape a and rate b.
x <- c(1.2, 0.8, 2.5, 3.1, 0.4, 1.7, 2.2, 0.9, 1.5, 4.0)
nll2 <- function(a, b) -sum(dgamma(x, shape = a, rate = b, log = TRUE))
fit <- optim(c(2, 1), function(p) nll2(p[1], p[2]), method = "BFGS",
             control = list(reltol = 1e-16, maxit = 10000))
# Polish the estimate on the score equations.
ahat <- uniroot(function(a) log(a) - digamma(a) - log(mean(x)) + mean(log(x)),
                c(0.1, 100), tol = tol)$root
bhat <- ahat / mean(x)
fmin <- nll2(ahat, bhat)
cat(sprintf("gamma estimate a=%.15g b=%.15g nll=%.15g\n", ahat, bhat, fmin))
# Profile over the other parameter.
prof_a <- function(a) nll2(a, a / mean(x))  # inner minimum in closed form
prof_b <- function(b) {
  ai <- uniroot(function(a) log(b) - digamma(a) + mean(log(x)), c(1e-4, 1e3), tol = tol)$root
  nll2(ai, b)
}
for (a in alphas) {
  q <- qchisq(1 - a, 1)
  ga <- function(s) 2 * (prof_a(s) - fmin) - q
  gb <- function(s) 2 * (prof_b(s) - fmin) - q
  cat(sprintf("gamma alpha=%.2f shape lower=%.15g upper=%.15g rate lower=%.15g upper=%.15g\n", a,
              uniroot(ga, c(0.05, ahat), tol = tol)$root, uniroot(ga, c(ahat, 100), tol = tol)$root,
              uniroot(gb, c(1e-3, bhat), tol = tol)$root, uniroot(gb, c(bhat, 100), tol = tol)$root))
}
# Analytic Hessian of the negative log likelihood at the estimate.
n <- length(x)
H <- matrix(c(n * trigamma(ahat), -n / bhat, -n / bhat, n * ahat / bhat^2), 2)
se <- sqrt(diag(solve(H)))
cat(sprintf("gamma se a=%.15g b=%.15g\n", se[1], se[2]))
for (a in alphas) {
  z <- qnorm(1 - a / 2)
  cat(sprintf("gamma wald alpha=%.2f shape %.15g %.15g rate %.15g %.15g\n", a,
              ahat - z * se[1], ahat + z * se[1], bhat - z * se[2], bhat + z * se[2]))
}
