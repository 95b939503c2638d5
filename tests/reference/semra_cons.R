# Reference values of SEMRA's constrained estimation, computed in R on the
# ability scores of tests/data/semra (x1-x6, 301 children): two factors
# of three indicators, factor variances 1, ML with likelihood = "wishart".
# Constraints of the tests:
#   l2 = l3                      (a linear equality)
#   l4 + l5 <= 2                 (a linear inequality)
#   th1 >= 0.6, th4 <= 1         (bounds)
#   l1 * l6 >= 0.9               (a nonlinear inequality)
#   0 <= th2 + th3 <= 5          (a nonlinear range, inactive)
# cons_full: all of them; cons_lin: without the nonlinear ones; and
# cons_full_<method> the full model by GLS, ULS, WLS and DWLS, the fit
# functions written out as in semra_estimation.R (ULS 0.5 tr(R R), GLS
# 0.5 tr(S^-1 R S^-1 R), WLS r' Gamma^-1 r, DWLS r' diag(Gamma)^-1 r),
# lavaan's fits by its GLS estimator and by WLS with those weights.
# lavaan fits each model with the constraints (its nlminb.constr); the
# solution is then taken to full precision by Newton steps on F with the
# active constraints substituted (l3 = l2, l5 = 2 - l4, th1 = 0.6 and, in
# cons_full, l6 = 0.9 / l1), and the Karush-Kuhn-Tucker conditions are
# checked: the gradient of F is a combination of the active constraints'
# gradients with multipliers of the right sign.
#   <key>_x     the estimates, the parameters sorted by name
#   <key>_fhat  F at the estimates and the chi-square (N - 1) F
#   dep_g0      the ML gradient (numDeriv) at the start values of the model
#               whose loading l6 the programming statements compute as
#               l1 * l2 (x5 with the loading l4 of x4), the independent
#               parameters sorted by name
#   dep_const_g0  the same with l6 = 0.5 set by the statements
# Run from the repository root: Rscript tests/reference/semra_cons.R
suppressMessages({
  library(lavaan)
  library(numDeriv)
})
hs <- read.csv("tests/data/semra/hs.csv", na.strings = ".")
x <- as.matrix(hs[, paste0("x", 1:6)])
N <- nrow(x)
S <- cov(x)
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))
by_name <- function(v) v[order(names(v), method = "radix")]

pn <- c(paste0("l", 1:6), "p21", paste0("th", 1:6))
sigma <- function(t) {
  L <- matrix(0, 6, 2)
  L[1:3, 1] <- t[c("l1", "l2", "l3")]
  L[4:6, 2] <- t[c("l4", "l5", "l6")]
  Phi <- matrix(c(1, t[["p21"]], t[["p21"]], 1), 2, 2)
  L %*% Phi %*% t(L) + diag(t[paste0("th", 1:6)])
}
vech <- function(m) m[lower.tri(m, diag = TRUE)]   # lavaan's order (by columns)
Si <- solve(S)
Gamma <- lavaan:::lav_samplestats_Gamma(x, meanstructure = FALSE)  # biased, vech order
Gi <- solve(Gamma)
dG <- diag(Gamma)
fit_fn <- list(
  ml = function(t) {
    Sig <- sigma(t)
    sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S)$modulus - 6
  },
  gls = function(t) { A <- Si %*% (sigma(t) - S); 0.5 * sum(diag(A %*% A)) },
  uls = function(t) { R <- sigma(t) - S; 0.5 * sum(R * R) },
  wls = function(t) { r <- vech(sigma(t) - S); drop(t(r) %*% Gi %*% r) },
  dwls = function(t) { r <- vech(sigma(t) - S); sum(r^2 / dG) })
wls_v <- list(uls = diag(vech(matrix(2, 6, 6) - diag(6))), wls = Gi, dwls = diag(1 / dG))
base <- paste0("f1 =~ l1*x1 + l2*x2 + l3*x3\n f2 =~ l4*x4 + l5*x5 + l6*x6\n",
               "f1 ~~ 1*f1\n f2 ~~ 1*f2\n f1 ~~ p21*f2\n",
               paste0("x", 1:6, " ~~ th", 1:6, "*x", 1:6, collapse = "\n"), "\n",
               "l2 == l3\n l4 + l5 < 2\n th1 > 0.6\n th4 < 1\n")
cases <- list(
  cons_lin = list(lav = base, free = setdiff(pn, c("l3", "l5", "th1")),
                  full = function(u) { t <- c(u, l3 = u[["l2"]], l5 = 2 - u[["l4"]], th1 = 0.6); t[pn] },
                  # active constraints c(t) >= 0 (the first an equality) and their gradients
                  active = function(t) rbind(c(0, 1, -1, rep(0, 10)), c(0, 0, 0, -1, -1, rep(0, 8)),
                                             c(rep(0, 7), 1, rep(0, 5)))),
  cons_full = list(lav = paste0(base, "l1 * l6 > 0.9\n th2 + th3 > 0\n th2 + th3 < 5\n"),
                   free = setdiff(pn, c("l3", "l5", "th1", "l6")),
                   full = function(u) {
                     t <- c(u, l3 = u[["l2"]], l5 = 2 - u[["l4"]], th1 = 0.6, l6 = 0.9 / u[["l1"]]); t[pn]
                   },
                   active = function(t) rbind(c(0, 1, -1, rep(0, 10)), c(0, 0, 0, -1, -1, rep(0, 8)),
                                              c(rep(0, 7), 1, rep(0, 5)),
                                              c(t[["l6"]], rep(0, 4), t[["l1"]], rep(0, 7)))))
run <- function(key, cs, meth) {
  F <- function(v) fit_fn[[meth]](setNames(v, pn))
  fit <- if (meth == "ml") {
    lavaan(cs$lav, sample.cov = S, sample.nobs = N, likelihood = "wishart", se = "none")
  } else if (meth == "gls") {
    lavaan(cs$lav, sample.cov = S, sample.nobs = N, estimator = "GLS", se = "none")
  } else {
    lavaan(cs$lav, sample.cov = S, sample.nobs = N, estimator = "WLS", WLS.V = wls_v[[meth]], NACOV = Gamma,
           se = "none", test = "none")
  }
  stopifnot(lavInspect(fit, "converged"))
  lav <- coef(fit)[pn]
  f <- function(u) F(cs$full(setNames(u, cs$free)))
  u <- lav[cs$free]
  for (it in 1:6) u <- u - solve(hessian(f, u), grad(f, u))
  est <- cs$full(setNames(u, cs$free))
  # Karush-Kuhn-Tucker: grad F = A' lambda, lambda >= 0 for the inequalities.
  A <- cs$active(est)
  g <- grad(F, est)
  lambda <- qr.solve(t(A), g)
  message(key, " reduced gradient ", max(abs(grad(f, u))), ", KKT residual ", max(abs(g - t(A) %*% lambda)),
          ", multipliers ", paste(signif(lambda, 4), collapse = " "),
          ", lavaan off by ", max(abs(est - lav)))
  stopifnot(max(abs(grad(f, u))) < 1e-8, max(abs(g - t(A) %*% lambda)) < 1e-7, all(lambda[-1] > 1e-5),
            max(abs(est - lav)) < 1e-3, est[["th4"]] < 1, est[["th2"]] + est[["th3"]] < 5)
  put(paste0(key, "_x"), by_name(setNames(est, pn)))
  put(paste0(key, "_fhat"), c(F(est), (N - 1) * F(est)))
}
for (key in names(cases)) run(key, cases[[key]], "ml")
for (meth in c("gls", "uls", "wls", "dwls")) run(paste0("cons_full_", meth), cases$cons_full, meth)
dep_start <- c(l1 = 0.9, l2 = 0.5, l3 = 0.65, l4 = 1.0, p21 = 0.4, th1 = 0.5, th2 = 0.5, th3 = 0.5, th4 = 0.5,
               th5 = 0.5, th6 = 0.5)
dep_full <- function(v) {
  t <- setNames(v, names(dep_start))
  c(t[c("l1", "l2", "l3", "l4")], l5 = t[["l4"]], l6 = t[["l1"]] * t[["l2"]], t[c("p21", paste0("th", 1:6))])[pn]
}
put("dep_g0", by_name(setNames(grad(function(v) fit_fn$ml(setNames(dep_full(v), pn)), dep_start,
                                    method.args = list(r = 6)), names(dep_start))))
dep_const <- function(v) { t <- dep_full(v); t[["l6"]] <- 0.5; t }
put("dep_const_g0", by_name(setNames(grad(function(v) fit_fn$ml(setNames(dep_const(v), pn)), dep_start,
                                          method.args = list(r = 6)), names(dep_start))))
writeLines(out, "tests/data/semra/ref_constraints.txt")
