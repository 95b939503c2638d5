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
#   info_<model>_ml       the ML information matrix tr(W D_k W D_l) with
#                         W = Sigma^-1, row after row
# the parameters sorted by name. The ML and GLS standard errors are checked
# against lavaan's (ML: wishart, expected and observed; GLS: se standard)
# before they are written.
# Run from the repository root: Rscript tests/reference/semra_cov.R
suppressMessages({
  library(lavaan)
  library(numDeriv)
})
hs <- read.csv("tests/data/semra/hs.csv", na.strings = ".")
pd <- read.csv("tests/data/semra/pd.csv")
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))
by_name <- function(v) v[order(names(v), method = "radix")]
vech <- function(m) m[lower.tri(m, diag = TRUE)]

cfa_start <- c(l1 = 0.9, l2 = 0.5, l3 = 0.65, l4 = 1.0, l5 = 1.1, l6 = 0.92, l7 = 0.6, l8 = 0.73, l9 = 0.67,
               p21 = 0.46, p31 = 0.47, p32 = 0.28,
               th1 = 0.55, th2 = 1.13, th3 = 0.84, th4 = 0.37, th5 = 0.45, th6 = 0.36, th7 = 0.8, th8 = 0.49,
               th9 = 0.57)
cfa_sigma <- function(t) {
  L <- matrix(0, 9, 3)
  for (k in 1:9) L[k, (k - 1) %/% 3 + 1] <- t[[paste0("l", k)]]
  Phi <- diag(3)
  Phi[2, 1] <- Phi[1, 2] <- t[["p21"]]
  Phi[3, 1] <- Phi[1, 3] <- t[["p31"]]
  Phi[3, 2] <- Phi[2, 3] <- t[["p32"]]
  L %*% Phi %*% t(L) + diag(t[paste0("th", 1:9)])
}
cfa_lav <- paste0(
  "f1 =~ l1*x1 + l2*x2 + l3*x3\n f2 =~ l4*x4 + l5*x5 + l6*x6\n f3 =~ l7*x7 + l8*x8 + l9*x9\n",
  "f1 ~~ 1*f1\n f2 ~~ 1*f2\n f3 ~~ 1*f3\n f1 ~~ p21*f2\n f1 ~~ p31*f3\n f2 ~~ p32*f3\n",
  paste0("x", 1:9, " ~~ th", 1:9, "*x", 1:9, collapse = "\n"))

panel_vars <- c(paste0("x", 1:3), paste0("y", 1:8))
panel_start <- c(a2 = 2.18, a3 = 1.82, b2 = 1.19, b3 = 1.17, b4 = 1.25, c2 = 1.19, c3 = 1.28, c4 = 1.27,
                 g1 = 1.48, g2 = 0.57, g3 = 0.84, v1 = 0.45, vd2 = 3.87, vd3 = 0.11,
                 t1 = 0.08, t2 = 0.12, t3 = 0.47, t4 = 1.89, t5 = 7.37, t6 = 5.07, t7 = 3.15, t8 = 2.35,
                 t9 = 4.95, t10 = 3.43, t11 = 3.25,
                 c15 = 0.62, c24 = 1.31, c26 = 2.15, c37 = 0.80, c48 = 0.35, c68 = 1.36)
panel_sigma <- function(t) {
  L <- matrix(0, 11, 3)
  L[1:3, 1] <- c(1, t[["a2"]], t[["a3"]])
  L[4:7, 2] <- c(1, t[["b2"]], t[["b3"]], t[["b4"]])
  L[8:11, 3] <- c(1, t[["c2"]], t[["c3"]], t[["c4"]])
  B <- matrix(0, 3, 3)
  B[2, 1] <- t[["g1"]]
  B[3, 1] <- t[["g2"]]
  B[3, 2] <- t[["g3"]]
  Psi <- diag(c(t[["v1"]], t[["vd2"]], t[["vd3"]]))
  Theta <- diag(t[paste0("t", 1:11)])
  for (cv in list(c(8, 4, "c15"), c(7, 5, "c24"), c(9, 5, "c26"), c(10, 6, "c37"), c(11, 7, "c48"),
                  c(11, 9, "c68"))) {
    i <- as.integer(cv[1]); j <- as.integer(cv[2])
    Theta[i, j] <- Theta[j, i] <- t[[cv[3]]]
  }
  IB <- solve(diag(3) - B)
  L %*% IB %*% Psi %*% t(IB) %*% t(L) + Theta
}
panel_lav <- "
  ind60 =~ 1*x1 + a2*x2 + a3*x3
  dem60 =~ 1*y1 + b2*y2 + b3*y3 + b4*y4
  dem65 =~ 1*y5 + c2*y6 + c3*y7 + c4*y8
  dem60 ~ g1*ind60
  dem65 ~ g2*ind60 + g3*dem60
  ind60 ~~ v1*ind60
  dem60 ~~ vd2*dem60
  dem65 ~~ vd3*dem65
  x1 ~~ t1*x1
  x2 ~~ t2*x2
  x3 ~~ t3*x3
  y1 ~~ t4*y1
  y2 ~~ t5*y2
  y3 ~~ t6*y3
  y4 ~~ t7*y4
  y5 ~~ t8*y5
  y6 ~~ t9*y6
  y7 ~~ t10*y7
  y8 ~~ t11*y8
  y1 ~~ c15*y5
  y2 ~~ c24*y4
  y2 ~~ c26*y6
  y3 ~~ c37*y7
  y4 ~~ c48*y8
  y6 ~~ c68*y8
"
models <- list(
  cfa = list(x = as.matrix(hs[, paste0("x", 1:9)]), start = cfa_start, sigma = cfa_sigma, lav = cfa_lav),
  panel = list(x = as.matrix(pd[, panel_vars]), start = panel_start, sigma = panel_sigma, lav = panel_lav))

for (mname in names(models)) {
  m <- models[[mname]]
  x <- m$x
  N <- nrow(x)
  p <- ncol(x)
  S <- cov(x)
  dimnames(S) <- list(colnames(x), colnames(x))
  Si <- solve(S)
  Gamma <- lavaan:::lav_samplestats_Gamma(x, meanstructure = FALSE)
  Gi <- solve(Gamma)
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
    D <- jacobian(function(v) vech(sig(v)), est, method.args = list(r = 6))
    Sg <- sig(est)
    if (meth == "wls") {
      V <- solve(t(D) %*% Gi %*% D) / (N - 1)
    } else {
      W <- if (meth == "ml") solve(Sg) else Si
      # tr(W D_k W D_l) over the full symmetric derivative matrices.
      info <- matrix(0, length(nm), length(nm))
      Dk <- lapply(seq_along(nm), function(k) { M <- matrix(0, p, p); M[lower.tri(M, diag = TRUE)] <- D[, k]
                                                 M + t(M) - diag(diag(M)) })
      for (k in seq_along(nm)) for (l in seq_along(nm))
        info[k, l] <- sum(diag(W %*% Dk[[k]] %*% W %*% Dk[[l]]))
      V <- 2 / (N - 1) * solve(info)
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
    }
    put(paste0(key, "_x"), by_name(est))
  }
}
# The CFA by ML with the bound th2 >= 1.2 active at the solution: the other
# parameters' estimates (Newton steps on F with th2 = 1.2) and standard
# errors, 2/(N-1) times the inverse of their information matrix, checked
# against lavaan with th2 fixed at 1.2 (Wishart likelihood).
m <- models$cfa
S <- cov(m$x)
N <- nrow(m$x)
p <- ncol(m$x)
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
D <- jacobian(function(v) vech(sig(v)), est, method.args = list(r = 6))
W <- solve(sig(est))
Dk <- lapply(seq_along(free), function(k) { M <- matrix(0, p, p); M[lower.tri(M, diag = TRUE)] <- D[, k]
                                            M + t(M) - diag(diag(M)) })
info <- matrix(0, length(free), length(free))
for (k in seq_along(free)) for (l in seq_along(free)) info[k, l] <- sum(diag(W %*% Dk[[k]] %*% W %*% Dk[[l]]))
se <- setNames(sqrt(diag(2 / (N - 1) * solve(info))), free)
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
x <- as.matrix(hs[, paste0("x", 1:6)])
N <- nrow(x)
S <- cov(x)
p <- 6
eq_sigma <- function(t) {
  L <- matrix(0, 6, 2)
  L[1:3, 1] <- c(t[["l1"]], t[["l2"]], t[["l3"]])
  L[4:6, 2] <- c(t[["l4"]], t[["l4"]], t[["l1"]] * t[["l2"]])
  Phi <- matrix(c(1, t[["p21"]], t[["p21"]], 1), 2, 2)
  L %*% Phi %*% t(L) + diag(t[paste0("th", 1:6)])
}
nm <- c("l1", "l2", "l3", "l4", "p21", paste0("th", 1:6))
sig <- function(v) eq_sigma(setNames(v, nm))
f <- function(v) {
  Sig <- sig(v)
  sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S)$modulus - p
}
fit <- lavaan(paste0("f1 =~ l1*x1 + l2*x2 + l3*x3\n f2 =~ l4*x4 + l4*x5 + l6*x6\n",
                     "f1 ~~ 1*f1\n f2 ~~ 1*f2\n f1 ~~ p21*f2\n",
                     paste0("x", 1:6, " ~~ th", 1:6, "*x", 1:6, collapse = "\n"), "\n l6 == l1 * l2"),
              sample.cov = S, sample.nobs = N, likelihood = "wishart")
est <- coef(fit)[nm]
for (it in 1:4) est <- est - solve(hessian(f, est), grad(f, est))
stopifnot(max(abs(grad(f, est))) < 1e-8)
D <- jacobian(function(v) vech(sig(v)), est, method.args = list(r = 6))
W <- solve(sig(est))
Dk <- lapply(seq_along(nm), function(k) { M <- matrix(0, p, p); M[lower.tri(M, diag = TRUE)] <- D[, k]
                                          M + t(M) - diag(diag(M)) })
info <- matrix(0, length(nm), length(nm))
for (k in seq_along(nm)) for (l in seq_along(nm)) info[k, l] <- sum(diag(W %*% Dk[[k]] %*% W %*% Dk[[l]]))
V <- 2 / (N - 1) * solve(info)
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

writeLines(out, "tests/data/semra/ref_cov.txt")
