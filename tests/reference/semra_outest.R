# Reference values of the information-step rows of SEMRA's OUTEST= data set
# for the three-factor CFA of x1-x9 (tests/semra/semra_forms.h), computed
# independently in R at the estimates of lavaan taken to full precision by
# Newton steps on the fit function written out:
#   outest_cfa_ml_jac   ML: the Jacobian of the distinct moments sigma_ij,
#                       j <= i, packed by rows (the order of the JACOBIAN
#                       rows), by numDeriv; a row per moment, the parameters
#                       sorted by name
#   outest_cfa_wls_info WLS: the information D' Gamma^-1 D (Gamma the
#                       distribution-free covariance of the moments), rows
#                       by name
# The ML information matrix is info_cfa_ml of semra_cov.R.
# Run from the repository root: Rscript tests/reference/semra_outest.R
source("tests/reference/semra_common.R")

m <- models$cfa
sample_moments(m$x)
nm <- names(m$start)
o <- order(nm, method = "radix")
sig <- function(v) m$sigma(setNames(v, nm))
# sigma_ij, j <= i, by rows: the upper triangle by columns.
vech_rows <- function(s) s[upper.tri(s, diag = TRUE)]
jac <- function(est) jacobian(function(v) vech_rows(sig(v)), est, method.args = list(r = 6))

f_ml <- ml_function(m, S, p)
est <- ml_estimates(m, S, N, f_ml)
stopifnot(max(abs(grad(f_ml, est))) < 1e-7)
put("outest_cfa_ml_jac", t(jac(est)[, o]))

f_wls <- function(v) { r <- vech(sig(v) - S); drop(t(r) %*% Gi %*% r) }
fit <- lavaan(m$lav, sample.cov = S, sample.nobs = N, estimator = "WLS", WLS.V = Gi, NACOV = Gamma,
              se = "none", test = "none")
est <- refine(f_wls, coef(fit)[nm])
stopifnot(max(abs(grad(f_wls, est))) < 1e-7)
D <- jac(est)
# Gamma is in lavaan's order of the moments (by columns): the rows of D
# taken to that order.
idx <- matrix(0, p, p)
idx[upper.tri(idx, diag = TRUE)] <- seq_len(p * (p + 1) / 2)
idx <- t(idx)
Dl <- D[vech(idx), ]
put("outest_cfa_wls_info", t(t(Dl) %*% Gi %*% Dl)[o, o])

writeLines(out, "tests/data/semra/ref_outest.txt")
