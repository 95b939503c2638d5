# Reference values of SEMRA's fits of variables on very different scales
# (tests/semra/semra_scales_e2e_test.cc): sixty households, an income near
# 6e4 beside schooling in years, a prestige score near 45 and three test
# scores near 0.5 (tests/data/semra/scales.txt, two correlated factors;
# tests/data/semra/scales1.txt, one factor). S is the covariance matrix
# with divisor N - 1.
#   uls2_x, uls2_f  ULS of the two-factor model (loadings l1-l6, factor
#                   correlation phi, error variances th1-th6, the factors'
#                   variances 1) with the income in hundreds: the minimum of
#                   F = 0.5 tr((S - Sigma)^2). The error variances fit the
#                   diagonal exactly (th_i = s_ii - l_i^2), so F is the sum
#                   of the squared off-diagonal residuals over l and phi,
#                   minimised by Newton's method on its exact derivatives
#                   (scaled to a unit diagonal) from optim's BFGS minimum;
#                   the signs of the second factor's loadings and phi made
#                   positive (Sigma does not change). uls2full_x and
#                   uls2full_f the same with the income as recorded, where
#                   the scores' loadings are decided by moments 1e-12 of
#                   the income's squared variance: the minimum is a true
#                   one (the gradient of F over l and phi vanishes, the
#                   Hessian scaled to a unit diagonal has eigenvalues from
#                   about 4e-10 to 2, all positive, uls2full_eig the least;
#                   F is quadratic in th with curvature 1, so that the
#                   Hessian in all thirteen parameters is positive definite
#                   too). uls2bound_x, uls2bound_f the same with every
#                   error variance bounded below by 0.002, where th6 is
#                   held at the bound.
#   ml1_x, ml1_chisq  the ML fit of the one-factor model of scales1.txt
#                   (loadings, then error variances): lavaan's (likelihood
#                   "wishart") polished by Newton's method on
#                   F = ln|Sigma| + tr(S Sigma^-1) - ln|S| - p, chi-square
#                   (N - 1) F; ml1_res the ten largest raw
#                   residuals s_ij - sigma_ij (i >= j) by absolute value,
#                   ties in the order of the packed lower triangle; ml1_resij
#                   their rows and columns (1-based).
#   path_x, path_chisq  ML of the two factors as a path model (the
#                   households as recorded, scales.txt): the scores' factor
#                   regressed on the other, fab = b fses + d, with var(fses)
#                   and var(d) fixed at 1 (loadings l1-l6, b, error
#                   variances th1-th6): lavaan's estimates polished by
#                   Newton's method on the ML function as above.
#   fit4_x, fit4_f  ULS of one factor of v2-v5 (correlations below) beside
#                   v1 of variance 1e8 uncorrelated with them, its variance
#                   free: F's minimum over the factor model of v2-v5 (v1's
#                   variance fits exactly), by Newton's method as above.
# Run from the repository root: Rscript tests/reference/semra_scales.R
suppressMessages(library(lavaan))
suppressMessages(library(numDeriv))
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))
vars <- c("income", "educ", "prest", "s1", "s2", "s3")

# The off-diagonal part of ULS's F for factor loadings l (variable i on
# factor grp[i]) and, with two factors, their correlation phi = p[k + 1]:
# F = sum over i < j of (s_ij - l_i l_j P[grp_i, grp_j])^2, with its exact
# gradient and Hessian (F is a polynomial in p; numerical derivatives are
# too coarse where the moments differ by 1e12).
uls_parts <- function(p, S, grp, held = NULL) {
  k <- length(grp); two <- length(p) > k
  phi <- if (two) p[k + 1] else 1
  f <- 0; g <- numeric(length(p)); H <- matrix(0, length(p), length(p))
  for (i in 2:k) for (j in 1:(i - 1)) {
    cross <- grp[i] != grp[j]
    P <- if (cross) phi else 1
    r <- p[i] * p[j] * P - S[i, j]
    d <- numeric(length(p)); d[i] <- p[j] * P; d[j] <- p[i] * P
    if (cross) d[k + 1] <- p[i] * p[j]
    f <- f + r^2; g <- g + 2 * r * d; H <- H + 2 * d %o% d
    H[i, j] <- H[i, j] + 2 * r * P; H[j, i] <- H[j, i] + 2 * r * P
    if (cross) {
      H[i, k + 1] <- H[i, k + 1] + 2 * r * p[j]; H[k + 1, i] <- H[i, k + 1]
      H[j, k + 1] <- H[j, k + 1] + 2 * r * p[i]; H[k + 1, j] <- H[j, k + 1]
    }
  }
  # A variable whose error variance is held at held[2] (below its free
  # minimum): its diagonal residual s_ii - l_i^2 - held[2] counts once.
  if (!is.null(held)) {
    i <- held[1]; r <- S[i, i] - p[i]^2 - held[2]
    f <- f + 0.5 * r^2; g[i] <- g[i] - 2 * r * p[i]; H[i, i] <- H[i, i] + 4 * p[i]^2 - 2 * r
  }
  list(f = f, g = g, H = H)
}

# The minimum from start p: optim's BFGS, then Newton's method on the exact
# derivatives, each step in the parameters scaled to a unit Hessian
# diagonal. Returns the point, F there and the least eigenvalue of the
# scaled Hessian (positive: a strict minimum).
newton <- function(p, S, grp, held = NULL) {
  Fo <- function(p) uls_parts(p, S, grp, held)$f
  Go <- function(p) uls_parts(p, S, grp, held)$g
  p <- optim(p, Fo, Go, method = "BFGS", control = list(parscale = abs(p), reltol = 1e-16, maxit = 10000))$par
  for (it in 1:30) {
    u <- uls_parts(p, S, grp, held); D <- 1 / sqrt(diag(u$H))
    p <- p - D * solve(D * u$H * rep(D, each = length(p)), D * u$g)
  }
  u <- uls_parts(p, S, grp, held); D <- 1 / sqrt(diag(u$H))
  eig <- eigen(D * u$H * rep(D, each = length(p)), symmetric = TRUE, only.values = TRUE)$values
  stopifnot(max(abs(u$g * D)) < 1e-9, min(eig) > 0)
  list(p = p, f = u$f, eig = min(eig))
}

# ---- ULS, two factors, the income in hundreds --------------------------------
d <- read.table("tests/data/semra/scales.txt", col.names = vars)
d$income <- d$income / 100
S <- cov(d)
grp <- c(1, 1, 1, 2, 2, 2)
# The signs of the second factor's loadings and phi made positive.
uls2 <- function(S, held = NULL) {
  m <- newton(c(sqrt(diag(S)) * 0.7, 0.3), S, grp, held)
  if (m$p[4] < 0) m$p[4:7] <- -m$p[4:7]
  m$x <- c(m$p, diag(S) - m$p[1:6]^2)
  if (!is.null(held)) m$x[7 + held[1]] <- held[2]
  m
}
m <- uls2(S)
put("uls2_x", m$x)
put("uls2_f", m$f)
# The same with the income as recorded.
d <- read.table("tests/data/semra/scales.txt", col.names = vars)
m <- uls2(cov(d))
put("uls2full_x", m$x)
put("uls2full_f", m$f)
put("uls2full_eig", m$eig)
# The same with th6 held at its bound 0.002 (its free minimum is 0.0014;
# the other error variances stay above it).
m <- uls2(cov(d), held = c(6, 0.002))
stopifnot(cov(d)[6, 6] - m$p[6]^2 < 0.002, all(m$x[8:12] > 0.002))
put("uls2bound_x", m$x)
put("uls2bound_f", m$f)

# ---- ML, one factor, as recorded ----------------------------------------------
d1 <- read.table("tests/data/semra/scales1.txt", col.names = vars)
S1 <- cov(d1)
fit <- cfa("f =~ NA*income + educ + prest + s1 + s2 + s3\n f ~~ 1*f", sample.cov = S1,
           sample.nobs = nrow(d1), likelihood = "wishart", se = "none", warn = FALSE)
est <- parameterEstimates(fit)
p0 <- c(est$est[est$op == "=~"], est$est[est$op == "~~" & est$lhs == est$rhs & est$lhs %in% vars])
# lavaan's estimates polished by Newton's method on the ML fit function.
Fml <- function(p) {
  Sg <- p[1:6] %o% p[1:6] + diag(p[7:12])
  as.numeric(determinant(Sg)$modulus) + sum(diag(S1 %*% solve(Sg))) - as.numeric(determinant(S1)$modulus) - 6
}
p <- p0
for (it in 1:20) {
  H <- hessian(Fml, p); g <- grad(Fml, p); D <- 1 / sqrt(diag(H))
  p <- p - D * solve(D * H * rep(D, each = 12), D * g)
}
stopifnot(max(abs(grad(Fml, p) * D)) < 1e-9, max(abs(p / p0 - 1)) < 1e-3)
lam <- p[1:6]; th <- p[7:12]
put("ml1_x", p)
put("ml1_chisq", (nrow(d1) - 1) * Fml(p))
R <- S1 - (lam %o% lam + diag(th))
idx <- which(lower.tri(R, diag = TRUE), arr.ind = TRUE)
idx <- idx[order(idx[, 1], idx[, 2]), ]
r <- R[idx]
o <- order(-abs(r), seq_along(r))[1:10]
put("ml1_res", r[o])
put("ml1_resij", as.vector(t(idx[o, ])))

# ---- ML, the path model of the two factors, as recorded -----------------------
d <- read.table("tests/data/semra/scales.txt", col.names = vars)
S2 <- cov(d)
fit <- sem("fses =~ NA*income + educ + prest\n fab =~ NA*s1 + s2 + s3\n fab ~ fses\n fses ~~ 1*fses\n fab ~~ 1*fab",
           sample.cov = S2, sample.nobs = nrow(d), likelihood = "wishart", se = "none", warn = FALSE)
est <- parameterEstimates(fit)
p0 <- c(est$est[est$op == "=~"], est$est[est$op == "~"], est$est[est$op == "~~" & est$lhs == est$rhs & est$lhs %in% vars])
Fpath <- function(p) {
  L <- matrix(0, 6, 2); L[1:3, 1] <- p[1:3]; L[4:6, 2] <- p[4:6]
  P <- matrix(c(1, p[7], p[7], p[7]^2 + 1), 2)
  Sg <- L %*% P %*% t(L) + diag(p[8:13])
  as.numeric(determinant(Sg)$modulus) + sum(diag(S2 %*% solve(Sg))) - as.numeric(determinant(S2)$modulus) - 6
}
p <- p0
for (it in 1:20) {
  H <- hessian(Fpath, p); g <- grad(Fpath, p); D <- 1 / sqrt(diag(H))
  p <- p - D * solve(D * H * rep(D, each = 13), D * g)
}
stopifnot(max(abs(grad(Fpath, p) * D)) < 1e-9, max(abs(p / p0 - 1)) < 1e-3)
put("path_x", p)
put("path_chisq", (nrow(d) - 1) * Fpath(p))

# ---- ULS, one factor of v2-v5 beside v1 of variance 1e8 -----------------------
C <- matrix(c(1, 0.45, 0.5, 0.3, 0.45, 1, 0.2, 0.5, 0.5, 0.2, 1, 0.35, 0.3, 0.5, 0.35, 1), 4)
m <- newton(rep(0.6, 4), C, rep(1, 4))
l <- if (m$p[1] < 0) -m$p else m$p
put("fit4_x", c(l, 1e8, diag(C) - l^2))
put("fit4_f", m$f)

writeLines(out, "tests/data/semra/ref_scales.txt")
