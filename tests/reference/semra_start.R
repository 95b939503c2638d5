# Reference values of SEMRA's start values, computed independently in R on
# the public data of tests/data/semra from the formulas of the start-value
# methods written out as matrix algebra (S the covariance matrix with
# divisor N - 1, R its correlation matrix):
#   latent rows from composites: a factor k with indicators I_k is the
#     standardised sum of the standardised indicators,
#       cor(x_j, f_k) = sum(R[j, I_k]) / sqrt(sum(R[I_k, I_k])),
#       cor(f_k, f_l) = sum(R[I_k, I_l]) / sqrt(sum(R[I_k, I_k]) sum(R[I_l, I_l])),
#     var(f_k) = 1, cov(x_j, f_k) = sd_j cor(x_j, f_k);
#   coefficients by two-stage least squares with the variables without an
#     equation as instruments Z: for the regressors W of an equation of y,
#       b = (S_wz S_zz^-1 S_zw)^-1 S_wz S_zz^-1 S_zy
#     (ordinary least squares b = S_ww^-1 S_wy when W lies in Z);
#   one coefficient shared by the equations y_i = b x_i: the least-squares
#     solution of the stacked normal equations S(x_i, x_i) b = S(y_i, x_i);
#   variances and covariances of the errors: a' C b with a, b the rows of
#     I - B of the two variables (the residual covariances), C the joint
#     covariance of manifest and latent variables.
#   instrumental variables of a measurement level: one reference indicator
#     per latent variable, every other indicator q regressed on the
#     references X with the other non-reference indicators Z as instruments
#     (two-stage least squares of its free coefficients F),
#       B_FF beta_F = g_F, B = C_XZ C_ZZ^-1 C_ZX,
#       g = C_XZ C_ZZ^-1 C_Zq (fixed loadings moved to the right side),
#     then, with every indicator in units of its standard deviation (D the
#     diagonal of 1 / sd, L* = D L, C* = D C D, theta* = D^2 theta), unique
#     variances from diag(C* - P C* P) = (I - P o P) theta* with P the
#     projection onto L*, latent covariances
#       Phi = W L*' (C* - Theta*) L* W, W = (L*'L*)^-1,
#     scaled to a fixed latent variance or to the fixed loadings;
# Written out, the parameters sorted by name:
#   start_cfa_iv_x the three-factor CFA of x1-x9 without start values by
#                  instrumental variables (below)
#   start_cfa_x    the same CFA as a FACTOR model with MATRIX patterns: the
#                  factors as the standardised composites of their
#                  indicators, loadings regressed on them, the residual
#                  variances
#   start_two_x    one factor of x1, x2 (variance 1) with one loading l:
#                  too few indicators for instruments, the factor-analytic
#                  starts of the level
#   start_pf2_x    two correlated factors of x1, x2 and x4: the same, with
#                  the oblique rotation; est_pf2_ml_* lavaan's ML fit
#   start_efa_x    an exploratory FACTOR model of x1-x6, two factors
#   start_path_x   y1 = b1 x1 + b2 x2 + e1, y2 = b3 y1 + b4 x3 + e2 (pd)
#   start_eqb_x    y1 = b x1 + e1, y2 = b x2 + e2 (pd)
#   start_path_ml_x, start_path_ml_fhat  lavaan's ML estimates of the path
#                  model (likelihood "wishart", the exogenous covariances
#                  fixed at the sample) and F, chi-square, df
# Run from the repository root: Rscript tests/reference/semra_start.R
suppressMessages(library(lavaan))
hs <- read.csv("tests/data/semra/hs.csv", na.strings = ".")
pd <- read.csv("tests/data/semra/pd.csv")
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))
by_name <- function(v) v[order(names(v), method = "radix")]

# ---- instrumental-variable starts of a measurement level --------------------
# C the covariances of the K indicators, Lp the K x L loading pattern (NA
# free, else the fixed value, 0 no path), refs the reference indicator of
# each latent variable, th_p the unique variances (NA free), fixed_var the
# fixed variance of each latent variable (NA none). Returns the loadings
# and the latent covariances after scaling.
# The unique variances (th_p: NA free, else fixed) and latent covariances
# of loadings Lam, each indicator in units of its standard deviation.
closed_forms <- function(C, Lam, th_p) {
  K <- nrow(Lam)
  Dg <- 1 / sqrt(diag(C))
  Ls <- Lam * Dg
  Cs <- C * outer(Dg, Dg)
  W <- solve(crossprod(Ls))
  P <- Ls %*% W %*% t(Ls)
  d <- diag(Cs - P %*% Cs %*% P)
  M <- diag(K) - P * P
  th <- th_p * Dg^2
  fr <- which(is.na(th_p))
  if (length(fr) > 0) {
    dd <- d - M[, -fr, drop = FALSE] %*% th[-fr]
    th[fr] <- if (length(fr) == K) solve(M, d) else solve(crossprod(M[, fr]), crossprod(M[, fr], dd))
  }
  th <- th / Dg^2
  th[th < 0] <- 0
  list(theta = th, Phi = W %*% t(Ls) %*% ((C - diag(th, K)) * outer(Dg, Dg)) %*% Ls %*% W)
}

iv_level <- function(C, Lp, refs, th_p, fixed_var) {
  K <- nrow(Lp); L <- ncol(Lp)
  Lam <- Lp
  for (k in 1:L) Lam[refs[k], is.na(Lam[refs[k], ])] <- 1
  L1 <- Lam[refs, , drop = FALSE]
  for (q in setdiff(1:K, refs)) {
    if (!any(is.na(Lp[q, ]))) next
    Z <- setdiff(setdiff(1:K, refs), q)
    A <- C[refs, Z, drop = FALSE] %*% solve(C[Z, Z])
    B <- A %*% C[Z, refs, drop = FALSE]
    g <- drop(A %*% C[Z, q])
    fr <- which(is.na(Lp[q, ]))
    fx <- which(!is.na(Lp[q, ]) & Lp[q, ] != 0)
    for (k in fx) g <- g - Lp[q, k] * B[, k]
    beta <- ifelse(is.na(Lp[q, ]), 0, Lp[q, ])
    beta[fr] <- solve(B[fr, fr, drop = FALSE], g[fr])
    Lam[q, ] <- drop(t(L1) %*% beta)
  }
  cf <- closed_forms(C, Lam, th_p)
  Phi <- cf$Phi
  for (j in 1:L) {
    f <- 1
    if (!is.na(fixed_var[j])) {
      f <- 1 / sqrt(abs(fixed_var[j]) / abs(Phi[j, j]))
    } else {
      fx <- which(!is.na(Lp[, j]) & Lp[, j] != 0)
      if (length(fx) > 0) f <- prod(Lp[fx, j] / Lam[fx, j])^(1 / length(fx))
    }
    Lam[, j] <- Lam[, j] * f
    Phi[j, ] <- Phi[j, ] / f
    Phi[, j] <- Phi[, j] / f
  }
  list(Lam = Lam, Phi = Phi)
}
# ---- factor-analytic starts of a measurement level ---------------------------
# For the models the instrumental variables cannot serve. S the covariances
# of the p indicators, P the p x m loading pattern (NA free, else the fixed
# value, 0 no path), d the diagonal of the inverse moment matrix at the
# indicators (NULL when unusable: latent indicators), th the indicators'
# unique-variance elements (NA free, a number the fixed value, NULL none),
# phi_free TRUE when every latent variance and covariance is free,
# fixed_var the fixed variance of each latent variable (NA none).
#   uniqueness starts u_i = sqrt(s_ii (1 - m / 2p) / d_i), or sqrt(0.36 s_ii^2)
#     (the rule for a correlation matrix, in the units of the variances),
#     fixed unique variances taking their values (the free ones scaled by
#     the geometric mean of value / u over the fixed ones);
#   with every indicator in units of its standard deviation (S* = D S D,
#     u* = D^2 u, the pattern's rows times D, D the diagonal of 1 / sd):
#     principal factors: the m leading eigenvectors of S* - diag(u*) (sign:
#     a negative sum is negated) times the roots of their eigenvalues; each
#     latent variable with fixed loadings (most first) takes the column
#     closest to them;
#     rotation toward the target T (fixed loadings, free ones as they are):
#     oblique L W with W = (L'L)^-1 L'T when phi_free, else orthogonal
#     L M (M'M)^-1/2 with M = L'T; the loadings' rows back over D;
#   unique variances and Phi as in closed_forms;
#   each latent variable scaled to its fixed variance or to the geometric
#     mean of fixed / estimated loading.
pf_level <- function(S, P, d, th, phi_free, fixed_var) {
  p <- nrow(P); m <- ncol(P); eps <- 2^-53
  u <- if (!is.null(d)) sqrt(diag(S) * (1 - 0.5 * m / p) / d) else sqrt(0.36 * diag(S)^2)
  if (!is.null(th)) {
    fx <- which(!is.na(th) & u > eps * diag(S))
    if (length(fx) > 0) {
      pr <- prod(th[fx] / u[fx])
      r <- if (pr >= 0) pr^(1 / length(fx)) else 1
      u <- ifelse(is.na(th), r * u, th)
    }
    u[!is.na(th)] <- th[!is.na(th)]
  }
  u[u < 0] <- 0
  Dg <- 1 / sqrt(diag(S))
  P <- P * Dg
  e <- eigen(S * outer(Dg, Dg) - diag(u * Dg^2, p), symmetric = TRUE)
  V <- e$vectors[, 1:m, drop = FALSE]
  V <- sweep(V, 2, ifelse(colSums(V) < 0, -1, 1), `*`)
  L <- V %*% diag(sqrt(e$values[1:m]), m)
  cnt <- colSums(!is.na(P))
  repeat {
    if (!any(cnt > 0)) break
    k <- which.max(cnt)
    rows <- !is.na(P[, k])
    ds <- sapply(1:m, function(j) if (cnt[j] > 0) sum((L[rows, j] - P[rows, k])^2) else Inf)
    j <- which.min(ds)
    if (j != k) L[, c(k, j)] <- L[, c(j, k)]
    cnt[k] <- 0
  }
  Tg <- ifelse(is.na(P), L, P)
  if (phi_free) {
    L <- L %*% solve(crossprod(L), crossprod(L, Tg))
  } else {
    M <- crossprod(L, Tg)
    es <- eigen(crossprod(M), symmetric = TRUE)
    L <- L %*% M %*% es$vectors %*% diag(1 / sqrt(es$values), m) %*% t(es$vectors)
  }
  L <- L / Dg
  P <- P / Dg
  Phi <- closed_forms(S, L, if (is.null(th)) rep(0, p) else th)$Phi
  for (j in 1:m) {
    f <- 1
    if (!is.na(fixed_var[j]) && fixed_var[j] != Phi[j, j]) {
      f <- 1 / sqrt(fixed_var[j] / Phi[j, j])
    } else {
      fx <- which(!is.na(P[, j]) & P[, j] != 0)
      if (length(fx) > 0) {
        pr <- prod(P[fx, j] / L[fx, j])
        f <- sign(pr) * abs(pr)^(1 / length(fx))
      }
    }
    L[, j] <- L[, j] * f
    Phi[j, ] <- Phi[j, ] / f
    Phi[, j] <- Phi[, j] / f
  }
  list(L = L, Phi = Phi)
}

# The start values of a CFA of pure indicators from one level: loadings,
# latent covariances and the residual variances S_jj - 2 l c(x_j, f) +
# l^2 var(f) that the variances step forms.
cfa_iv <- function(S, groups, fixed_var, names_l, names_p, names_th) {
  K <- nrow(S); L <- length(groups)
  Lp <- matrix(0, K, L)
  for (k in 1:L) Lp[groups[[k]], k] <- NA
  r <- iv_level(S, Lp, sapply(groups, `[`, 1), rep(NA, K), fixed_var)
  v <- c()
  for (k in 1:L) for (j in groups[[k]]) {
    l <- r$Lam[j, k]
    v[names_l[j]] <- l
    cxf <- sum(r$Lam[j, ] * r$Phi[k, ])
    v[names_th[j]] <- S[j, j] - 2 * l * cxf + l^2 * r$Phi[k, k]
  }
  for (nm in names(names_p)) v[nm] <- r$Phi[names_p[[nm]][1], names_p[[nm]][2]]
  v
}
S <- cov(as.matrix(hs[, paste0("x", 1:9)]))
v <- cfa_iv(S, list(1:3, 4:6, 7:9), c(1, 1, 1), paste0("l", 1:9),
            list(p21 = c(2, 1), p31 = c(3, 1), p32 = c(3, 2)), paste0("th", 1:9))
put("start_cfa_iv_x", by_name(v))
# With BOUNDS l1 <= 0.5 the start of l1 is 0.5, and the residual variance
# of x1 follows from it: S_11 - 2 (0.5) c(x1, f1) + 0.5^2.
r <- iv_level(S, matrix(c(NA, NA, NA, 0, 0, 0, 0, 0, 0, 0, 0, 0, NA, NA, NA, 0, 0, 0, 0, 0, 0, 0, 0, 0, NA, NA, NA), 9, 3),
              c(1, 4, 7), rep(NA, 9), c(1, 1, 1))
put("start_cfa_bound_th1", S[1, 1] - 2 * 0.5 * sum(r$Lam[1, ] * r$Phi[1, ]) + 0.25)

# ---- exact fits: covariance matrices built from known parameters ------------
# exact_<model>_sigma the implied covariance (packed by rows), exact_<model>_x
# the parameters, sorted by name, that the start values must reproduce.
packed <- function(M) unlist(lapply(1:nrow(M), function(i) M[i, 1:i]))
# One factor of four indicators, the first loading fixed at 1, the factor
# variance free.
p1 <- c(l2 = 0.8, l3 = 1.3, l4 = 0.6, phi = 2.5, th1 = 0.7, th2 = 0.9, th3 = 1.1, th4 = 0.4)
lam <- c(1, p1[["l2"]], p1[["l3"]], p1[["l4"]])
put("exact_one_sigma", packed(p1[["phi"]] * lam %o% lam + diag(p1[c("th1", "th2", "th3", "th4")])))
put("exact_one_x", by_name(p1))
# Three correlated factors of three indicators each, factor variances 1.
p3 <- c(l1 = 0.9, l2 = 0.5, l3 = 0.65, l4 = 1.0, l5 = 1.1, l6 = 0.92, l7 = 0.6, l8 = 0.73, l9 = 0.67,
        p21 = 0.46, p31 = 0.47, p32 = 0.28,
        th1 = 0.55, th2 = 1.13, th3 = 0.84, th4 = 0.37, th5 = 0.45, th6 = 0.36, th7 = 0.8, th8 = 0.49, th9 = 0.57)
L <- matrix(0, 9, 3)
for (k in 1:9) L[k, (k - 1) %/% 3 + 1] <- p3[[paste0("l", k)]]
Phi <- diag(3)
Phi[2, 1] <- Phi[1, 2] <- p3[["p21"]]; Phi[3, 1] <- Phi[1, 3] <- p3[["p31"]]; Phi[3, 2] <- Phi[2, 3] <- p3[["p32"]]
put("exact_three_sigma", packed(L %*% Phi %*% t(L) + diag(p3[paste0("th", 1:9)])))
put("exact_three_x", by_name(p3))
# Second order: three factors of three indicators (first loadings fixed at
# 1) regressed on one factor f4 (first coefficient fixed at 1).
p2 <- c(l2 = 0.8, l3 = 1.2, l5 = 0.9, l6 = 1.1, l8 = 0.7, l9 = 1.4, g2 = 0.8, g3 = 1.25, vf4 = 1.5,
        vd1 = 0.5, vd2 = 0.6, vd3 = 0.4,
        th1 = 0.55, th2 = 0.6, th3 = 0.84, th4 = 0.37, th5 = 0.45, th6 = 0.36, th7 = 0.8, th8 = 0.49, th9 = 0.57)
L <- matrix(0, 9, 3)
L[1:3, 1] <- c(1, p2[["l2"]], p2[["l3"]]); L[4:6, 2] <- c(1, p2[["l5"]], p2[["l6"]])
L[7:9, 3] <- c(1, p2[["l8"]], p2[["l9"]])
gam <- c(1, p2[["g2"]], p2[["g3"]])
PhiF <- p2[["vf4"]] * gam %o% gam + diag(p2[c("vd1", "vd2", "vd3")])
put("exact_second_sigma", packed(L %*% PhiF %*% t(L) + diag(p2[paste0("th", 1:9)])))
put("exact_second_x", by_name(p2))
# Models the instrumental variables cannot serve, their unique variances
# fixed at the true values: the principal factors span the true loadings.
# One factor of two indicators.
put("exact_pf1_sigma", packed(2.5 * c(1, 0.8) %o% c(1, 0.8) + diag(c(0.7, 0.9))))
put("exact_pf1_x", by_name(c(l2 = 0.8, phi = 2.5)))
# Two correlated factors, of x1, x2 and of x3.
L <- matrix(c(1, 0.8, 0, 0, 0, 1), 3, 2)
Phi <- matrix(c(1.5, 0.6, 0.6, 2.0), 2, 2)
put("exact_pf2_sigma", packed(L %*% Phi %*% t(L) + diag(c(0.7, 0.9, 0.5))))
put("exact_pf2_x", by_name(c(l2 = 0.8, v1 = 1.5, v2 = 2.0, c12 = 0.6)))
# Second order: fixed first-order loadings, f1 = f3 + d1, f2 = g2 f3 + d2,
# the disturbance variances fixed.
ps <- c(g2 = 0.8, vf3 = 1.5, th1 = 0.55, th2 = 0.6, th3 = 0.84, th4 = 0.37, th5 = 0.45, th6 = 0.36)
L <- matrix(0, 6, 2); L[1:3, 1] <- c(1, 0.8, 1.2); L[4:6, 2] <- c(1, 0.9, 1.1)
gam <- c(1, ps[["g2"]])
PhiF <- ps[["vf3"]] * gam %o% gam + diag(c(0.5, 0.6))
put("exact_pf3_sigma", packed(L %*% PhiF %*% t(L) + diag(ps[paste0("th", 1:6)])))
put("exact_pf3_x", by_name(ps))

# ---- the CFA as a FACTOR model with a pattern: composites, regressions ------
S <- cov(as.matrix(hs[, paste0("x", 1:9)]))
R <- cov2cor(S)
sd <- sqrt(diag(S))
I <- list(1:3, 4:6, 7:9)
C <- matrix(0, 12, 12)
C[1:9, 1:9] <- S
for (k in 1:3) {
  sk <- sum(R[I[[k]], I[[k]]])
  C[1:9, 9 + k] <- C[9 + k, 1:9] <- sd * rowSums(R[, I[[k]]]) / sqrt(sk)
  for (l in 1:3) C[9 + k, 9 + l] <- sum(R[I[[k]], I[[l]]]) / sqrt(sk * sum(R[I[[l]], I[[l]]]))
}
v <- c()
for (j in 1:9) {
  k <- (j - 1) %/% 3 + 1
  l <- C[j, 9 + k] / C[9 + k, 9 + k]
  v[paste0("l", j)] <- l
  a <- numeric(12); a[j] <- 1; a[9 + k] <- -l
  v[paste0("th", j)] <- drop(t(a) %*% C %*% a)
}
v["p21"] <- C[11, 10]; v["p31"] <- C[12, 10]; v["p32"] <- C[12, 11]
put("start_cfa_x", by_name(v))

# ---- one factor of two indicators, one loading: principal factors ---------
# Too few indicators for instruments: the factor-analytic level; the two
# loadings of l take their mean, the residual variances
# S_jj - 2 l c(x_j, f) + l^2 var(f) from the level's covariances.
S <- cov(as.matrix(hs[, c("x1", "x2")]))
r <- pf_level(S, matrix(NA, 2, 1), diag(solve(S)), c(NA, NA), FALSE, 1)
cxf <- drop(r$L %*% r$Phi)
l <- mean(r$L)
v <- c(l = l, th1 = S[1, 1] - 2 * l * cxf[[1]] + l^2 * r$Phi[1, 1], th2 = S[2, 2] - 2 * l * cxf[[2]] + l^2 * r$Phi[1, 1])
put("start_two_x", by_name(v))

# ---- two correlated factors of x1, x2 and x4 (e3 fixed): principal factors,
# the oblique rotation, then lavaan's ML estimates (just identified) ----------
S <- cov(as.matrix(hs[, c("x1", "x2", "x4")]))
r <- pf_level(S, matrix(c(1, NA, 0, 0, 0, 1), 3, 2), diag(solve(S)), c(NA, NA, 0.4), TRUE, c(NA, NA))
C <- r$L %*% r$Phi
l2 <- r$L[2, 1]
v <- c(l2 = l2, v1 = r$Phi[1, 1], v2 = r$Phi[2, 2], c12 = r$Phi[2, 1],
       th1 = S[1, 1] - 2 * C[1, 1] + r$Phi[1, 1], th2 = S[2, 2] - 2 * l2 * C[2, 1] + l2^2 * r$Phi[1, 1])
put("start_pf2_x", by_name(v))
# The same indicators with the factor variances fixed at 1 and every
# loading free: the orthogonal rotation, the scale from the variances.
r <- pf_level(S, matrix(c(NA, NA, 0, 0, 0, NA), 3, 2), diag(solve(S)), c(NA, NA, 0.4), FALSE, c(1, 1))
C <- r$L %*% r$Phi
v <- c(l1 = r$L[1, 1], l2 = r$L[2, 1], l4 = r$L[3, 2], c12 = r$Phi[2, 1],
       th1 = S[1, 1] - 2 * r$L[1, 1] * C[1, 1] + r$L[1, 1]^2, th2 = S[2, 2] - 2 * r$L[2, 1] * C[2, 1] + r$L[2, 1]^2)
put("start_pf2o_x", by_name(v))
# Two levels: f1 = f3 + d1, f2 = g2 f3 + d2 over the first level (f1, f2
# without free covariance: the orthogonal rotation; d2 fixed); the second
# level's indicators f1, f2 with the first level's covariances, its
# covariances carried down to x1, x2, x4 through the first level's loadings.
r1 <- pf_level(S, matrix(c(1, NA, 0, 0, 0, 1), 3, 2), diag(solve(S)), c(NA, NA, 0.4), FALSE, c(NA, NA))
r2 <- pf_level(r1$Phi, matrix(c(1, NA), 2, 1), NULL, c(NA, 0.3), TRUE, NA)
G <- r2$L %*% r2$Phi            # cov(f1, f3), cov(f2, f3)
Cx3 <- r1$L %*% G               # cov(x, f3), carried down
Cf <- rbind(cbind(r1$Phi, G), c(G, r2$Phi))  # f1, f2, f3
Cxf <- r1$L %*% r1$Phi
l2 <- r1$L[2, 1]; g2 <- r2$L[2, 1]
# (The variances step raises the variance of an exogenous variable not
# above 0.01 times the mean variance of the manifest variables to that.)
v <- c(l2 = l2, g2 = g2, vf3 = max(Cf[3, 3], 0.01 * mean(diag(S))),
       vd1 = Cf[1, 1] - 2 * Cf[1, 3] + Cf[3, 3],
       th1 = S[1, 1] - 2 * Cxf[1, 1] + Cf[1, 1], th2 = S[2, 2] - 2 * l2 * Cxf[2, 1] + l2^2 * Cf[1, 1])
put("start_pf2l_x", by_name(v))
fit <- sem("f1 =~ 1*x1 + l2*x2\n f2 =~ 1*x4\n x4 ~~ 0.4*x4\n f1 ~~ v1*f1 + c12*f2\n f2 ~~ v2*f2\n x1 ~~ th1*x1\n x2 ~~ th2*x2",
           data = hs, likelihood = "wishart", se = "none", control = list(rel.tol = 1e-14))
put("est_pf2_ml_x", by_name(coef(fit)))
put("est_pf2_ml_fhat", c(fitMeasures(fit, "chisq") / (nrow(hs) - 1), fitMeasures(fit, c("chisq", "df"))))

# ---- an exploratory FACTOR model: principal axes, echelon rotation ---------
# Two factors of x1-x6: uniqueness starts u_i = (1 - m / 2p) / (S^-1)_ii,
# the first m eigenvectors of S - diag(u) (their elements summing to a
# non-negative value) times the roots of their eigenvalues, rotated by the
# Householder QR of their transpose to zero loadings above the diagonal.
# Each variable is taken in units of its standard deviation for the
# extraction and the rotation (D the diagonal of 1 / sd), the loadings'
# rows back over D after.
S <- cov(as.matrix(hs[, paste0("x", 1:6)]))
p <- 6; m <- 2
u <- (1 - m / (2 * p)) / diag(solve(S))
Dg <- 1 / sqrt(diag(S))
e <- eigen(S * outer(Dg, Dg) - diag(u * Dg^2), symmetric = TRUE)
V <- e$vectors[, 1:m]
V <- sweep(V, 2, ifelse(colSums(V) < 0, -1, 1), `*`)
# R's QR (LINPACK) leaves the last of the m rows unreflected; the
# Householder convention of the rotation reflects it too (a one-element
# reflection, -1), so that row of R changes sign.
Rq <- qr.R(qr(t(V %*% diag(sqrt(e$values[1:m])))))
Rq[m, ] <- -Rq[m, ]
Lf <- t(Rq) / Dg
v <- c(setNames(Lf[, 1], paste0("_F", 1:6)), setNames(Lf[2:6, 2], paste0("_F", 7:11)),
       setNames(pmax(u, 0.1), paste0("_U", 1:6)))
put("start_efa_x", by_name(v))

# ---- a path model: OLS and 2SLS ---------------------------------------------
S <- cov(as.matrix(pd[, c("x1", "x2", "x3", "y1", "y2")]))
Z <- c("x1", "x2", "x3")
tsls <- function(y, w) {
  Szz <- S[Z, Z]; Swz <- S[w, Z, drop = FALSE]
  drop(solve(Swz %*% solve(Szz, t(Swz)), Swz %*% solve(Szz, S[Z, y])))
}
b12 <- tsls("y1", c("x1", "x2"))
stopifnot(max(abs(b12 - solve(S[c("x1", "x2"), c("x1", "x2")], S[c("x1", "x2"), "y1"]))) < 1e-12)
b34 <- tsls("y2", c("y1", "x3"))
a1 <- c(x1 = -b12[[1]], x2 = -b12[[2]], x3 = 0, y1 = 1, y2 = 0)
a2 <- c(x1 = 0, x2 = 0, x3 = -b34[[2]], y1 = -b34[[1]], y2 = 1)
v <- c(b1 = b12[[1]], b2 = b12[[2]], b3 = b34[[1]], b4 = b34[[2]],
       vd1 = drop(t(a1) %*% S %*% a1), vd2 = drop(t(a2) %*% S %*% a2))
put("start_path_x", by_name(v))
fit <- sem("y1 ~ b1*x1 + b2*x2\n y2 ~ b3*y1 + b4*x3\n y1 ~~ vd1*y1\n y2 ~~ vd2*y2",
           sample.cov = S, sample.nobs = nrow(pd), likelihood = "wishart", se = "none",
           control = list(rel.tol = 1e-14))
est <- coef(fit)[c("b1", "b2", "b3", "b4", "vd1", "vd2")]
put("start_path_ml_x", by_name(est))
put("start_path_ml_fhat", c(fitMeasures(fit, "chisq") / (nrow(pd) - 1), fitMeasures(fit, c("chisq", "df"))))

# ---- one coefficient in two equations ---------------------------------------
S <- cov(as.matrix(pd[, c("x1", "x2", "y1", "y2")]))
A <- c(S["x1", "x1"], S["x2", "x2"]); r <- c(S["y1", "x1"], S["y2", "x2"])
b <- sum(A * r) / sum(A * A)
v <- c(b = b, vd1 = S["y1", "y1"] - 2 * b * S["y1", "x1"] + b^2 * S["x1", "x1"],
       vd2 = S["y2", "y2"] - 2 * b * S["y2", "x2"] + b^2 * S["x2", "x2"])
put("start_eqb_x", by_name(v))

writeLines(out, "tests/data/semra/ref_start.txt")
