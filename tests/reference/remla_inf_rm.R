# Reference values of the REMLA tests of fixed effects on repeated
# measures (tests/remla/rmlinf_e2e_test.cc): the orthodontic growth data of
# nlme (27 children, 4 ages), y = sex t sex*t with t the age as a CLASS
# effect, and an unstructured (UN) or first-order autoregressive (AR(1))
# covariance of each child's four measurements.
#
# For each structure the REML fit is computed directly (V of every child
# from the parameters, nlminb then Newton steps on numerical derivatives;
# checked against nlme's gls), in the natural parameters (UN: the
# covariances by rows of the lower triangle; AR(1): rho and the variance).
# Then with the Type 1 and 2 rows (from X'V^-1X) and the Type 3 rows of the
# usual estimable functions (differences from the last level of equally
# weighted marginal means): the Wald F, the
# Satterthwaite df (W = inverse of half the Hessian of the -2 res log
# likelihood: analytic for UN, numerical for AR(1); dC/dtheta analytic; eigenvalue rule for several rows), and
# the Kenward-Roger scaled F and df from their published formulas (the
# adjusted covariance Phi + 2 Phi [sum W_ij (Q_ij - P_i Phi P_j)] Phi,
# without second derivatives of V); the F with the empirical (sandwich)
# covariance; Pr > F under each; the Hotelling-Lawley tests of the within-child effects; and the null-model likelihood-ratio test against V = s2 I.
#
# Writes tests/remla/data/remla_inf_rm_ref.inc. Run from the repository root:
#   Rscript tests/reference/remla_inf_rm.R
suppressPackageStartupMessages({ library(nlme); library(numDeriv) })

o <- as.data.frame(Orthodont)
o$s <- as.integer(factor(as.character(o$Subject), levels = unique(as.character(o$Subject))))
o$sex <- ifelse(o$Sex == "Male", 1, 2)
o$t <- (o$age - 6) / 2
o <- o[order(o$s, o$t), ]
y <- o$distance
n <- nrow(o)
ind <- function(f) sapply(sort(unique(f)), function(l) as.numeric(f == l))
Xs <- ind(o$sex); Xt <- ind(o$t)
X <- cbind(1, Xs, Xt, do.call(cbind, lapply(1:2, function(i) Xs[, i] * Xt)))
ginv_sweep <- function(A) {
  p <- ncol(A); d <- diag(A); S <- A; ok <- rep(FALSE, p)
  for (k in 1:p) {
    if (abs(S[k, k]) <= 1e-9 * abs(d[k])) { S[k, ] <- 0; S[, k] <- 0; next }
    ok[k] <- TRUE
    piv <- S[k, k]; r <- S[k, ]
    S <- S - outer(r, r) / piv
    S[k, ] <- r / piv; S[, k] <- r / piv; S[k, k] <- -1 / piv
  }
  -S * outer(ok, ok)
}
subjects <- split(seq_len(n), o$s)
idx <- which(lower.tri(diag(4), diag = TRUE), arr.ind = TRUE)
idx <- idx[order(idx[, 1], idx[, 2]), ]                 # (1,1) (2,1) (2,2) (3,1) ...
un <- function(t) { R <- matrix(0, 4, 4); R[idx] <- t; R[idx[, 2:1]] <- t; R }
ar1 <- function(t) t[2] * t[1]^abs(outer(1:4, 1:4, "-"))
dun <- lapply(seq_len(nrow(idx)), function(k) { D <- matrix(0, 4, 4); D[idx[k, , drop = FALSE]] <- 1
  D[idx[k, 2:1, drop = FALSE]] <- 1; D })
dar1 <- function(t) list(t[2] * abs(outer(1:4, 1:4, "-")) * t[1]^pmax(abs(outer(1:4, 1:4, "-")) - 1, 0),
                         t[1]^abs(outer(1:4, 1:4, "-")))
pieces <- function(R) {
  Ri <- solve(R); A <- 0; xy <- 0
  for (i in subjects) { A <- A + t(X[i, ]) %*% Ri %*% X[i, ]; xy <- xy + t(X[i, ]) %*% Ri %*% y[i] }
  list(Ri = Ri, A = A, xy = xy)
}
m2 <- function(t, Rf) {
  R <- Rf(t)
  if (min(eigen(R, symmetric = TRUE, only.values = TRUE)$values) <= 0) return(1e10)
  pc <- pieces(R); G <- ginv_sweep(pc$A); b <- G %*% pc$xy
  q <- sum(sapply(subjects, function(i) { r <- y[i] - X[i, ] %*% b; sum(r * (pc$Ri %*% r)) }))
  ok <- diag(G) != 0
  length(subjects) * as.numeric(determinant(R)$modulus) + as.numeric(determinant(pc$A[ok, ok])$modulus) + q +
    (n - sum(ok)) * log(2 * pi)
}
fit <- function(start, Rf, lower = -Inf, upper = Inf) {
  th <- nlminb(start, m2, Rf = Rf, lower = lower, upper = upper,
               control = list(rel.tol = 1e-15, x.tol = 1e-14, eval.max = 5000, iter.max = 2000))$par
  for (k in 1:6) th <- th - solve(hessian(m2, th, Rf = Rf), grad(m2, th, Rf = Rf))
  th
}
type3 <- list(
  matrix(c(0, 1, -1, 0, 0, 0, 0, rep(1 / 4, 4), rep(-1 / 4, 4)), 1),
  t(sapply(1:3, function(j) { l <- rep(0, 15); l[3 + j] <- 1; l[7] <- -1
    l[7 + j] <- l[11 + j] <- 1 / 2; l[11] <- l[15] <- -1 / 2; l })),
  t(sapply(1:3, function(j) { l <- rep(0, 15); l[7 + j] <- 1; l[11] <- -1; l[11 + j] <- -1; l[15] <- 1; l })))

# Type 1 rows: those of the Cholesky factor of X'V^-1X (pivots below 1e-9
# of their diagonal left out), scaled to 1 on the diagonal; Type 2 rows:
# (S_ee)^- (A_e. - A_eN A_NN^- A_N.) with N the effects that do not contain
# e, the rows of aliased columns dropped.
assign <- c(0, 1, 1, 2, 2, 2, 2, rep(3, 8))
contains <- list(3, 3, integer(0))
cols <- function(e) which(assign == e)
cholz <- function(A) {
  p <- ncol(A); L <- matrix(0, p, p)
  for (i in 1:p) for (j in 1:i) {
    s <- A[i, j] - sum(L[i, seq_len(j - 1)] * L[j, seq_len(j - 1)])
    if (i == j) L[i, i] <- if (s > 1e-9 * abs(A[i, i])) sqrt(s) else 0
    else L[i, j] <- if (L[j, j] > 0) s / L[j, j] else 0
  }
  L
}
type1of <- function(A) {
  Lc <- cholz(A)
  lapply(1:3, function(e) { j <- cols(e); j <- j[diag(Lc)[j] > 0]; t(Lc[, j, drop = FALSE]) / diag(Lc)[j] })
}
type2of <- function(A) lapply(1:3, function(e) {
  Nc <- which(!(assign %in% c(e, contains[[e]])))
  R <- A[cols(e), , drop = FALSE] - A[cols(e), Nc, drop = FALSE] %*% ginv_sweep(A[Nc, Nc]) %*% A[Nc, , drop = FALSE]
  G <- ginv_sweep(R[, cols(e)])
  (G %*% R)[diag(G) != 0, , drop = FALSE]
})

# Observed information of a structure linear in its parameters: the Hessian
# of -2 res log likelihood is -tr(P V_i P V_j) + 2 y'P V_i P V_j P y with
# P = V^-1 - V^-1 X C X'V^-1 (V block diagonal over the children).
linear_hessian <- function(R, dR) {
  Vi <- kronecker(diag(length(subjects)), solve(R))
  C <- ginv_sweep(t(X) %*% Vi %*% X)
  Pm <- Vi - Vi %*% X %*% C %*% t(X) %*% Vi
  Py <- Pm %*% y
  D <- lapply(dR, function(d) kronecker(diag(length(subjects)), d))
  PD <- lapply(D, function(d) Pm %*% d)
  outer(seq_along(D), seq_along(D), Vectorize(function(i, j)
    -sum(PD[[i]] * t(PD[[j]])) + 2 * as.numeric(t(Py) %*% D[[i]] %*% Pm %*% D[[j]] %*% Py)))
}
results <- function(th, Rf, dRf, linear) {
  R <- Rf(th); pc <- pieces(R); C <- ginv_sweep(pc$A); b <- C %*% pc$xy
  dR <- dRf(th)
  W <- 2 * solve(if (linear) linear_hessian(R, dR) else hessian(m2, th, Rf = Rf))
  # P_i = X'V^-1 V_i V^-1 X and Q_ij = X'V^-1 V_i V^-1 V_j V^-1 X, summed over children.
  P <- lapply(dR, function(D) Reduce(`+`, lapply(subjects, function(i) t(X[i, ]) %*% pc$Ri %*% D %*% pc$Ri %*% X[i, ])))
  Q <- lapply(dR, function(Di) lapply(dR, function(Dj)
    Reduce(`+`, lapply(subjects, function(i) t(X[i, ]) %*% pc$Ri %*% Di %*% pc$Ri %*% Dj %*% pc$Ri %*% X[i, ]))))
  dC <- lapply(P, function(Pi) -C %*% Pi %*% C)
  Lam <- 0
  for (i in seq_along(P)) for (j in seq_along(P)) Lam <- Lam + W[i, j] * (Q[[i]][[j]] - P[[i]] %*% C %*% P[[j]])
  CA <- C + 2 * C %*% Lam %*% C
  # The empirical (sandwich) covariance C [sum X_i'R^-1 r_i r_i'R^-1 X_i] C.
  Mid <- Reduce(`+`, lapply(subjects, function(i) { u <- t(X[i, ]) %*% pc$Ri %*% (y[i] - X[i, ] %*% b); u %*% t(u) }))
  Ce <- C %*% Mid %*% C
  out <- NULL
  for (ty in 1:3) for (e in 1:3) {
    L <- list(type1of(pc$A), type2of(pc$A), type3)[[ty]][[e]]; l <- nrow(L)
    M <- L %*% C %*% t(L); lb <- L %*% b
    F <- as.numeric(t(lb) %*% solve(M, lb)) / l
    ev <- eigen(M, symmetric = TRUE); U <- t(ev$vectors) %*% L
    nu <- sapply(1:l, function(m) { g <- sapply(dC, function(D) sum(U[m, ] * (D %*% U[m, ])))
      2 * ev$values[m]^2 / sum(g * (W %*% g)) })
    sat <- if (l == 1) nu else { E <- sum(nu[nu > 2] / (nu[nu > 2] - 2)); 2 * E / (E - l) }
    Theta <- t(L) %*% solve(M, L)
    A1 <- A2 <- 0
    for (i in seq_along(dC)) for (j in seq_along(dC)) {
      ui <- Theta %*% dC[[i]]; uj <- Theta %*% dC[[j]]
      A1 <- A1 + W[i, j] * sum(diag(ui)) * sum(diag(uj)); A2 <- A2 + W[i, j] * sum(ui * t(uj))
    }
    B <- (A1 + 6 * A2) / (2 * l); g <- ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2)
    D <- 3 * l + 2 * (1 - g); c1 <- g / D; c2 <- (l - g) / D; c3 <- (l + 2 - g) / D
    Es <- 1 / (1 - A2 / l); Vs <- (2 / l) * (1 + c1 * B) / ((1 - c2 * B)^2 * (1 - c3 * B))
    rho <- Vs / (2 * Es^2); m <- 4 + (l + 2) / (l * rho - 1)
    lam <- if (l > 1) m / (Es * (m - 2)) else 1
    Fkr <- lam * as.numeric(t(lb) %*% solve(L %*% CA %*% t(L), lb)) / l
    Fe <- as.numeric(t(lb) %*% solve(L %*% Ce %*% t(L), lb)) / l
    # Pr > F: Satterthwaite, Kenward-Roger, and the empirical F on N - rank X.
    pv <- pf(c(F, Fkr, Fe), l, c(sat, m, n - qr(X)$rank), lower.tail = FALSE)
    out <- rbind(out, c(ty, e, F, l, sat, Fkr, m, Fe, pv))
  }
  list(out = out, m2 = m2(th, Rf))
}

# Null model: V = s2 I.
f0 <- -2 * as.numeric(logLik(lm(distance ~ factor(sex) * factor(t), o), REML = TRUE))

cases <- list()
S0 <- var(y) * diag(4)
thun <- fit(S0[idx], un)
g1 <- gls(distance ~ factor(sex) * factor(t), o, correlation = corSymm(form = ~ 1 | s),
          weights = varIdent(form = ~ 1 | t), method = "REML")
stopifnot(abs(-2 * as.numeric(logLik(g1)) - m2(thun, un)) < 1e-3 * abs(m2(thun, un)) + 5)
cases$un <- results(thun, un, function(t) dun, TRUE)
thar <- fit(c(0.5, var(y)), ar1, lower = c(-0.999, 1e-6), upper = c(0.999, Inf))
g2 <- gls(distance ~ factor(sex) * factor(t), o, correlation = corAR1(form = ~ 1 | s), method = "REML")
stopifnot(abs(coef(g2$modelStruct$corStruct, unconstrained = FALSE) - thar[1]) < 1e-4)
cases$ar1 <- results(thar, ar1, dar1, FALSE)

# A random child intercept (V of a child: compound symmetry), the same
# model: F of the Type 3 tests with the empirical covariance.
cs <- function(t) t[1] * matrix(1, 4, 4) + t[2] * diag(4)
thcs <- fit(c(3, 2), cs, lower = c(1e-6, 1e-6))
cases$ri <- results(thcs, cs, function(t) list(matrix(1, 4, 4), diag(4)), TRUE)

# Hotelling-Lawley tests of the within-child effects from the differences
# from the last age: t (the equally weighted mean difference, Hotelling's
# T^2) and sex*t (multivariate analysis of variance); with one numerator
# dimension per response the F is exact.
Yw <- t(sapply(subjects, function(i) y[i]))
Dw <- Yw[, 1:3] - Yw[, 4]
sexw <- factor(sapply(subjects, function(i) o$sex[i[1]]))
options(contrasts = c("contr.sum", "contr.poly"))
mv <- summary(manova(Dw ~ sexw), test = "Hotelling-Lawley", intercept = TRUE)$stats
# The manova tables are sequential, so its intercept row tests the
# weighted mean; the equally weighted one by Hotelling's T^2 directly.
gw <- split(seq_len(nrow(Dw)), sexw); nw <- sapply(gw, length)
Ew <- Reduce(`+`, lapply(gw, function(i) crossprod(scale(Dw[i, ], scale = FALSE)))) / (sum(nw) - 2)
dw <- (colMeans(Dw[gw[[1]], ]) + colMeans(Dw[gw[[2]], ])) / 2
T2 <- sum(dw * solve(Ew * (1 / nw[1] + 1 / nw[2]) / 4, dw))
hl <- rbind(c(T2 * (sum(nw) - 2 - 3 + 1) / (3 * (sum(nw) - 2)), 3, sum(nw) - 2 - 3 + 1),
            mv["sexw", c("approx F", "num Df", "den Df")])

lines <- c("// Generated by tests/reference/remla_inf_rm.R; do not edit.",
           "// Orthodontic growth: child sex t y (t = 1..4).",
           "const char kGrowthRows[] =",
           paste0("    \"", o$s, " ", o$sex, " ", o$t + 1, " ", o$distance, "\\n\""), "    ;",
           "// Structure, test type, effect (sex, t, sex*t), F, NumDF, Satterthwaite df, KR F, KR df,",
           "// F with the empirical covariance; Pr > F by Satterthwaite, Kenward-Roger, empirical.",
           "const RefRm kGrowthTests[] = {")
for (nm in names(cases)) for (r in seq_len(nrow(cases[[nm]]$out))) {
  v <- cases[[nm]]$out[r, ]
  lines <- c(lines, sprintf("    {\"%s\", %d, %d, %.15g, %d, %.15g, %.15g, %.15g, %.15g, %.15g, %.15g, %.15g},", nm,
                            v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]))
}
lines <- c(lines, "};",
           "// Null-model chi-square (UN, AR(1)) against V = s2 I.",
           sprintf("const double kGrowthNullChiSq[] = {%.15g, %.15g};", f0 - cases$un$m2, f0 - cases$ar1$m2))
lines <- c(lines, "// Hotelling-Lawley F, numerator and denominator df of t and sex*t.",
           sprintf("const double kGrowthHotelling[][3] = {{%.15g, %g, %g}, {%.15g, %g, %g}};",
                   hl[1, 1], hl[1, 2], hl[1, 3], hl[2, 1], hl[2, 2], hl[2, 3]))
writeLines(lines, "tests/remla/data/remla_inf_rm_ref.inc")
