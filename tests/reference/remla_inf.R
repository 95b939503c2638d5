# Reference values of the REMLA tests of fixed effects
# (tests/remla/rmlinf_e2e_test.cc) on a split-plot layout: the oats trial
# of nlme (blocks, varieties on whole plots, nitrogen on sub-plots) with
# three sub-plots removed so that the design is unbalanced.
#
# The REML fit of y = variety*nitro with random block and block x variety
# variances is computed directly (V built from the parameters, the
# restricted likelihood minimised by nlminb and polished by Newton steps on
# numerical derivatives; checked against lmer). Then, in a full-rank
# sum-to-zero coding of the fixed effects:
#   - Type 1 rows from the Cholesky factor of X'V^-1X, Type 2 rows of each
#     effect adjusted for the effects that do not contain it, Type 3 rows
#     selecting the effect's coefficients;
#   - the Wald F = (Lb)'(LCL')^-1(Lb)/rank with C = (X'V^-1X)^-1;
#   - denominator df: residual (N - rank X); containment (the rank that the
#     block x variety columns add to [X Z_block], and N - rank [X Z]);
#     between-within from its definition (between = subjects - ranks of the
#     effects constant within a subject, the within-subject effects' counts
#     of (subject, column) pairs reduced by contained effects and ranks);
#     Satterthwaite from W = inverse of half the numerical Hessian of the
#     -2 restricted log likelihood and the analytic derivatives of C, by
#     the eigenvalue rule for several rows (checked against lmerTest's
#     contest on the lmer fit).
#
# Writes tests/remla/data/remla_inf_ref.inc. Run from the repository root:
#   Rscript tests/reference/remla_inf.R
suppressPackageStartupMessages({ library(nlme); library(lme4); library(lmerTest); library(numDeriv); library(pbkrtest) })

o <- as.data.frame(Oats)
o$block <- as.integer(factor(as.character(o$Block), levels = c("I", "II", "III", "IV", "V", "VI")))
o$variety <- as.integer(o$Variety)
o$nitro <- as.integer(round(o$nitro * 5)) + 1
o$y <- o$yield
o <- o[order(o$block, o$variety, o$nitro), ]
o <- o[-c(5, 30, 61), ]
rownames(o) <- NULL
o$B <- factor(o$block); o$V <- factor(o$variety); o$N <- factor(o$nitro)
n <- nrow(o)

# The fixed effects in the less-than-full-rank coding: intercept, the
# variety and nitro indicators, the variety x nitro cell indicators (variety
# slowest), so that hypothesis rows are those of the usual estimable
# functions.
ind <- function(f) sapply(sort(unique(f)), function(l) as.numeric(f == l))
Xv <- ind(o$variety); Xn <- ind(o$nitro)
Xvn <- do.call(cbind, lapply(1:3, function(i) Xv[, i] * Xn))
X <- cbind(1, Xv, Xn, Xvn)
assign <- c(0, rep(1, 3), rep(2, 4), rep(3, 12))
Zb <- ind(o$block)
Zbv <- ind(paste(o$block, o$variety))
y <- o$y
# Generalized inverse by sweeping the pivots in order (a pivot below 1e-9
# of its diagonal leaves a zero row and column).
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
Vof <- function(t) t[1] * tcrossprod(Zb) + t[2] * tcrossprod(Zbv) + t[3] * diag(n)
m2 <- function(t) {
  V <- Vof(t)
  R <- tryCatch(chol(V), error = function(e) NULL)
  if (is.null(R) || any(t <= 0)) return(1e10)
  Vi <- chol2inv(R)
  A <- crossprod(X, Vi %*% X)
  G <- ginv_sweep(A)
  b <- G %*% crossprod(X, Vi %*% y)
  r <- y - X %*% b
  # log |X'V^-1X| over the columns the sweep keeps (those of the coding
  # that drops each factor's last level).
  ok <- diag(G) != 0
  2 * sum(log(diag(R))) + as.numeric(determinant(A[ok, ok])$modulus) + sum(r * (Vi %*% r)) +
    (n - qr(X)$rank) * log(2 * pi)
}
r <- nlminb(c(200, 100, 150), m2, lower = 1e-6, control = list(rel.tol = 1e-15, x.tol = 1e-14))
th <- r$par
for (k in 1:6) th <- th - solve(hessian(m2, th), grad(m2, th))
lm4 <- lmer(y ~ V * N + (1 | B) + (1 | B:V), o, REML = TRUE)
vc <- as.data.frame(VarCorr(lm4))
stopifnot(max(abs(sort(c(vc$vcov)) - sort(th)) / th) < 1e-4)

V <- Vof(th); Vi <- solve(V)
A <- crossprod(X, Vi %*% X); C <- ginv_sweep(A)
b <- C %*% crossprod(X, Vi %*% y)
W <- 2 * solve(hessian(m2, th))
dV <- list(tcrossprod(Zb), tcrossprod(Zbv), diag(n))
P <- lapply(dV, function(D) -C %*% crossprod(X, Vi %*% D %*% Vi %*% X) %*% C)

satt <- function(L) {
  L <- matrix(L, ncol = ncol(X))
  M <- L %*% C %*% t(L)
  e <- eigen(M, symmetric = TRUE)
  U <- t(e$vectors) %*% L
  nu <- sapply(seq_len(nrow(L)), function(m) {
    u <- U[m, ]
    g <- sapply(P, function(Pj) sum(u * (Pj %*% u)))
    2 * e$values[m]^2 / sum(g * (W %*% g))
  })
  if (nrow(L) == 1) return(nu)
  E <- sum(nu[nu > 2] / (nu[nu > 2] - 2))
  if (E > nrow(L)) 2 * E / (E - nrow(L)) else 0
}
wald <- function(L) {
  L <- matrix(L, ncol = ncol(X))
  lb <- L %*% b
  as.numeric(t(lb) %*% solve(L %*% C %*% t(L), lb)) / nrow(L)
}
cols <- function(e) which(assign == e)
# Type 1: rows of the Cholesky factor of X'V^-1X (pivots below 1e-9 of
# their diagonal left out), scaled to 1 on the diagonal.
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
  lapply(1:3, function(e) {
    j <- cols(e); j <- j[diag(Lc)[j] > 0]
    t(Lc[, j, drop = FALSE]) / diag(Lc)[j]
  })
}
type1 <- type1of(A)
# Type 2: (S_ee)^- (A_e. - A_eN A_NN^- A_N.) with N the effects that do not
# contain e, S_ee the Schur complement; rows of the aliased columns dropped.
contains <- list(`1` = c(3), `2` = c(3), `3` = integer(0))
type2of <- function(A) lapply(1:3, function(e) {
  Nc <- which(!(assign %in% c(e, contains[[as.character(e)]])))
  R <- A[cols(e), , drop = FALSE] - A[cols(e), Nc, drop = FALSE] %*% ginv_sweep(A[Nc, Nc]) %*% A[Nc, , drop = FALSE]
  G <- ginv_sweep(R[, cols(e)])
  keep <- diag(G) != 0
  (G %*% R)[keep, , drop = FALSE]
})
type2 <- type2of(A)
# Type 3: differences from the last level of the equally weighted
# marginal means (all cells filled).
type3 <- list(
  t(sapply(1:2, function(i) { l <- rep(0, 20); l[1 + i] <- 1; l[4] <- -1
    l[8 + (i - 1) * 4 + 1:4] <- 1 / 4; l[8 + 8 + 1:4] <- -1 / 4; l })),
  t(sapply(1:3, function(j) { l <- rep(0, 20); l[4 + j] <- 1; l[8] <- -1
    l[8 + (0:2) * 4 + j] <- 1 / 3; l[8 + (0:2) * 4 + 4] <- -1 / 3; l })),
  t(sapply(0:5, function(k) { i <- k %/% 3 + 1; j <- k %% 3 + 1; l <- rep(0, 20)
    l[8 + (i - 1) * 4 + j] <- 1; l[8 + (i - 1) * 4 + 4] <- -1; l[8 + 8 + j] <- -1; l[8 + 8 + 4] <- 1; l })))

# Residual, containment and between-within df.
rk <- function(M) qr(M)$rank
resid <- n - rk(X)
contVar <- rk(cbind(X, Zb, Zbv)) - rk(cbind(X, Zb))
residXZ <- n - rk(cbind(X, Zb, Zbv))
between <- length(unique(o$block)) - 1            # the intercept is constant within a block
within <- resid - between
# Subject-level counts: (subject, column) pairs with a non-zero design
# value, in the less-than-full-rank coding, less one per subject for an
# effect that varies within subjects (all three here).
Xg <- cbind(model.matrix(~ 0 + V, o), model.matrix(~ 0 + N, o), model.matrix(~ 0 + V:N, o))
pairs <- function(cs) sum(sapply(unique(o$block), function(s) sum(colSums(abs(Xg[o$block == s, cs, drop = FALSE])) > 0)))
cnt <- c(pairs(1:3), pairs(4:7), pairs(8:19)) - length(unique(o$block))
rank <- c(2, 3, 6)
cnt[3] <- cnt[3] - cnt[1] - cnt[2]
cnt <- cnt - rank
bw <- pmin(cnt, within)

# The map from lmer's coefficients to the less-than-full-rank ones:
# X Tmap = lmer's model matrix, so that L b = (L Tmap) beta.
Xl <- getME(lm4, "X")
Tmap <- ginv_sweep(crossprod(X)) %*% crossprod(X, Xl)
lines <- c("// Generated by tests/reference/remla_inf.R; do not edit.",
           "// Unbalanced oats split-plot: block variety nitro y.",
           "const char kOatsRows[] =",
           paste0("    \"", o$block, " ", o$variety, " ", o$nitro, " ", o$y, "\\n\""), "    ;",
           "// Per test type (1..3) and effect (variety, nitro, variety*nitro): F, NumDF, and the",
           "// denominator df by residual, containment, between-within and Satterthwaite, then",
           "// Pr > F of F(NumDF, df) under each of the four.",
           "const RefTest kOatsTests[] = {")
dfres <- c(resid, resid, resid); dfcon <- c(contVar, residXZ, residXZ)
for (t in 1:3) {
  Ls <- list(type1, type2, type3)[[t]]
  for (e in 1:3) {
    L <- Ls[[e]]
    dfs <- c(dfres[e], dfcon[e], bw[e], satt(L))
    pv <- pf(wald(L), rk(L), dfs, lower.tail = FALSE)
    lines <- c(lines, sprintf("    {%d, %d, %.15g, %d, %.15g, %.15g, %.15g, %.15g, %.15g, %.15g, %.15g, %.15g},", t, e,
                              wald(L), rk(L), dfs[1], dfs[2], dfs[3], dfs[4], pv[1], pv[2], pv[3], pv[4]))
    # lmerTest on the same hypotheses (rows mapped to lmer's coding).
    ct <- contest(lm4, L %*% Tmap, ddf = "Satterthwaite", joint = TRUE)
    if (abs(ct$DenDF - satt(L)) > 1e-3 * satt(L) || abs(ct[["F value"]] - wald(L)) > 1e-4 * wald(L))
      warning(sprintf("type %d effect %d: lmerTest F %.8g df %.8g", t, e, ct[["F value"]], ct$DenDF))
  }
}
lines <- c(lines, "};")

# LS-means of the same fit (equal margins) and their differences, with the
# Satterthwaite df of each row (one row: no choice of basis); adjusted
# p-values with the effect's Type 3 Satterthwaite df: Tukey-Kramer
# (studentized range of sqrt(2) |t|) for variety, Bonferroni for
# variety*nitro, and Dunnett against the first nitrogen level in Hsu's
# one-factor form (hsu_lambda and hsu_p below) at the exact df.
# emmeans on the lmer fit gives the same estimates, errors and df (checked).
suppressPackageStartupMessages({ library(emmeans); library(mvtnorm) })

# Comparisons with a control whose means are correlated: the correlation R
# of the m differences is fitted by one factor (principal-axis iteration:
# the diagonal of R replaced by the communalities, which become the squared
# loadings sqrt(theta) v of the largest eigenvalue theta and its vector v,
# until they settle), started from h_i = W_ii / (W_cc + W_ii), W = V^-1 of
# the means. The statistics are then taken as T_i = (lambda_i Z0 +
# sqrt(1 - lambda_i^2) Z_i) / S with independent standard normals and S^2 a
# chi-square over its df, so that
#   P(max |T_i| <= t) = E_S int phi(z) prod_i [Phi((lambda_i z + t S) / s_i)
#                                             - Phi((lambda_i z - t S) / s_i)] dz,
# s_i = sqrt(1 - lambda_i^2) (one-sided: prod_i Phi((lambda_i z + t S) / s_i)),
# integrated here by nested integrate() over z and over the density of S.
hsu_lambda <- function(R, Vm, ctl) {
  W <- solve(Vm)
  h <- diag(W)[-ctl] / (W[ctl, ctl] + diag(W)[-ctl])
  for (it in 1:100000) {
    Rs <- R; diag(Rs) <- h
    e <- eigen(Rs, symmetric = TRUE)
    hn <- e$values[1] * e$vectors[, 1]^2
    done <- max(abs(hn - h)) < 1e-16
    h <- hn
    if (done) break
  }
  lam <- sqrt(h)
  # Three differences: one factor fits exactly, lambda_i lambda_j = R_ij.
  if (nrow(R) == 3) stopifnot(max(abs(outer(lam, lam)[upper.tri(R)] - R[upper.tri(R)])) < 1e-13)
  lam
}
hsu_p <- function(t, lam, nu, two = TRUE) {
  s1 <- sqrt(1 - lam^2)
  inner <- function(s) integrate(function(z) sapply(z, function(zz) {
    hi <- (lam * zz + t * s) / s1
    if (two) prod(pnorm(hi) - pnorm((lam * zz - t * s) / s1)) else prod(pnorm(hi))
  }) * dnorm(z), -Inf, Inf, rel.tol = 1e-13, abs.tol = 0, subdivisions = 1000L)$value
  ds <- function(s) exp(log(2) + (nu / 2) * log(nu / 2) - lgamma(nu / 2) + (nu - 1) * log(s) - nu * s^2 / 2)
  integrate(function(s) sapply(s, function(x) inner(x) * ds(x)), 0, Inf, rel.tol = 1e-12, abs.tol = 0,
            subdivisions = 1000L)$value
}
# The critical value: P(max <= q) = 1 - alpha.
hsu_q <- function(lam, nu, two = TRUE, alpha = 0.05)
  uniroot(function(q) hsu_p(q, lam, nu, two) - (1 - alpha), c(0.5, 6), tol = 1e-13)$root
lsrow <- function(e, lev) {
  l <- rep(0, 20); l[1] <- 1
  if (e == 1) { l[1 + lev] <- 1; l[5:8] <- 1 / 4; l[8 + (lev - 1) * 4 + 1:4] <- 1 / 4 }
  if (e == 2) { l[4 + lev] <- 1; l[2:4] <- 1 / 3; l[8 + (0:2) * 4 + lev] <- 1 / 3 }
  if (e == 3) { i <- lev[1]; j <- lev[2]; l[1 + i] <- 1; l[4 + j] <- 1; l[8 + (i - 1) * 4 + j] <- 1 }
  l
}
one <- function(l) {
  est <- sum(l * b); se <- sqrt(as.numeric(t(l) %*% C %*% l)); df <- satt(l); tv <- est / se
  c(est, se, df, tv, 2 * pt(-abs(tv), df))
}
lsm <- rbind(t(sapply(1:3, function(i) c(1, i, one(lsrow(1, i))))), t(sapply(1:4, function(j) c(2, j, one(lsrow(2, j))))))
em <- as.data.frame(emmeans(lm4, ~ V, lmer.df = "satterthwaite"))
stopifnot(max(abs(em$emmean - lsm[1:3, 3])) < 1e-4, max(abs(em$df - lsm[1:3, 5]) / lsm[1:3, 5]) < 1e-3)
dfV <- satt(type3[[1]]); dfN <- satt(type3[[2]]); dfVN <- satt(type3[[3]])
diffs <- NULL
for (pr in list(c(1, 2), c(1, 3), c(2, 3))) {
  o1 <- one(lsrow(1, pr[1]) - lsrow(1, pr[2]))
  diffs <- rbind(diffs, c(1, pr, o1, ptukey(sqrt(2) * abs(o1[4]), 3, dfV, lower.tail = FALSE)))
}
Ln <- t(sapply(2:4, function(j) lsrow(2, j) - lsrow(2, 1)))
Lm <- t(sapply(1:4, function(j) lsrow(2, j)))
lamN <- hsu_lambda(cov2cor(Ln %*% C %*% t(Ln)), Lm %*% C %*% t(Lm), 1)
for (j in 2:4) {
  o1 <- one(lsrow(2, j) - lsrow(2, 1))
  diffs <- rbind(diffs, c(2, j, 1, o1, 1 - hsu_p(abs(o1[4]), lamN, dfN)))
}
diffsVN <- NULL
for (pr in list(c(1, 2), c(1, 3), c(1, 4))) {
  o1 <- one(lsrow(3, c(1, pr[1])) - lsrow(3, c(1, pr[2])))
  diffsVN <- rbind(diffsVN, c(3, 1, pr[1], 1, pr[2], o1, min(1, 66 * 2 * pt(-abs(o1[4]), dfVN))))
}
lines <- c(lines, "// LS-means: effect (1 variety, 2 nitro), level, estimate, error, df, t, p.",
           "const double kOatsLsm[][7] = {",
           apply(lsm, 1, function(v) paste0("    {", paste(sprintf("%.15g", v), collapse = ", "), "},")), "};",
           "// Differences: variety (first, second) Tukey; nitro (level, control 1) Dunnett;",
           "// variety*nitro (1 j, 1 k) Bonferroni: estimate, error, df, t, p, adjusted p.",
           "const double kOatsDiffs[][9] = {",
           apply(diffs[1:6, ], 1, function(v) paste0("    {", paste(sprintf("%.15g", v), collapse = ", "), "},")),
           "};", "const double kOatsDiffsVN[][11] = {",
           apply(diffsVN, 1, function(v) paste0("    {", paste(sprintf("%.15g", v), collapse = ", "), "},")), "};")

# Slices of variety*nitro by nitro: per nitrogen level the F test of the
# three variety means, rows (first - second, first - third), Satterthwaite df.
sl <- t(sapply(1:4, function(j) { L <- rbind(lsrow(3, c(1, j)) - lsrow(3, c(2, j)), lsrow(3, c(1, j)) - lsrow(3, c(3, j)))
  c(j, wald(L), satt(L)) }))
lines <- c(lines, "// Slices by nitro: level, F, df.", "const double kOatsSlices[][3] = {",
           apply(sl, 1, function(v) paste0("    {", paste(sprintf("%.15g", v), collapse = ", "), "},")), "};")

# SolutionF under Satterthwaite: per fixed-effect column (the sweep's
# solution, aliased columns 0) the estimate, its standard error and the
# Satterthwaite df of the unit row (missing for an aliased column).
solf <- t(sapply(1:20, function(i) {
  if (C[i, i] <= 0) return(c(b[i], NA, NA))
  u <- rep(0, 20); u[i] <- 1
  c(b[i], sqrt(C[i, i]), satt(u))
}))
lines <- c(lines, "// SolutionF (Satterthwaite): estimate, standard error, df (NAN: missing).",
           "const double kOatsSolutionF[][3] = {",
           apply(solf, 1, function(v) paste0("    {", paste(ifelse(is.na(v), "NAN", sprintf("%.15g", v)), collapse = ", "), "},")), "};")

# Dunnett against a control, each row (first mean, second mean) with its
# adjusted p-value and adjusted limits estimate -/+ q SE (q the critical
# value of hsu_q; one-sided: the lower limit only). Statements, Satterthwaite
# df of the nitro Type 3 test:
#   1 DIFF=CONTROL (first level), 2 DIFF=CONTROL('3'), 3 DIFF=CONTROLL('3')
# (rows control - level, upper-tailed).
dunnett <- NULL
for (st in 1:3) {
  ctl <- if (st == 1) 1 else 3
  two <- st < 3
  Ld <- t(sapply(setdiff(1:4, ctl), function(j) lsrow(2, j) - lsrow(2, ctl)))
  lam <- hsu_lambda(cov2cor(Ld %*% C %*% t(Ld)), Lm %*% C %*% t(Lm), ctl)
  q <- hsu_q(lam, dfN, two)
  for (j in setdiff(1:4, ctl)) {
    pr <- if (st == 3) c(ctl, j) else c(j, ctl)
    o1 <- one(lsrow(2, pr[1]) - lsrow(2, pr[2]))
    p <- 1 - hsu_p(if (two) abs(o1[4]) else o1[4], lam, dfN, two)
    dunnett <- rbind(dunnett, c(st, pr, p, o1[1] - q * o1[2], if (two) o1[1] + q * o1[2] else NA))
  }
}

# CONTRAST and ESTIMATE on the same fit (Satterthwaite df): ESTIMATE
# 'v1-v3' variety 1 0 -1 / cl; ESTIMATE 'half' variety 1 -1 0 / divisor=2
# upper; CONTRAST 'lin' nitro -3 -1 1 3; CONTRAST 'v' variety 1 -1 0,
# variety 1 0 -1 (the interaction filled in with equal weights).
e1 <- one(lsrow(1, 1) - lsrow(1, 3))
e2 <- one((lsrow(1, 1) - lsrow(1, 2)) / 2)
e2[5] <- pt(e2[4], e2[3], lower.tail = FALSE)
lin <- colSums(c(-3, -1, 1, 3) * t(sapply(1:4, function(j) lsrow(2, j))))
c1 <- c(wald(lin), satt(lin))
Lv <- rbind(lsrow(1, 1) - lsrow(1, 2), lsrow(1, 1) - lsrow(1, 3))
c2 <- c(wald(Lv), satt(Lv))
lines <- c(lines, "// Estimates (estimate, error, df, t, p, lower, upper) and contrasts (F, df).",
           sprintf("const double kOatsEstimates[][7] = {{%s}, {%s}};",
                   paste(sprintf("%.15g", c(e1, e1[1] - qt(0.975, e1[3]) * e1[2], e1[1] + qt(0.975, e1[3]) * e1[2])), collapse = ", "),
                   paste(sprintf("%.15g", c(e2, 0, 0)), collapse = ", ")),
           sprintf("const double kOatsContrasts[][2] = {{%.15g, %.15g}, {%.15g, %.15g}};", c1[1], c1[2], c2[1], c2[2]))

# Fit criteria of the same fit: -2 res log likelihood, the information criteria with d = 3 parameters, n = N -
# rank X, s = 6 blocks; and W, the inverse of half the Hessian (block,
# block x variety, residual).
fc <- m2(th)
nn <- n - qr(X)$rank; d <- 3; sb <- 6
lines <- c(lines, "// -2 res LL, AIC, AICC, HQIC, BIC, CAIC, then W by rows.",
           sprintf("const double kOatsFit[] = {%.15g, %.15g, %.15g, %.15g, %.15g, %.15g};", fc,
                   fc + 2 * d, fc + 2 * d * nn / (nn - d - 1), fc + 2 * d * log(log(sb)), fc + d * log(sb),
                   fc + d * (log(sb) + 1)),
           sprintf("const double kOatsAsyCov[] = {%s};", paste(sprintf("%.15g", W), collapse = ", ")))

# Kenward-Roger on the balanced trial (all 72 sub-plots), where the
# observed and expected information agree at the REML estimates: pbkrtest's
# scaled F, denominator df and Pr > F of the Type 1, 2 and 3 hypotheses (KR
# is invariant to the choice of rows spanning a hypothesis).
ob <- as.data.frame(Oats)
ob$block <- as.integer(factor(as.character(ob$Block), levels = c("I", "II", "III", "IV", "V", "VI")))
ob$variety <- as.integer(ob$Variety); ob$nitro <- as.integer(round(ob$nitro * 5)) + 1; ob$y <- ob$yield
ob <- ob[order(ob$block, ob$variety, ob$nitro), ]
ob$B <- factor(ob$block); ob$V <- factor(ob$variety); ob$N <- factor(ob$nitro)
mb <- lmer(y ~ V * N + (1 | B) + (1 | B:V), ob, REML = TRUE,
           control = lmerControl(optimizer = "bobyqa", optCtrl = list(rhoend = 1e-12)))
Xb <- cbind(1, ind(ob$variety), ind(ob$nitro), do.call(cbind, lapply(1:3, function(i) ind(ob$variety)[, i] * ind(ob$nitro))))
Tb <- ginv_sweep(crossprod(Xb)) %*% crossprod(Xb, getME(mb, "X"))
lines <- c(lines, "const char kOatsBalancedRows[] =",
           paste0("    \"", ob$block, " ", ob$variety, " ", ob$nitro, " ", ob$y, "\\n\""), "    ;",
           "// Test type, effect, Kenward-Roger F, denominator df and Pr > F (pbkrtest).",
           "const RefKr kOatsKr[] = {")
# Type 1 and 2 rows from X'V^-1X of the balanced fit (V from lmer's
# variances), then every type's rows through pbkrtest.
vb <- as.data.frame(VarCorr(mb))
s2 <- setNames(vb$vcov, vb$grp)
Vb <- s2[["B"]] * tcrossprod(ind(ob$block)) + s2[["B:V"]] * tcrossprod(ind(paste(ob$block, ob$variety))) +
  s2[["Residual"]] * diag(nrow(ob))
Ab <- crossprod(Xb, solve(Vb, Xb))
for (t in 1:3) {
  Ls <- list(type1of(Ab), type2of(Ab), type3)[[t]]
  for (e in 1:3) {
    kr <- KRmodcomp(mb, Ls[[e]] %*% Tb)
    lines <- c(lines, sprintf("    {%d, %d, %.15g, %.15g, %.15g},", t, e, kr$stats$Fstat, kr$stats$ddf, kr$stats$p.value))
  }
}
lines <- c(lines, "};")
# The adjusted covariance itself, through the cell means of variety*nitro
# (they span every estimable function): var(L b) = (L T) vcovAdj (L T)' for
# each cell mean and each difference of two cells, with the df emmeans gives
# under lmer.df = "kenward-roger".
VA <- as.matrix(vcovAdj(mb))
cellrow <- function(i, j) { l <- rep(0, 20); l[1] <- 1; l[1 + i] <- 1; l[4 + j] <- 1; l[8 + (i - 1) * 4 + j] <- 1; l }
cells <- t(sapply(0:11, function(k) cellrow(k %/% 4 + 1, k %% 4 + 1)))
em <- as.data.frame(emmeans(mb, ~ V * N, lmer.df = "kenward-roger"))
em <- em[order(as.integer(em$V), as.integer(em$N)), ]
se <- sqrt(diag(cells %*% Tb %*% VA %*% t(Tb) %*% t(cells)))
stopifnot(max(abs(se - em$SE)) < 1e-8 * max(se))

dse <- NULL
for (a in 1:11) for (c in (a + 1):12) {
  l <- (cells[a, ] - cells[c, ]) %*% Tb
  dse <- c(dse, sqrt(as.numeric(l %*% VA %*% t(l))))
}
lines <- c(lines, "// Balanced trial under Kenward-Roger: variety*nitro cell means (SE, df), then the",
           "// standard errors of the 66 differences of cells in the order of all pairs.",
           "const double kOatsKrCells[][2] = {",
           paste0("    {", sprintf("%.15g", se), ", ", sprintf("%.15g", em$df), "},"), "};",
           "const double kOatsKrDiffSe[] = {", paste0("    ", paste(sprintf("%.15g", dse), collapse = ", ")), "};")
# The same on the balanced trial (all 72 sub-plots) with containment df
# (45), where the differences of the nitrogen means have correlation 0.5
# exactly and the one-factor form is the multivariate t itself: checked
# against mvtnorm's pmvt (TVPACK; two-sided by inclusion-exclusion over
# the corners of the box). Balanced, the REML residual variance is the
# sub-plot mean square and the differences are those of the raw means.
ab <- summary(aov(yield ~ Variety * factor(nitro) + Error(Block / Variety), as.data.frame(Oats)))
mse <- ab[["Error: Within"]][[1]][["Mean Sq"]][3]
stopifnot(abs(mse / sigma(mb)^2 - 1) < 1e-6)
mN <- tapply(ob$y, ob$nitro, mean)
seB <- sqrt(2 * mse / 18)
RB <- matrix(0.5, 3, 3); diag(RB) <- 1
lamB <- hsu_lambda(RB, s2[["B"]] / 6 + s2[["B:V"]] / 18 + diag(mse / 18, 4), 3)
pmvt3 <- function(t, two) {
  if (!two) return(pmvt(rep(-Inf, 3), rep(t, 3), df = 45, corr = RB, algorithm = TVPACK(abseps = 1e-14)))
  s <- 0
  for (k in 0:7) {
    sg <- c(k %% 2, (k %/% 2) %% 2, k %/% 4)
    s <- s + (-1)^sum(sg) * pmvt(rep(-Inf, 3), ifelse(sg == 1, -t, t), df = 45, corr = RB, algorithm = TVPACK(abseps = 1e-14))
  }
  s
}
for (st in 1:2) {
  two <- st == 1
  q <- hsu_q(lamB, 45, two)
  stopifnot(abs(pmvt3(q, two) - 0.95) < 1e-10)
  for (j in c(1, 2, 4)) {
    pr <- if (two) c(j, 3) else c(3, j)
    est <- mN[[pr[1]]] - mN[[pr[2]]]
    tv <- est / seB
    ph <- hsu_p(if (two) abs(tv) else tv, lamB, 45, two)
    stopifnot(abs(ph - pmvt3(if (two) abs(tv) else tv, two)) < 1e-10)
    dunnett <- rbind(dunnett, c(3 + st, pr, 1 - ph, est - q * seB, if (two) est + q * seB else NA))
  }
}
# Statement 6 on the unbalanced trial: DIFF=CONTROLU('3') (rows level -
# control, upper-tailed); a statistic far below 0 has an adjusted p of 1.
Ld <- t(sapply(c(1, 2, 4), function(j) lsrow(2, j) - lsrow(2, 3)))
lam <- hsu_lambda(cov2cor(Ld %*% C %*% t(Ld)), Lm %*% C %*% t(Lm), 3)
q <- hsu_q(lam, dfN, FALSE)
for (j in c(1, 2, 4)) {
  o1 <- one(lsrow(2, j) - lsrow(2, 3))
  dunnett <- rbind(dunnett, c(6, j, 3, 1 - hsu_p(o1[4], lam, dfN, FALSE), o1[1] - q * o1[2], NA))
}
lines <- c(lines, "// Dunnett (one-factor form): statement (1-3 and 6 unbalanced, 4-5 balanced), first and",
           "// second level, adjusted p, adjusted lower and upper limit (NAN: none).",
           "const double kOatsDunnett[][6] = {",
           apply(dunnett, 1, function(v) paste0("    {", paste(ifelse(is.na(v), "NAN", sprintf("%.15g", v)), collapse = ", "), "},")),
           "};")
writeLines(lines, "tests/remla/data/remla_inf_ref.inc")
