# Definitions the SEMRA reference scripts share: the public data of
# tests/data/semra, the two models of the tests (tests/semra/semra_forms.h),
# the fit functions written out from their formulas, and lavaan's fit for
# each of them taken to full precision by Newton steps on the function.
# Sourced from the repository root by semra_estimation.R, semra_fit.R and
# semra_cov.R.
suppressMessages({
  library(lavaan)
  library(numDeriv)
})
hs <- read.csv("tests/data/semra/hs.csv", na.strings = ".")
pd <- read.csv("tests/data/semra/pd.csv")
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))
by_name <- function(v) v[order(names(v), method = "radix")]

# ---- the models ------------------------------------------------------------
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

# The CFA with the three small error covariances of the stepwise Wald test.
cfa_wald_names <- c(names(cfa_start), "c41", "c52", "c43")
cfa_wald_lav <- paste0(cfa_lav, "\n x4 ~~ c41*x1\n x5 ~~ c52*x2\n x4 ~~ c43*x3\n")
cfa_wald_sigma <- function(v) {
  t <- setNames(v, cfa_wald_names)
  Sig <- cfa_sigma(t)
  for (cv in list(c(4, 1, "c41"), c(5, 2, "c52"), c(4, 3, "c43"))) {
    i <- as.integer(cv[1]); j <- as.integer(cv[2])
    Sig[i, j] <- Sig[j, i] <- Sig[i, j] + t[[cv[3]]]
  }
  Sig
}

models <- list(
  cfa = list(x = as.matrix(hs[, paste0("x", 1:9)]), start = cfa_start, sigma = cfa_sigma, lav = cfa_lav),
  panel = list(x = as.matrix(pd[, panel_vars]), start = panel_start, sigma = panel_sigma, lav = panel_lav))

vech <- function(m) m[lower.tri(m, diag = TRUE)]   # lavaan's order (by columns)

# The moments of model m and the fit function of each method.
fit_setup <- function(m) {
  x <- m$x
  N <- nrow(x)
  p <- ncol(x)
  S <- cov(x)
  dimnames(S) <- list(colnames(x), colnames(x))
  Si <- solve(S)
  Gamma <- lavaan:::lav_samplestats_Gamma(x, meanstructure = FALSE)  # biased, vech order
  Gi <- solve(Gamma)
  dG <- diag(Gamma)
  uls_w <- vech(matrix(2, p, p) - diag(p))
  fit_fn <- list(
    uls = function(t) { R <- m$sigma(t) - S; 0.5 * sum(R * R) },
    gls = function(t) { A <- Si %*% (m$sigma(t) - S); 0.5 * sum(diag(A %*% A)) },
    ml = function(t) {
      Sig <- m$sigma(t)
      sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S)$modulus - p
    },
    wls = function(t) { r <- vech(m$sigma(t) - S); drop(t(r) %*% Gi %*% r) },
    dwls = function(t) { r <- vech(m$sigma(t) - S); sum(r^2 / dG) })
  wls_v <- list(uls = diag(uls_w), wls = Gi, dwls = diag(1 / dG))
  list(N = N, p = p, S = S, Si = Si, Gamma = Gamma, Gi = Gi, dG = dG, fit_fn = fit_fn, wls_v = wls_v)
}

# lavaan's fit of model m for the method (ML with likelihood = "wishart";
# GLS; ULS, WLS and DWLS as lavaan's WLS estimator with the weights of the
# function written out).
lavaan_fit <- function(m, s, meth) {
  # do.call hands lavaan the values: it evaluates some arguments again in
  # the caller's frame.
  args <- list(m$lav, sample.cov = s$S, sample.nobs = s$N, se = "none")
  fit <- if (meth == "ml") {
    do.call(lavaan, c(args, likelihood = "wishart"))
  } else if (meth == "gls") {
    do.call(lavaan, c(args, estimator = "GLS"))
  } else {
    do.call(lavaan, c(args, list(estimator = "WLS", WLS.V = s$wls_v[[meth]], NACOV = s$Gamma, test = "none")))
  }
  stopifnot(lavInspect(fit, "converged"))
  fit
}

# lavaan's solution is a stationary point of the function f written out
# here; Newton steps on f take it to full precision.
refine <- function(f, est) {
  for (it in 1:4) est <- est - solve(hessian(f, est), grad(f, est))
  est
}

# The ML fit function of model m (a function of the parameter vector in the
# order of m$start) for the moments S of p variables, and lavaan's
# estimates (Wishart likelihood) taken to full precision on it.
ml_function <- function(m, S, p) {
  nm <- names(m$start)
  function(v) {
    Sig <- m$sigma(setNames(v, nm))
    sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S)$modulus - p
  }
}
ml_estimates <- function(m, S, N, f) {
  fit <- lavaan(m$lav, sample.cov = S, sample.nobs = N, likelihood = "wishart", se = "none")
  refine(f, coef(fit)[names(m$start)])
}

# Two factors of x1-x6, x4 and x5 with one loading l4, and the loading of x6
# the product of l1 and l2.
eq_sigma <- function(t) {
  L <- matrix(0, 6, 2)
  L[1:3, 1] <- c(t[["l1"]], t[["l2"]], t[["l3"]])
  L[4:6, 2] <- c(t[["l4"]], t[["l4"]], t[["l1"]] * t[["l2"]])
  Phi <- matrix(c(1, t[["p21"]], t[["p21"]], 1), 2, 2)
  L %*% Phi %*% t(L) + diag(t[paste0("th", 1:6)])
}

# lavaan's text of that model, and of the two factors of x1-x6 with
# l2 = l3, l4 + l5 = 2 and the unique variance of x1 fixed at 0.6.
eq_lav <- paste0("f1 =~ l1*x1 + l2*x2 + l3*x3\n f2 =~ l4*x4 + l4*x5 + l6*x6\n",
                 "f1 ~~ 1*f1\n f2 ~~ 1*f2\n f1 ~~ p21*f2\n",
                 paste0("x", 1:6, " ~~ th", 1:6, "*x", 1:6, collapse = "\n"), "\n l6 == l1 * l2")
lincon_lav <- paste0("f1 =~ l1*x1 + l2*x2 + l3*x3\n f2 =~ l4*x4 + l5*x5 + l6*x6\n",
                     "f1 ~~ 1*f1\n f2 ~~ 1*f2\n f1 ~~ p21*f2\n x1 ~~ 0.6*x1\n",
                     paste0("x", 2:6, " ~~ th", 2:6, "*x", 2:6, collapse = "\n"), "\n l2 == l3\n l4 + l5 == 2")

# The moments of the data x into the caller's frame: x, N, p, S, Si, Gamma
# and Gi of fit_setup.
sample_moments <- function(x, env = parent.frame()) {
  s <- fit_setup(list(x = x))
  invisible(list2env(c(list(x = x), s[c("N", "p", "S", "Si", "Gamma", "Gi")]), env))
}

# The information matrix tr(W D_k W D_l) of the implied covariance sig at
# est (D_k its derivatives by numDeriv, as full symmetric matrices).
trace_info <- function(sig, est, W) {
  p <- nrow(W)
  D <- jacobian(function(v) vech(sig(v)), est, method.args = list(r = 6))
  Dk <- lapply(seq_along(est), function(k) {
    M <- matrix(0, p, p)
    M[lower.tri(M, diag = TRUE)] <- D[, k]
    M + t(M) - diag(diag(M))
  })
  info <- matrix(0, length(est), length(est))
  for (k in seq_along(est)) for (l in seq_along(est)) info[k, l] <- sum(diag(W %*% Dk[[k]] %*% W %*% Dk[[l]]))
  info
}
