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

setup <- fit_setup(m)
for (meth in c("ml", "gls", "wls")) {
  fit <- lavaan_fit(m, setup, meth)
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
fit <- lavaan(cfa_wald_lav, sample.cov = S, sample.nobs = N, likelihood = "wishart")
stopifnot(lavInspect(fit, "converged"))
wn <- cfa_wald_names
wsig <- cfa_wald_sigma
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

# Equality tests on the CFA by ML with x2 and x3 sharing the loading l23
# and x4, x5, x6 the error variance th456: for each element of a shared
# parameter (only the first of a pair) against the others, with the element
# (t1) and the others (t2) as two parameters in place of the shared one,
# g their gradient and I the information of that model at the estimates,
# v = (1, -1) I^-1 (1, -1)', chi-square (N-1)/2 ((g1 - g2)/2)^2 v and the
# changes -(I^-1 g) of t1 and t2; the statistics are checked against
# lavaan's lavTestScore of the same constraints (scaled by N).
#   eq_cfa   chi-square change1 change2, per row (l23 pair; th456 x4, x5, x6)
en <- setdiff(nm, c("l2", "l3", "th4", "th5", "th6"))
en <- c(en, "l23", "th456")
esig <- function(t, over = list()) {
  t <- as.list(t)
  v <- c(t[setdiff(nm, c("l2", "l3", "th4", "th5", "th6"))],
         l2 = t$l23, l3 = t$l23, th4 = t$th456, th5 = t$th456, th6 = t$th456)
  for (k in names(over)) v[[k]] <- over[[k]]
  m$sigma(unlist(v))
}
elav <- sub("l2\\*x2 \\+ l3\\*x3", "l23*x2 + l23*x3", m$lav)
elav <- sub("x4 ~~ th4\\*x4", "x4 ~~ th456*x4", elav)
elav <- sub("x5 ~~ th5\\*x5", "x5 ~~ th456*x5", elav)
elav <- sub("x6 ~~ th6\\*x6", "x6 ~~ th456*x6", elav)
fit <- lavaan(elav, sample.cov = S, sample.nobs = N, likelihood = "wishart")
stopifnot(lavInspect(fit, "converged"))
f <- function(v) fit_of("ml", esig(setNames(v, en)))
est <- refine(f, coef(fit)[en])
stopifnot(max(abs(grad(f, est))) < 1e-7)
eq_one <- function(shared, elems, a) {
  base <- setNames(est, en)
  others <- setdiff(elems, elems[a])
  sg <- function(w) {
    t <- setNames(w[seq_along(en)], en)
    over <- list()
    over[[elems[a]]] <- w[length(en) + 1]
    for (o in others) over[[o]] <- w[length(en) + 2]
    esig(t, over)
  }
  w0 <- c(base, base[[shared]], base[[shared]])
  keep <- which(en != shared)
  sg2 <- function(w) { full <- w0; full[c(keep, length(en) + 1, length(en) + 2)] <- w; sg(full) }
  w <- w0[c(keep, length(en) + 1, length(en) + 2)]
  g <- grad(function(v) fit_of("ml", sg2(v)), w)
  I <- trace_info(sg2, w, solve(sg2(w)))
  Ii <- solve(I)
  K <- length(w)
  v <- Ii[K - 1, K - 1] + Ii[K, K] - 2 * Ii[K - 1, K]
  chg <- -drop(Ii %*% g)
  c((N - 1) / 2 * ((g[K - 1] - g[K]) / 2)^2 * v, chg[K - 1], chg[K])
}
rows <- rbind(eq_one("l23", c("l2", "l3"), 1),
              eq_one("th456", c("th4", "th5", "th6"), 1),
              eq_one("th456", c("th4", "th5", "th6"), 2),
              eq_one("th456", c("th4", "th5", "th6"), 3))
# lavaan's univariate score tests of l2 = l3 and of th4 = th5, th4 = th6
# (as labels of a model with the constraints written out).
clav <- sub("l23\\*x2 \\+ l23\\*x3", "a2*x2 + a3*x3", elav)
clav <- sub("x4 ~~ th456\\*x4", "x4 ~~ b4*x4", clav)
clav <- sub("x5 ~~ th456\\*x5", "x5 ~~ b5*x5", clav)
clav <- sub("x6 ~~ th456\\*x6", "x6 ~~ b6*x6", clav)
clav <- paste0(clav, "\n a2 == a3\n b4 == b5\n b4 == b6\n")
cfit <- lavaan(clav, sample.cov = S, sample.nobs = N, likelihood = "wishart")
ts <- lavTestScore(cfit)$uni
message("l2 = l3 vs lavTestScore ", rows[1, 1] / (ts$X2[1] * (N - 1) / N) - 1)
stopifnot(abs(rows[1, 1] / (ts$X2[1] * (N - 1) / N) - 1) < 1e-3)
put("eq_cfa", t(rows))

writeLines(out, "tests/data/semra/ref_mi.txt")
