# Reference values of SEMRA's estimation, computed independently in R on
# the public data of tests/data/semra, for the two models of the tests
# (tests/semra/semra_forms.h): the three-factor CFA of x1-x9 (301 children)
# and the democracy panel of x1-x3, y1-y8 (75 countries).
#
# The fit functions are written out below from their formulas, with
# R = Sigma - S, S the covariance matrix with divisor N - 1:
#   ULS   F = 0.5 tr(R R)
#   GLS   F = 0.5 tr(S^-1 R S^-1 R)
#   ML    F = tr(S Sigma^-1) + ln|Sigma| - ln|S| - p
#   WLS   F = r' Gamma^-1 r   (r the distinct residuals, Gamma the
#                              distribution-free covariance of the moments)
#   DWLS  F = r' diag(Gamma)^-1 r
# Written out per model and method:
#   est_<model>_<method>_f0   F at the start values of the tests
#   est_<model>_<method>_g0   its gradient by numDeriv (Richardson), the
#                             parameters sorted by name
#   est_<model>_<method>_x    the estimates of lavaan for the same fit
#                             function (ML with likelihood = "wishart"; GLS;
#                             ULS, WLS and DWLS as lavaan's WLS estimator with
#                             WLS.V the weights of the function above:
#                             1 for a variance, 2 for a covariance for ULS),
#                             sorted by name
#   est_<model>_<method>_fhat F at lavaan's estimates, and chi-square
#                             (N - 1) F as the next number
# Run from the repository root: Rscript tests/reference/semra_estimation.R
source("tests/reference/semra_common.R")

for (mname in names(models)) {
  m <- models[[mname]]
  s <- fit_setup(m)
  N <- s$N
  for (meth in names(s$fit_fn)) {
    f <- function(v) s$fit_fn[[meth]](setNames(v, names(m$start)))
    key <- paste0("est_", mname, "_", meth)
    put(paste0(key, "_f0"), f(m$start))
    put(paste0(key, "_g0"), by_name(setNames(grad(f, m$start, method.args = list(r = 6)), names(m$start))))
    fit <- lavaan_fit(m, s, meth)
    est <- refine(f, coef(fit)[names(m$start)])
    g <- grad(f, est)
    message(key, " ", max(abs(g)), " ", max(abs(est - coef(fit)[names(m$start)])))
    stopifnot(max(abs(g)) < 1e-6, max(abs(est - coef(fit)[names(m$start)])) < 1e-3)
    put(paste0(key, "_x"), by_name(est))
    fhat <- f(est)
    put(paste0(key, "_fhat"), c(fhat, (N - 1) * fhat))
    if (meth == "ml") stopifnot(abs(fitMeasures(fit, "chisq") - (N - 1) * fhat) < 1e-6 * (N - 1) * fhat)
  }
}


# ---- equality and a parameter the programming statements compute -----------
# Two factors of x1-x6, x4 and x5 with one loading l4, and the loading of x6
# the product of l1 and l2 (l6 = l1 * l2 in the programming statements): ML
# estimates of lavaan with the equality and the constraint l6 == l1 * l2,
# taken to full precision by Newton steps on F written out with l6
# substituted. est_eq_ml_x holds the independent parameters sorted by name.
x <- as.matrix(hs[, paste0("x", 1:6)])
N <- nrow(x)
S <- cov(x)
eq_start <- c(l1 = 0.9, l2 = 0.5, l3 = 0.65, l4 = 1.0, p21 = 0.4, th1 = 0.5, th2 = 0.5, th3 = 0.5, th4 = 0.5,
              th5 = 0.5, th6 = 0.5)
f <- function(v) {
  Sig <- eq_sigma(setNames(v, names(eq_start)))
  sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S)$modulus - 6
}
fit <- lavaan(paste0("f1 =~ l1*x1 + l2*x2 + l3*x3\n f2 =~ l4*x4 + l4*x5 + l6*x6\n",
                     "f1 ~~ 1*f1\n f2 ~~ 1*f2\n f1 ~~ p21*f2\n",
                     paste0("x", 1:6, " ~~ th", 1:6, "*x", 1:6, collapse = "\n"), "\n l6 == l1 * l2"),
              sample.cov = S, sample.nobs = N, likelihood = "wishart", se = "none")
stopifnot(lavInspect(fit, "converged"))
est <- coef(fit)[names(eq_start)]
for (it in 1:4) est <- est - solve(hessian(f, est), grad(f, est))
message("est_eq_ml ", max(abs(grad(f, est))), " ", max(abs(est - coef(fit)[names(eq_start)])))
stopifnot(max(abs(grad(f, est))) < 1e-8, max(abs(est - coef(fit)[names(eq_start)])) < 1e-3)
put("est_eq_ml_x", by_name(est))
put("est_eq_ml_fhat", c(f(est), (N - 1) * f(est)))

writeLines(out, "tests/data/semra/ref_estimation.txt")
