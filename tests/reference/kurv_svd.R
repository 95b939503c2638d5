# Singular values and vectors (up to sign) of a rank-deficient symmetric
# matrix, an ill-conditioned one (Hilbert, order 6) and a rectangular
# matrix of rank 2, from R's svd (LAPACK), for the SVD of the sweep's
# generalized inverse.
# Run: Rscript tests/reference/kurv_svd.R
show <- function(name, a) {
  s <- svd(a)
  cat(name, "d:", sprintf("%.17g", s$d), "\n")
  cat(name, "|u|:", sprintf("%.17g", abs(s$u)), "\n")   # by columns
  cat(name, "|v|:", sprintf("%.17g", abs(s$v)), "\n")
}
# Columns 2 and 4 equal: rank 3.
a <- matrix(c(4, 2, 1, 2,
              2, 5, 3, 5,
              1, 3, 6, 3,
              2, 5, 3, 5), 4, 4, byrow = TRUE)
show("deficient", a)
h <- outer(1:6, 1:6, function(i, j) 1 / (i + j - 1))
show("hilbert", h)
r <- matrix(c(1, 2, 3,
              2, 4, 6.5,
              0, 1, 1,
              1, 3, 4.5,
              2, 5, 7.5), 5, 3, byrow = TRUE)
r[, 3] <- r[, 1] + r[, 2]  # rank 2
show("rect", r)
