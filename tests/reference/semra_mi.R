# Reference values of SEMRA's modification indices and stepwise Wald test,
# computed in R on the public data of tests/data/semra for the CFA of
# x1-x9 (tests/semra/semra_forms.h, COSAN form: Sigma = F P F' + U).
#
# At the estimates of each method (lavaan's, taken to full precision by
# Newton steps on the fit function written out), for every fixed cell of F
# (the cross loadings) and every cell below the diagonal of U (the error
# covariances), row-major:
#   g  the derivative of the fit function F with respect to the cell
#      (numDeriv on F with the cell added as a parameter)
#   I  the information of the parameters and the cell: tr(W D_k W D_l)
#      (W = Sigma^-1 under ML, S^-1 under GLS) or D_k' Gamma^-1 D_l (WLS),
#      D by numDeriv
#   s  = I_cc - I_cf I_ff^-1 I_fc, the Schur complement of the cell
#   MI = (N-1)/2 g^2 / s (GLS, ML) or (N-1)/4 g^2 / s (WLS, whose Hessian
#        is twice its information), the expected change -g / s (GLS, ML)
#        or -g / (2 s) (WLS)
# ML is checked against lavaan's modindices with likelihood = "wishart"
# (which scale by N: times (N-1)/N).
#   mi_cfa_<meth>_f_mi, _f_epc   the 18 cross loadings
#   mi_cfa_<meth>_u_mi, _u_epc   the 36 error covariances
# The stepwise Wald test on the CFA by ML with three small error
# covariances added (c41, c52, c43): the steps (parameter index in name
# order, chi-square, increase) of the smallest joint Wald chi-square
#   x' (C_set)^-1 x, C = 2/(N-1) I^-1,
# while the increase has p >= 0.05:
#   wald_cfa_steps  index chisq inc, per step
# Run from the repository root: Rscript tests/reference/semra_mi.R
source("tests/reference/semra_common.R")

m <- models$cfa
sample_moments(m$x)
nm <- names(m$start)
np <- length(nm)
# Sigma with one extra cell: kind "f" (row, factor) or "u" (row, col).
sig_cell <- function(v, cell) {
  Sig <- m$sigma(setNames(v[1:np], nm))
  if (is.null(cell)) return(Sig)
  e <- v[np + 1]
  if (cell$kind == "f") {
    t <- setNames(v[1:np], nm)
    Phi <- diag(3)
    Phi[2, 1] <- Phi[1, 2] <- t[["p21"]]
    Phi[3, 1] <- Phi[1, 3] <- t[["p31"]]
    Phi[3, 2] <- Phi[2, 3] <- t[["p32"]]
    L <- matrix(0, 9, 3)
    for (k in 1:9) L[k, (k - 1) %/% 3 + 1] <- t[[paste0("l", k)]]
    L[cell$i, cell$j] <- e
    L %*% Phi %*% t(L) + diag(t[paste0("th", 1:9)])
  } else {
    Sig[cell$i, cell$j] <- Sig[cell$i, cell$j] + e
    Sig[cell$j, cell$i] <- Sig[cell$j, cell$i] + e
    Sig
  }
}
fit_of <- function(meth, Sig) {
  if (meth == "ml") {
    sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S)$modulus - p
  } else if (meth == "gls") {
    A <- Si %*% (Sig - S); 0.5 * sum(diag(A %*% A))
  } else {
    r <- vech(Sig - S); drop(t(r) %*% Gi %*% r)
  }
}
cells_f <- list()
for (i in 1:9) for (j in 1:3) if (j != (i - 1) %/% 3 + 1) cells_f[[length(cells_f) + 1]] <- list(kind = "f", i = i, j = j)
cells_u <- list()
for (i in 2:9) for (j in 1:(i - 1)) cells_u[[length(cells_u) + 1]] <- list(kind = "u", i = i, j = j)

info_of <- function(meth, cell, v) {
  D <- jacobian(function(w) vech(sig_cell(w, cell)), v, method.args = list(r = 6))
  if (meth == "wls") return(t(D) %*% Gi %*% D)
  W <- if (meth == "ml") solve(sig_cell(v, cell)) else Si
  Dk <- lapply(seq_len(ncol(D)), function(k) {
    M <- matrix(0, p, p)
    M[lower.tri(M, diag = TRUE)] <- D[, k]
    M + t(M) - diag(diag(M))
  })
  I <- matrix(0, ncol(D), ncol(D))
  for (k in seq_len(ncol(D))) for (l in seq_len(k)) I[k, l] <- I[l, k] <- sum(diag(W %*% Dk[[k]] %*% W %*% Dk[[l]]))
  I
}

for (meth in c("ml", "gls", "wls")) {
  fit <- if (meth == "ml") {
    lavaan(m$lav, sample.cov = S, sample.nobs = N, likelihood = "wishart")
  } else if (meth == "gls") {
    lavaan(m$lav, sample.cov = S, sample.nobs = N, estimator = "GLS")
  } else {
    lavaan(m$lav, sample.cov = S, sample.nobs = N, estimator = "WLS", WLS.V = Gi, NACOV = Gamma,
           se = "none", test = "none")
  }
  f <- function(v) fit_of(meth, m$sigma(setNames(v, nm)))
  est <- refine(f, coef(fit)[nm])
  stopifnot(max(abs(grad(f, est))) < 1e-7)
  kappa <- if (meth == "wls") 2 else 1
  one <- function(cell) {
    v <- c(est, 0)
    g <- grad(function(w) fit_of(meth, sig_cell(w, cell)), v)[np + 1]
    I <- info_of(meth, cell, v)
    s <- I[np + 1, np + 1] - drop(I[np + 1, 1:np] %*% solve(I[1:np, 1:np], I[1:np, np + 1]))
    c(mi = (N - 1) / (2 * kappa) * g^2 / s, epc = -g / (kappa * s))
  }
  rf <- sapply(cells_f, one)
  ru <- sapply(cells_u, one)
  key <- paste0("mi_cfa_", meth)
  if (meth == "ml") {
    mi <- modindices(fit, sort. = FALSE, minimum.value = 0)
    lav_f <- sapply(cells_f, function(c) {
      r <- mi[mi$op == "=~" & mi$lhs == paste0("f", c$j) & mi$rhs == paste0("x", c$i), ]
      c(r$mi, r$epc)
    })
    lav_u <- sapply(cells_u, function(c) {
      r <- mi[mi$op == "~~" & ((mi$lhs == paste0("x", c$i) & mi$rhs == paste0("x", c$j)) |
                                 (mi$lhs == paste0("x", c$j) & mi$rhs == paste0("x", c$i))), ]
      c(r$mi, r$epc)
    })
    # lavaan scales its indices by N, not N - 1, whatever the likelihood.
    d <- max(abs(c(rf["mi", ] / (lav_f[1, ] * (N - 1) / N), ru["mi", ] / (lav_u[1, ] * (N - 1) / N)) - 1))
    de <- max(abs(c(rf["epc", ] - lav_f[2, ], ru["epc", ] - lav_u[2, ])))
    message(key, " vs lavaan modindices: mi ", d, " epc ", de)
    # lavaan's indices are at its own estimates, good to its convergence
    # criterion: the comparison allows for that.
    stopifnot(d < 1e-3, de < 1e-4)
  }
  put(paste0(key, "_f_mi"), rf["mi", ])
  put(paste0(key, "_f_epc"), rf["epc", ])
  put(paste0(key, "_u_mi"), ru["mi", ])
  put(paste0(key, "_u_epc"), ru["epc", ])
}

# The stepwise Wald test.
wald_lav <- paste0(m$lav, "\n x4 ~~ c41*x1\n x5 ~~ c52*x2\n x4 ~~ c43*x3\n")
fit <- lavaan(wald_lav, sample.cov = S, sample.nobs = N, likelihood = "wishart")
stopifnot(lavInspect(fit, "converged"))
wn <- c(nm, "c41", "c52", "c43")
wsig <- function(v) {
  t <- setNames(v, wn)
  Sig <- m$sigma(t)
  for (cv in list(c(4, 1, "c41"), c(5, 2, "c52"), c(4, 3, "c43"))) {
    i <- as.integer(cv[1]); j <- as.integer(cv[2])
    Sig[i, j] <- Sig[j, i] <- Sig[i, j] + t[[cv[3]]]
  }
  Sig
}
f <- function(v) fit_of("ml", wsig(v))
est <- refine(f, coef(fit)[wn])
stopifnot(max(abs(grad(f, est))) < 1e-7)
C <- 2 / (N - 1) * solve(trace_info(wsig, est, solve(wsig(est))))
d <- max(abs(sqrt(diag(C)) / sqrt(diag(vcov(fit)))[wn] - 1))
message("wald covariance vs lavaan ", d)
stopifnot(d < 1e-4)
o <- order(wn, method = "radix")   # the parameters in name order
sel <- integer(0)
w0 <- 0
steps <- numeric(0)
repeat {
  cand <- setdiff(seq_along(wn), sel)
  if (length(cand) == 0) break
  W <- sapply(cand, function(j) {
    s <- c(sel, j)
    drop(t(est[s]) %*% solve(C[s, s, drop = FALSE], est[s]))
  })
  # the smallest, the first in the model's order on ties
  k <- which.min(W)
  j <- cand[k]
  inc <- max(0, W[k] - w0)
  if (pchisq(inc, 1, lower.tail = FALSE) < 0.05) break
  # check against lavaan's Wald test of the set
  lt <- lavTestWald(fit, paste0(wn[c(sel, j)], " == 0", collapse = "\n"))
  stopifnot(abs(lt$stat / W[k] - 1) < 1e-3)
  sel <- c(sel, j)
  w0 <- W[k]
  steps <- c(steps, match(j, o) - 1, W[k], inc)
}
put("wald_cfa_steps", steps)
put("wald_cfa_x", by_name(est))

# The CFA by ML with the bound th2 >= 1.2 active: the Lagrange multiplier
# of releasing it, (N-1)/2 g^2 [I^-1]_th2 with g the gradient of F and I
# the information of all parameters at the constrained estimates, and the
# expected change -(I^-1 g)_th2; checked against lavaan's modification
# index of th2 with th2 fixed at 1.2 (scaled by N).
#   bound_cfa  chi-square, change
free <- setdiff(nm, "th2")
sig <- function(v) m$sigma(c(setNames(v, free), th2 = 1.2))
f <- function(v) fit_of("ml", sig(v))
fit <- lavaan(sub("x2 ~~ th2*x2", "x2 ~~ 1.2*x2", m$lav, fixed = TRUE), sample.cov = S, sample.nobs = N,
              likelihood = "wishart")
est <- refine(f, coef(fit)[free])
stopifnot(max(abs(grad(f, est))) < 1e-7)
full <- c(est, th2 = 1.2)[nm]
fa <- function(v) fit_of("ml", m$sigma(setNames(v, nm)))
g <- grad(fa, full)
Ci <- solve(trace_info(function(v) m$sigma(setNames(v, nm)), full, solve(m$sigma(setNames(full, nm)))))
j <- match("th2", nm)
lm <- (N - 1) / 2 * g[j]^2 * Ci[j, j]
chg <- -drop(Ci[j, ] %*% g)
mi <- modindices(fit, sort. = FALSE, minimum.value = 0)
lav <- mi[mi$lhs == "x2" & mi$op == "~~" & mi$rhs == "x2", ]
message("bound vs lavaan: mi ", lm / (lav$mi * (N - 1) / N) - 1, " epc ", chg - lav$epc)
stopifnot(abs(lm / (lav$mi * (N - 1) / N) - 1) < 1e-3, abs(chg - lav$epc) < 1e-4)
put("bound_cfa", c(lm, chg))

writeLines(out, "tests/data/semra/ref_mi.txt")
