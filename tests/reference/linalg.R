# Reference values for the dense linear algebra tests (tests/numeric/linalg_*).
# Writes tests/numeric/data/linalg_cases.txt. Run from the repository root:
#   Rscript tests/reference/linalg.R
# Matrices come from an integer formula that tests/numeric/linalg_data.h
# repeats in C++, so both sides factor exactly the same numbers:
#   g(seed, i, j) = (131 (i+1)(i+2)(j+3) + 71 (j+1)^2 (seed+7) + 17 (i+1)(j+5)(seed+3)) mod 1009 - 504
# (0-based i, j), G(seed, r, c) the r x c matrix of these values, and
#   spd      A = G G' + n I                     (G n x n, seed 1)
#   spd_ill  A = G G' + 2^-4 I                    (G n x ceil(n/2), seed 2)
#   indef    A = G + G'                         (G n x n, seed 3)
#   rankdef  A = G G'                           (G n x max(1, n %/% 3), seed 4)
#   rhs      b_i = (5 i mod 7) - 3; for rankdef b = A v with v_i = (i mod 3) - 1
# For least squares: X = G(5, n, p) with n = p + 5 + p %/% 2, y_i = (3 i mod 11) - 5;
# "lsdef" repeats it with column p-1 replaced by the sum of columns 0 and 1.
options(digits = 17)
library(MASS)

g <- function(seed, r, c) {
  i <- matrix(rep(0:(r - 1), c), r, c)
  j <- matrix(rep(0:(c - 1), each = r), r, c)
  ((i + 1) * (i + 2) * (j + 3) * 131 + (j + 1)^2 * (seed + 7) * 71 + (i + 1) * (j + 5) * (seed + 3) * 17) %% 1009 - 504
}

out <- file("tests/numeric/data/linalg_cases.txt", "w")
put <- function(name, v) {
  v <- as.numeric(v)
  cat(name, length(v), formatC(v, digits = 17, format = "g"), "\n", file = out)
}

sizes <- c(1, 2, 3, 7, 20, 60, 200)
for (kind in c("spd", "spd_ill", "indef", "rankdef")) {
  for (n in sizes) {
    if (kind == "spd") { G <- g(1, n, n); A <- G %*% t(G) + n * diag(n) }
    if (kind == "spd_ill") { G <- g(2, n, ceiling(n / 2)); A <- G %*% t(G) + 2^-4 * diag(n) }
    if (kind == "indef") { G <- g(3, n, n); A <- G + t(G) }
    if (kind == "rankdef") { G <- g(4, n, max(1, n %/% 3)); A <- G %*% t(G) }
    i <- 0:(n - 1)
    b <- (5 * i) %% 7 - 3
    e <- eigen(A, symmetric = TRUE)
    cat("case", kind, n, "\n", file = out)
    put("eigenvalues", e$values)
    # Vector of the largest eigenvalue and the gap that makes it well defined.
    put("vector0", e$vectors[, 1])
    put("gap0", if (n > 1) e$values[1] - e$values[2] else 1)
    scale <- max(abs(e$values))
    tol <- 1e-9 * scale
    put("rank", sum(abs(e$values) > tol))
    put("inertia", c(sum(e$values > tol), sum(e$values < -tol)))
    if (kind != "rankdef") {
      put("kappa", max(abs(e$values)) / min(abs(e$values)))
      d <- determinant(A, logarithm = TRUE)
      put("logdet", c(as.numeric(d$sign), as.numeric(d$modulus)))
      put("solution", solve(A, b))
      put("inverse_diag", diag(solve(A)))
    }
    if (kind == "spd" || kind == "spd_ill") put("chol_diag", diag(chol(A)))
    if (kind == "rankdef") {
      v <- i %% 3 - 1
      bb <- A %*% v
      put("ginv_quad", t(bb) %*% ginv(A) %*% bb)
      put("ginv_solution_fit", A %*% ginv(A) %*% bb)
    }
    cat("end\n", file = out)
  }
}

for (kind in c("ls", "lsdef")) {
  for (p in c(1, 3, 8, 30, 100)) {
    if (kind == "lsdef" && p < 3) next
    n <- p + 5 + p %/% 2
    X <- g(5, n, p)
    if (kind == "lsdef") X[, p] <- X[, 1] + X[, 2]
    y <- (3 * (0:(n - 1))) %% 11 - 5
    q <- qr(X, tol = 1e-9)
    fit <- lm.fit(X, y)
    cat("case", kind, p, "\n", file = out)
    put("rank", q$rank)
    put("rss", sum(fit$residuals^2))
    put("fitted", fit$fitted.values)
    if (kind == "ls") {
      put("coef", fit$coefficients)
      put("absdet_xtx", determinant(crossprod(X), logarithm = TRUE)$modulus)
    }
    cat("end\n", file = out)
  }
}
close(out)
