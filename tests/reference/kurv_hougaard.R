# Hougaard's measure of skewness of the least-squares estimates on Misra1a
# (NIST), at the certified estimates: with F the first and H the second
# derivatives of the model at each observation (deriv()), C = (J'J)^-1 and
# s^2 = SSE / (n - p),
#   g_k = -s^4 sum_obs sum_(i,j,r) C_ki C_kj C_kr (F_i H_jr + F_j H_ir + F_r H_ij)
#         / (s^2 C_kk)^(3/2).
# Run: Rscript tests/reference/kurv_hougaard.R
y <- c(10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78)
x <- c(77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0)
f <- deriv(~ b1 * (1 - exp(-b2 * x)), c("b1", "b2"), function(b1, b2, x) {}, hessian = TRUE)
b <- c(238.94212918, 5.5015643181e-04)  # certified
for (it in 1:5) {  # Gauss-Newton polish
  v <- f(b[1], b[2], x)
  J <- attr(v, "gradient")
  b <- b + solve(crossprod(J), crossprod(J, y - v))[, 1]
}
v <- f(b[1], b[2], x)
J <- attr(v, "gradient")
H <- attr(v, "hessian")
C <- solve(crossprod(J))
s2 <- sum((y - v)^2) / (length(y) - 2)
g <- sapply(1:2, function(k) {
  S <- 0
  for (o in seq_along(y))
    for (i in 1:2) for (j in 1:2) for (r in 1:2)
      S <- S + C[k, i] * C[k, j] * C[k, r] * (J[o, i] * H[o, j, r] + J[o, j] * H[o, i, r] + J[o, r] * H[o, i, j])
  -S * s2^2 / (s2 * C[k, k])^1.5
})
cat(sprintf("%.15g\n", g))
