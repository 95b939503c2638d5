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
#                   minimised by Newton's method on numDeriv's derivatives
#                   (scaled to a unit diagonal) from optim's BFGS minimum;
#                   the signs of the second factor's loadings and phi made
#                   positive (Sigma does not change). uls2full_f the
#                   minimum with the income as recorded.
#   ml1_x, ml1_chisq  the ML fit of the one-factor model of scales1.txt
#                   (loadings, then error variances): lavaan's (likelihood
#                   "wishart") polished by Newton's method on
#                   F = ln|Sigma| + tr(S Sigma^-1) - ln|S| - p, chi-square
#                   (N - 1) F; ml1_res the ten largest raw
#                   residuals s_ij - sigma_ij (i >= j) by absolute value,
#                   ties in the order of the packed lower triangle; ml1_resij
#                   their rows and columns (1-based).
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

# Newton's method on F's off-diagonal part from start p, each step in the
# parameters scaled to a unit Hessian diagonal.
newton <- function(Fo, p) {
  o <- optim(p, Fo, method = "BFGS", control = list(parscale = abs(p), reltol = 1e-16, maxit = 10000))
  p <- o$par
  for (it in 1:30) {
    H <- hessian(Fo, p); g <- grad(Fo, p); D <- 1 / sqrt(diag(H))
    p <- p - D * solve(D * H * rep(D, each = length(p)), D * g)
  }
  stopifnot(max(abs(grad(Fo, p) * D)) < 1e-9)
  p
}

# ---- ULS, two factors, the income in hundreds --------------------------------
d <- read.table("tests/data/semra/scales.txt", col.names = vars)
d$income <- d$income / 100
S <- cov(d)
grp <- c(1, 1, 1, 2, 2, 2)
sig2 <- function(p) {
  P <- matrix(c(1, p[7], p[7], 1), 2)
  outer(1:6, 1:6, function(i, j) p[i] * p[j] * P[cbind(grp[i], grp[j])])
}
F2 <- function(p) { M <- sig2(p) - S; diag(M) <- 0; 0.5 * sum(M^2) }
p <- newton(F2, c(sqrt(diag(S)) * 0.7, 0.3))
if (p[4] < 0) p[4:7] <- -p[4:7]
th <- diag(S) - p[1:6]^2
x <- c(l1 = p[1], l2 = p[2], l3 = p[3], l4 = p[4], l5 = p[5], l6 = p[6], phi = p[7],
       th1 = th[1], th2 = th[2], th3 = th[3], th4 = th[4], th5 = th[5], th6 = th[6])
put("uls2_x", x)
put("uls2_f", F2(p))
# The same with the income as recorded (its minimum only).
d <- read.table("tests/data/semra/scales.txt", col.names = vars)
S <- cov(d)
put("uls2full_f", F2(newton(F2, c(sqrt(diag(S)) * 0.7, 0.3))))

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

# ---- ULS, one factor of v2-v5 beside v1 of variance 1e8 -----------------------
C <- matrix(c(1, 0.45, 0.5, 0.3, 0.45, 1, 0.2, 0.5, 0.5, 0.2, 1, 0.35, 0.3, 0.5, 0.35, 1), 4)
F4 <- function(l) { M <- l %o% l - C; diag(M) <- 0; 0.5 * sum(M^2) }
l <- newton(F4, rep(0.6, 4))
if (l[1] < 0) l <- -l
put("fit4_x", c(l, 1e8, diag(C) - l^2))
put("fit4_f", F4(l))

writeLines(out, "tests/data/semra/ref_scales.txt")
