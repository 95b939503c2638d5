# Reference values of SEMRA's inverse-form model matrices and derivative
# paths (tests/semra/semra_deriv_e2e_test.cc), computed independently in R
# on the public data of tests/data/semra.
#
# invforms: a COSAN model of x1-x6 (301 children) whose terms use a matrix
# of every packed inverse type:
#   Sigma = F S^-1 A^-1 D A^-T S^-T F' + G (I - C)^-1 Q^-1 (I - C)^-T G' + U
# with S positive definite (POSDEFINIT, inverse), A lower triangular
# (inverse), D diagonal, C upper triangular (I minus inverse), Q symmetric
# (inverse) and U diagonal; the ML fit function
#   F = tr(S_x Sigma^-1) + ln|Sigma| - ln|S_x| - 6
# (S_x the covariance matrix with divisor N - 1) at the start values of the
# test, and its gradient by numDeriv (Richardson), parameters sorted by name:
#   inv_f0, inv_g0
# Run from the repository root: Rscript tests/reference/semra_deriv.R
source("tests/reference/semra_common.R")

x <- as.matrix(hs[, paste0("x", 1:6)])
N <- nrow(x)
Sx <- cov(x)
inv_start <- c(l1 = 0.9, l2 = 0.5, l3 = 1.0, l4 = 1.1, l5 = 0.6, l6 = 0.73,
               s1 = 1.2, s2 = 1.1, s3 = 1.3, s21 = 0.3,
               a21 = 0.2, a31 = 0.1, a32 = -0.15,
               d1 = 0.8, d2 = 0.9, d3 = 0.7,
               g12 = 0.3, g61 = 0.2, c12 = 0.5,
               q1 = 2, q2 = 3, q21 = 0.5,
               th1 = 0.5, th2 = 1.0, th3 = 0.6, th4 = 0.4, th5 = 0.45, th6 = 0.4)
inv_sigma <- function(t) {
  F <- matrix(0, 6, 3)
  F[1, 1] <- t[["l1"]]; F[2, 1] <- t[["l2"]]; F[3, 2] <- t[["l3"]]; F[4, 2] <- t[["l4"]]
  F[5, 3] <- t[["l5"]]; F[6, 3] <- t[["l6"]]
  S <- diag(c(t[["s1"]], t[["s2"]], t[["s3"]]))
  S[2, 1] <- S[1, 2] <- t[["s21"]]
  A <- diag(3)
  A[2, 1] <- t[["a21"]]; A[3, 1] <- t[["a31"]]; A[3, 2] <- t[["a32"]]
  D <- diag(c(t[["d1"]], t[["d2"]], t[["d3"]]))
  G <- matrix(0, 6, 2)
  G[1, 1] <- 0.5; G[2, 2] <- 0.5; G[1, 2] <- t[["g12"]]; G[6, 1] <- t[["g61"]]
  C <- matrix(0, 2, 2)
  C[1, 2] <- t[["c12"]]
  Q <- diag(c(t[["q1"]], t[["q2"]]))
  Q[2, 1] <- Q[1, 2] <- t[["q21"]]
  T1 <- F %*% solve(S) %*% solve(A)
  T2 <- G %*% solve(diag(2) - C)
  T1 %*% D %*% t(T1) + T2 %*% solve(Q) %*% t(T2) + diag(t[paste0("th", 1:6)])
}
f <- function(v) {
  Sig <- inv_sigma(setNames(v, names(inv_start)))
  sum(diag(Sx %*% solve(Sig))) + determinant(Sig)$modulus - determinant(Sx)$modulus - 6
}
put("inv_f0", f(inv_start))
put("inv_g0", by_name(setNames(grad(f, inv_start, method.args = list(r = 6)), names(inv_start))))

# pattern: a COSAN model of x1-x4 whose loadings are F = [1 -1; b b; c 0;
# 0 d] around P = diag(v, v), plus diag(th1, ..., th4) and diag(e1, 0, 0, 0):
# Sigma(2,1) = b v - b v vanishes for every b and v. F at the start values
# and its gradient, sorted by name: pat_f0, pat_g0.
x4 <- as.matrix(hs[, paste0("x", 1:4)])
S4 <- cov(x4)
pat_start <- c(b = 0.5, c = 0.7, d = 0.6, v = 1, th1 = 0.5, th2 = 0.5, th3 = 0.5, th4 = 0.5, e1 = 0.1)
pat_f <- function(v) {
  t <- setNames(v, names(pat_start))
  F <- matrix(c(1, t[["b"]], t[["c"]], 0, -1, t[["b"]], 0, t[["d"]]), 4, 2)
  Sig <- F %*% diag(c(t[["v"]], t[["v"]])) %*% t(F) + diag(t[paste0("th", 1:4)]) + diag(c(t[["e1"]], 0, 0, 0))
  sum(diag(S4 %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S4)$modulus - 4
}
put("pat_f0", pat_f(pat_start))
put("pat_g0", by_name(setNames(grad(pat_f, pat_start, method.args = list(r = 6)), names(pat_start))))

# sparse: a COSAN model of x1-x8, Sigma = (I - B)^-1 P (I - B)^-T, with
# B[1,2] = b12, B[2,1] = b21, B[2,3] = b23, B[3,2] = b32 (the rest 0) and
# P = diag(p1, ..., p8): F and its gradient (sorted by name) at b12 = 1,
# where eliminating the diagonal of I - B in the order 1, 2, 3 meets a zero
# second pivot though I - B is regular, and at b12 = 0.5: sp1_f0, sp1_g0,
# sp2_f0, sp2_g0.
x8 <- as.matrix(hs[, paste0("x", 1:8)])
S8 <- cov(x8)
for (case in 1:2) {
  sp_start <- c(b12 = c(1, 0.5)[case], b21 = 1, b23 = 0.5, b32 = 0.5,
                p1 = 0.6, p2 = 0.9, p3 = 0.7, p4 = 1.1, p5 = 0.8, p6 = 0.9, p7 = 1.0, p8 = 1.2)
  sp_f <- function(v) {
    t <- setNames(v, names(sp_start))
    B <- matrix(0, 8, 8)
    B[1, 2] <- t[["b12"]]; B[2, 1] <- t[["b21"]]; B[2, 3] <- t[["b23"]]; B[3, 2] <- t[["b32"]]
    A <- solve(diag(8) - B)
    Sig <- A %*% diag(t[paste0("p", 1:8)]) %*% t(A)
    sum(diag(S8 %*% solve(Sig))) + determinant(Sig)$modulus - determinant(S8)$modulus - 8
  }
  put(paste0("sp", case, "_f0"), sp_f(sp_start))
  put(paste0("sp", case, "_g0"), by_name(setNames(grad(sp_f, sp_start, method.args = list(r = 6)), names(sp_start))))
}

writeLines(out, "tests/data/semra/ref_deriv.txt")
