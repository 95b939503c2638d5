# Optima and Lagrange multipliers of the linearly constrained
# Hock-Schittkowski problems used by tests/nlp/znlptech_test.cc.
# Constraints are written A x >= b (rows; the first meq are equalities
# A x = b), with bounds lb <= x <= ub.
#  - Quadratic problems (21, 35, 76, 118): solved with quadprog::solve.QP;
#    the multipliers are its Lagrangian.
#  - The others (24, 36, 37, 44, 53): the published optimum; the multipliers
#    solve grad f(x*) = sum lambda_i a_i over the constraints active there
#    (least squares, which is exact at a KKT point).
# Writes tests/nlp/data/hs_linear.csv with lines
#   problem,kind,index,value
# kind x (optimum), f (value), row / lb / ub (multiplier of row i, lower or
# upper bound of x_i; 0 when inactive). Indices are 0-based.
# Run from the repository root: Rscript tests/reference/nlp_hs_linear.R
library(quadprog)

out <- list()
emit <- function(name, kind, idx, val)
  out[[length(out) + 1]] <<- data.frame(problem = name, kind = kind, index = idx, value = val)

# Reports a solution: x, f, and multipliers split into rows and bounds.
report <- function(name, x, f, lam_rows, lam_lb, lam_ub) {
  for (i in seq_along(x)) emit(name, "x", i - 1, x[i])
  emit(name, "f", 0, f)
  for (i in seq_along(lam_rows)) emit(name, "row", i - 1, lam_rows[i])
  for (i in seq_along(lam_lb)) emit(name, "lb", i - 1, lam_lb[i])
  for (i in seq_along(lam_ub)) emit(name, "ub", i - 1, lam_ub[i])
}

# f = c0 - dvec'x + 0.5 x'Dx with A x >= b and bounds (Inf where absent).
qp <- function(name, D, dvec, c0, A, b, lb, ub) {
  n <- ncol(D)
  il <- which(is.finite(lb)); iu <- which(is.finite(ub))
  Amat <- rbind(A, diag(n)[il, , drop = FALSE], -diag(n)[iu, , drop = FALSE])
  bvec <- c(b, lb[il], -ub[iu])
  s <- solve.QP(D, dvec, t(Amat), bvec)
  x <- s$solution
  lam <- s$Lagrangian
  m <- nrow(A)
  ll <- numeric(n); lu <- numeric(n)
  ll[il] <- lam[m + seq_along(il)]
  lu[iu] <- lam[m + length(il) + seq_along(iu)]
  f <- c0 - sum(dvec * x) + 0.5 * sum(x * (D %*% x))
  report(name, x, f, lam[seq_len(m)], ll, lu)
}

# Multipliers at a published optimum x of a general problem.
kkt <- function(name, x, f, g, A, b, lb, ub, tol = 1e-7) {
  n <- length(x); m <- nrow(A)
  r <- drop(A %*% x) - b
  ar <- which(abs(r) <= tol * (abs(b) + 1))
  al <- which(is.finite(lb) & abs(x - lb) <= tol * (abs(lb) + 1))
  au <- which(is.finite(ub) & abs(ub - x) <= tol * (abs(ub) + 1))
  N <- cbind(t(A[ar, , drop = FALSE]), diag(n)[, al, drop = FALSE], -diag(n)[, au, drop = FALSE])
  lam <- qr.solve(N, g)
  stopifnot(max(abs(N %*% lam - g)) < 1e-8)
  lr <- numeric(m); ll <- numeric(n); lu <- numeric(n)
  lr[ar] <- lam[seq_along(ar)]
  ll[al] <- lam[length(ar) + seq_along(al)]
  lu[au] <- lam[length(ar) + length(al) + seq_along(au)]
  report(name, x, f, lr, ll, lu)
}

# HS21: 0.01 x1^2 + x2^2 - 100; 10 x1 - x2 >= 10; 2 <= x1 <= 50, -50 <= x2 <= 50.
qp("HS21", diag(c(0.02, 2)), c(0, 0), -100, matrix(c(10, -1), 1), 10, c(2, -50), c(50, 50))

# HS35.
qp("HS35", matrix(c(4, 2, 2, 2, 4, 0, 2, 0, 2), 3), c(8, 6, 4), 9,
   matrix(c(-1, -1, -2), 1), -3, c(0, 0, 0), c(Inf, Inf, Inf))

# HS76.
D76 <- matrix(0, 4, 4); diag(D76) <- c(2, 1, 2, 1); D76[1, 3] <- D76[3, 1] <- -1; D76[3, 4] <- D76[4, 3] <- 1
qp("HS76", D76, c(1, 3, -1, 1), 0,
   rbind(c(-1, -2, -1, -1), c(-3, -1, -2, 1), c(0, 1, 4, 0)), c(-5, -4, 1.5), rep(0, 4), rep(Inf, 4))

# HS118: the two-sided differences as two rows each, then the five sums.
A118 <- NULL; b118 <- NULL
for (j in 1:4) for (q in 1:3) {
  a <- numeric(15); a[3 * j + q] <- 1; a[3 * j + q - 3] <- -1
  hi <- if (q == 2) 14 else 13
  A118 <- rbind(A118, a, -a); b118 <- c(b118, -7, -(hi - 7))
}
for (k in 0:4) { a <- numeric(15); a[3 * k + 1:3] <- 1; A118 <- rbind(A118, a) }
b118 <- c(b118, 60, 50, 70, 85, 100)
lb118 <- c(8, 43, 3, rep(0, 12)); ub118 <- c(21, 57, 16, rep(c(90, 120, 60), 4))
qp("HS118", diag(rep(c(2e-4, 2e-4, 3e-4), 5)), -rep(c(2.3, 1.7, 2.2), 5), 0, A118, b118, lb118, ub118)

# HS53 at (-33, 11, 27, -5, 11) / 43: three equalities (the first rows)
# and bounds -10 <= x <= 10; f = (x1 - x2)^2 + (x2 + x3 - 2)^2 +
# (x4 - 1)^2 + (x5 - 1)^2 (its Hessian is singular, so not for solve.QP).
x53 <- c(-33, 11, 27, -5, 11) / 43
g53 <- c(2 * (x53[1] - x53[2]), -2 * (x53[1] - x53[2]) + 2 * (x53[2] + x53[3] - 2), 2 * (x53[2] + x53[3] - 2),
         2 * (x53[4] - 1), 2 * (x53[5] - 1))
kkt("HS53", x53, 176 / 43, g53, rbind(c(1, 3, 0, 0, 0), c(0, 0, 1, 1, -2), c(0, 1, 0, 0, -1)), c(0, 0, 0),
    rep(-10, 5), rep(10, 5))

# HS24 at (3, sqrt 3).
s3 <- sqrt(3)
kkt("HS24", c(3, s3), -1, c(0, 3 * (0 - 9) * 3 / (27 * s3)),
    rbind(c(1 / s3, -1), c(1, s3), c(-1, -s3)), c(0, 0, -6), c(0, 0), c(Inf, Inf))

# HS36 at (20, 11, 15) and HS37 at (24, 12, 12): f = -x1 x2 x3.
g3 <- function(x) -c(x[2] * x[3], x[1] * x[3], x[1] * x[2])
kkt("HS36", c(20, 11, 15), -3300, g3(c(20, 11, 15)), matrix(c(-1, -2, -2), 1), -72, c(0, 0, 0), c(20, 11, 42))
kkt("HS37", c(24, 12, 12), -3456, g3(c(24, 12, 12)), rbind(c(-1, -2, -2), c(1, 2, 2)), c(-72, 0),
    c(0, 0, 0), c(42, 42, 42))

# HS44 at (0, 3, 0, 4).
x44 <- c(0, 3, 0, 4)
g44 <- c(1 - x44[3] + x44[4], -1 + x44[3] - x44[4], -1 - x44[1] + x44[2], x44[1] - x44[2])
A44 <- rbind(c(-1, -2, 0, 0), c(-4, -1, 0, 0), c(-3, -4, 0, 0), c(0, 0, -2, -1), c(0, 0, -1, -2), c(0, 0, -1, -1))
kkt("HS44", x44, -15, g44, A44, c(-8, -12, -12, -8, -8, -5), rep(0, 4), rep(Inf, 4))

res <- do.call(rbind, out)
write.csv(res, "tests/nlp/data/hs_linear.csv", row.names = FALSE, quote = FALSE)
print(res[res$kind %in% c("f") | (res$kind != "x" & abs(res$value) > 1e-9), ])
