# Reference values of SEMRA's covariance of the estimates and its estimate
# tables, computed independently in R on the public data of tests/data/semra
# for the models of the tests (tests/semra/semra_forms.h): the three-factor
# CFA of x1-x9 (301 children) and the democracy panel (75 countries).
#
# At the estimates of each method (lavaan's, taken to full precision by
# Newton steps on the fit function written out, as in semra_estimation.R):
#   cov_<model>_ml_se     standard errors of lavaan, ML with
#                         likelihood = "wishart", expected information
#   cov_<model>_ml_seobs  the same with the observed information
#   cov_<model>_gls_se    2/(N-1) (D' (W x W) D / 2)^-1 with W = S^-1 and D
#                         the Jacobian of vech Sigma (numDeriv), the
#                         information of the GLS fit function
#   cov_<model>_wls_se    1/(N-1) (D' Gamma^-1 D)^-1, Gamma the
#                         distribution-free covariance of the moments
#   cov_<model>_wls_seobs 2/(N-1) H^-1, H the Hessian of the WLS function
#   info_<model>_ml       the ML information matrix tr(W D_k W D_l) with
#                         W = Sigma^-1, row after row
# the parameters sorted by name. The ML and GLS standard errors are checked
# against lavaan's (ML: wishart, expected and observed; GLS: se standard)
# before they are written.
# Run from the repository root: Rscript tests/reference/semra_cov.R
source("tests/reference/semra_common.R")

for (mname in names(models)) {
  m <- models[[mname]]
  sample_moments(m$x)
  nm <- names(m$start)
  sig <- function(v) m$sigma(setNames(v, nm))
  fit_fn <- list(
    gls = function(v) { A <- Si %*% (sig(v) - S); 0.5 * sum(diag(A %*% A)) },
    ml = function(v) {
      Sig <- sig(v)
      sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S)$modulus - p
    },
    wls = function(v) { r <- vech(sig(v) - S); drop(t(r) %*% Gi %*% r) })
  for (meth in names(fit_fn)) {
    f <- fit_fn[[meth]]
    fit <- if (meth == "ml") {
      lavaan(m$lav, sample.cov = S, sample.nobs = N, likelihood = "wishart")
    } else if (meth == "gls") {
      lavaan(m$lav, sample.cov = S, sample.nobs = N, estimator = "GLS")
    } else {
      lavaan(m$lav, sample.cov = S, sample.nobs = N, estimator = "WLS", WLS.V = Gi, NACOV = Gamma,
             se = "none", test = "none")
    }
    stopifnot(lavInspect(fit, "converged"))
    est <- coef(fit)[nm]
    for (it in 1:4) est <- est - solve(hessian(f, est), grad(f, est))
    stopifnot(max(abs(grad(f, est))) < 1e-7)
    key <- paste0("cov_", mname, "_", meth)
    if (meth == "wls") {
      D <- jacobian(function(v) vech(sig(v)), est, method.args = list(r = 6))
      V <- solve(t(D) %*% Gi %*% D) / (N - 1)
    } else {
      V <- 2 / (N - 1) * solve(trace_info(sig, est, if (meth == "ml") solve(sig(est)) else Si))
    }
    se <- setNames(sqrt(diag(V)), nm)
    if (meth == "ml") {
      # The information matrix tr(W D_k W D_l) itself, rows by name.
      o <- order(nm, method = "radix")
      put(paste0("info_", mname, "_ml"), t(solve(V)[o, o] * 2 / (N - 1)))
    }
    lav_se <- function(fit) setNames(sqrt(diag(vcov(fit)))[nm], nm)
    if (meth == "ml") {
      # lavaan's estimates are good to its convergence criterion: the
      # comparison allows for that.
      d <- max(abs(se / lav_se(fit) - 1))
      message(key, " expected vs lavaan ", d)
      stopifnot(d < 1e-4)
      put(paste0(key, "_se"), by_name(se))
      H <- hessian(f, est)
      seo <- setNames(sqrt(diag(2 / (N - 1) * solve(H))), nm)
      fo <- lavaan(m$lav, sample.cov = S, sample.nobs = N, likelihood = "wishart", information = "observed")
      d <- max(abs(seo / lav_se(fo) - 1))
      message(key, " observed vs lavaan ", d)
      stopifnot(d < 1e-4)
      put(paste0(key, "_seobs"), by_name(seo))
      # Standardized estimates of lavaan at these estimates, as the RAM
      # form numbers the variables (manifest in VAR order, then latent):
      # paths (row, column, value) then the covariances off the diagonal
      # (row > column), each sorted by row and column.
      M <- lavaan:::lav_model_set_parameters(fit@Model, x = est[names(coef(fit))])
      pt_est <- lavaan:::lav_model_get_parameters(M, type = "user")
      ss <- standardizedSolution(fit, GLIST = M@GLIST, est = pt_est, se = FALSE, zstat = FALSE,
                                 pvalue = FALSE, ci = FALSE)
      ss0 <- standardizedSolution(fit)
      stopifnot(max(abs(ss$est.std - ss0$est.std)) < 1e-4)
      vars <- c(colnames(x), unique(ss$lhs[ss$op == "=~"]))
      pos <- function(v) match(v, vars)
      paths <- rbind(
        with(ss[ss$op == "=~", ], cbind(pos(rhs), pos(lhs), est.std)),
        with(ss[ss$op == "~", ], cbind(pos(lhs), pos(rhs), est.std)))
      covs <- with(ss[ss$op == "~~" & ss$lhs != ss$rhs, ],
                   cbind(pmax(pos(lhs), pos(rhs)), pmin(pos(lhs), pos(rhs)), est.std))
      paths <- paths[order(paths[, 1], paths[, 2]), , drop = FALSE]
      covs <- covs[order(covs[, 1], covs[, 2]), , drop = FALSE]
      put(paste0("std_", mname, "_paths"), t(paths))
      put(paste0("std_", mname, "_corr"), t(covs))
    } else if (meth == "gls") {
      d <- max(abs(se / lav_se(fit) - 1))
      message(key, " vs lavaan ", d)
      put(paste0(key, "_se"), by_name(se))
    } else {
      put(paste0(key, "_se"), by_name(se))
      # With the Hessian H of F = r' Gamma^-1 r, whose expectation is twice
      # D' Gamma^-1 D, the covariance is 2/(N-1) H^-1.
      seo <- setNames(sqrt(diag(2 / (N - 1) * solve(hessian(f, est)))), nm)
      put(paste0(key, "_seobs"), by_name(seo))
    }
    put(paste0(key, "_x"), by_name(est))
  }
}
# The CFA by ML with the bound th2 >= 1.2 active at the solution: the other
# parameters' estimates (Newton steps on F with th2 = 1.2) and standard
# errors, 2/(N-1) times the inverse of their information matrix, checked
# against lavaan with th2 fixed at 1.2 (Wishart likelihood).
m <- models$cfa
sample_moments(m$x)
free <- setdiff(names(m$start), "th2")
sig <- function(v) m$sigma(c(setNames(v, free), th2 = 1.2))
f <- function(v) {
  Sig <- sig(v)
  sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S)$modulus - p
}
fit <- lavaan(sub("x2 ~~ th2*x2", "x2 ~~ 1.2*x2", m$lav, fixed = TRUE), sample.cov = S, sample.nobs = N,
              likelihood = "wishart")
stopifnot(lavInspect(fit, "converged"))
est <- coef(fit)[free]
for (it in 1:4) est <- est - solve(hessian(f, est), grad(f, est))
stopifnot(max(abs(grad(f, est))) < 1e-7)
se <- setNames(sqrt(diag(2 / (N - 1) * solve(trace_info(sig, est, solve(sig(est)))))), free)
d <- max(abs(se / sqrt(diag(vcov(fit)))[free] - 1))
message("cov_cfa_bound vs lavaan ", d)
stopifnot(d < 1e-4)
put("cov_cfa_bound_x", by_name(est))
put("cov_cfa_bound_se", by_name(se))

# The two-factor model of x1-x6 with x4 and x5 sharing the loading l4 and
# the loading of x6 the product l6 = l1 * l2 (a parameter of the
# programming statements): ML standard errors of the independent parameters
# and, by the delta method, of l6; checked against lavaan with the
# constraint l6 == l1 * l2.
sample_moments(as.matrix(hs[, paste0("x", 1:6)]))
nm <- c("l1", "l2", "l3", "l4", "p21", paste0("th", 1:6))
sig <- function(v) eq_sigma(setNames(v, nm))
f <- function(v) {
  Sig <- sig(v)
  sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S)$modulus - p
}
fit <- lavaan(eq_lav, sample.cov = S, sample.nobs = N, likelihood = "wishart")
est <- coef(fit)[nm]
for (it in 1:4) est <- est - solve(hessian(f, est), grad(f, est))
stopifnot(max(abs(grad(f, est))) < 1e-8)
V <- 2 / (N - 1) * solve(trace_info(sig, est, solve(sig(est))))
g <- setNames(rep(0, length(nm)), nm)
g[["l1"]] <- est[["l2"]]
g[["l2"]] <- est[["l1"]]
se6 <- sqrt(drop(t(g) %*% V %*% g))
lav <- sqrt(diag(vcov(fit)))
d <- max(abs(c(sqrt(diag(V)), se6) / lav[c(nm, "l6")] - 1))
message("cov_eq vs lavaan ", d)
stopifnot(d < 1e-4)
put("cov_eq_se", by_name(setNames(sqrt(diag(V)), nm)))
put("cov_eq_l6", c(est[["l1"]] * est[["l2"]], se6))

# The two-factor model of x1-x6 by ML with LINCON l2 = l3, l4 + l5 <= 2
# (active at the solution) and the bound th1 >= 0.6 (active): lavaan's
# standard errors with l2 == l3, l4 + l5 == 2 and th1 fixed at 0.6, the
# parameters sorted by name (good to lavaan's convergence, about 1e-6).
sample_moments(as.matrix(hs[, paste0("x", 1:6)]))
fit <- lavaan(lincon_lav, sample.cov = S, sample.nobs = N, likelihood = "wishart")
stopifnot(lavInspect(fit, "converged"))
put("cov_lincon_se", by_name(sqrt(diag(vcov(fit)))))

writeLines(out, "tests/data/semra/ref_cov.txt")
