# Reference values of SEMRA's profile-likelihood confidence limits for the
# three-factor CFA of x1-x9 (tests/semra/semra_forms.h) by ML, computed
# independently in R: the estimates of lavaan (Wishart likelihood) taken to
# full precision by Newton steps on the ML fit function F written out; the
# profile of a loading is F minimised over the other parameters with the
# loading fixed (nlminb with the gradient of numDeriv, then Newton steps),
# and a limit at level alpha is the loading where (N - 1) times the rise of
# the profile over the minimum equals the chi-square quantile of 1 - alpha
# with one degree of freedom (uniroot):
#   profile_cfa_ml_<name>  lower and upper limit at alpha 0.1, then at 0.05
# Run from the repository root: Rscript tests/reference/semra_profile.R
source("tests/reference/semra_common.R")

m <- models$cfa
sample_moments(m$x)
nm <- names(m$start)
f_ml <- ml_function(m, S, p)
est <- ml_estimates(m, S, N, f_ml)
stopifnot(max(abs(grad(f_ml, est))) < 1e-9)
f_hat <- f_ml(est)

# The profile of parameter k at value v, from the start `from`.
profile_at <- function(k, v, from) {
  g <- function(u) { w <- est; w[-k] <- u; w[k] <- v; f_ml(w) }
  u <- nlminb(from[-k], g, gradient = function(u) grad(g, u),
              control = list(rel.tol = 1e-15, x.tol = 1e-12, eval.max = 2000, iter.max = 1000))$par
  for (it in 1:3) u <- u - solve(hessian(g, u), grad(g, u))
  stopifnot(max(abs(grad(g, u))) < 1e-8)
  g(u)
}
se <- sqrt(diag(2 / (N - 1) * solve(hessian(f_ml, est))))
for (name in c("l1", "l2")) {
  k <- which(nm == name)
  limits <- c()
  for (alpha in c(0.1, 0.05)) {
    q <- qchisq(1 - alpha, 1)
    for (side in c(-1, 1)) {
      h <- function(v) (N - 1) * (profile_at(k, v, est) - f_hat) - q
      # The root lies between the estimate and three Wald half-widths out.
      r <- uniroot(h, sort(c(est[[k]] + side * 0.5 * se[k], est[[k]] + side * 3 * se[k])), tol = 1e-13)
      limits <- c(limits, r$root)
    }
  }
  message(name, ": ", paste(format(limits, digits = 10), collapse = " "))
  put(paste0("profile_cfa_ml_", name), limits)
}
writeLines(out, "tests/data/semra/ref_profile.txt")
