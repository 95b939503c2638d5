# Hougaard's measure of skewness of the least-squares estimates of
# b1 * (1 - exp(-b2 * x)). With F the first and H the second derivatives of
# the model at each observation (deriv()), r the residuals and
# s^2 = SSE / (n - p), the sums
#   S_k = sum_obs sum_(i,j,q) A_ki A_kj A_kq (F_i H_jq + F_j H_iq + F_q H_ij)
# are accumulated with A = (J'J)^-1 whatever the method, and scaled by the
# method's covariance factor C:
#   g_k = -S_k s^4 / (s^2 C_kk)^(3/2),
# C = (J'J)^-1 for GAUSS and MARQUARDT, C = (J'J - sum_obs r H)^-1 (the
# inverse of the full Hessian of half the objective) for NEWTON.
# Run: Rscript tests/reference/kurv_hougaard.R
f <- deriv(~ b1 * (1 - exp(-b2 * x)), c("b1", "b2"), function(b1, b2, x) {}, hessian = TRUE)
hougaard <- function(y, x, b) {
  for (it in 1:10) {  # Gauss-Newton polish
    v <- f(b[1], b[2], x)
    J <- attr(v, "gradient")
    b <- b + solve(crossprod(J), crossprod(J, y - v))[, 1]
  }
  v <- f(b[1], b[2], x)
  J <- attr(v, "gradient")
  H <- attr(v, "hessian")
  r <- y - v
  A <- solve(crossprod(J))
  Hn <- crossprod(J)
  for (o in seq_along(y)) Hn <- Hn - r[o] * H[o, , ]
  Cn <- solve(Hn)
  s2 <- sum(r^2) / (length(y) - 2)
  S <- sapply(1:2, function(k) {
    S <- 0
    for (o in seq_along(y))
      for (i in 1:2) for (j in 1:2) for (q in 1:2)
        S <- S + A[k, i] * A[k, j] * A[k, q] * (J[o, i] * H[o, j, q] + J[o, j] * H[o, i, q] + J[o, q] * H[o, i, j])
    S
  })
  cat(sprintf("estimates %.15g %.15g\n", b[1], b[2]))
  cat(sprintf("gauss, marquardt %.15g %.15g\n", -S[1] * s2^2 / (s2 * A[1, 1])^1.5, -S[2] * s2^2 / (s2 * A[2, 2])^1.5))
  cat(sprintf("newton %.15g %.15g\n", -S[1] * s2^2 / (s2 * Cn[1, 1])^1.5, -S[2] * s2^2 / (s2 * Cn[2, 2])^1.5))
}
# Misra1a (NIST), from the certified estimates.
y <- c(10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78)
x <- c(77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0)
cat("Misra1a\n")
hougaard(y, x, c(238.94212918, 5.5015643181e-04))
# 15 points of a strongly curved fit.
x <- 1:15
y <- round(10 * (1 - exp(-0.2 * x)) + 1.5 * sin(7 * x), 2)
cat("curve, y:", y, "\n")
hougaard(y, x, c(10, 0.2))
