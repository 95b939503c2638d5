# NEWTON's covariance in KURV is the inverse of the full Hessian of half the
# sum of squares, J'J - sum r_i H_i, at the estimates, times SSE / (N - p).
# Written out for Misra1a (NIST) at its least-squares solution, the Hessian
# by the analytic second derivatives of the model.
# Run: Rscript tests/reference/kurv_newton.R
y <- c(10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78)
x <- c(77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0)
b <- c(250, 5e-4)
for (k in 1:50) {  # Gauss-Newton to the solution
  e <- exp(-b[2] * x); f <- b[1] * (1 - e); r <- y - f
  J <- cbind(1 - e, b[1] * x * e)
  b <- b + solve(crossprod(J), crossprod(J, r))[, 1]
}
e <- exp(-b[2] * x); f <- b[1] * (1 - e); r <- y - f
J <- cbind(1 - e, b[1] * x * e)
# Second derivatives of f: d2/db1^2 = 0, d2/db1 db2 = x e, d2/db2^2 = -b1 x^2 e.
H <- crossprod(J) - matrix(c(0, sum(r * x * e), sum(r * x * e), sum(r * -b[1] * x^2 * e)), 2)
s2 <- sum(r^2) / (length(y) - 2)
cat(sprintf("%.15g %.15g\n", b, sqrt(diag(s2 * solve(H)))))
# With the program's own second derivatives (DER.p.q) the Hessian is the
# one they give: d2/db2^2 written as twice the true value.
H2 <- crossprod(J) - matrix(c(0, sum(r * x * e), sum(r * x * e), sum(r * -2 * b[1] * x^2 * e)), 2)
cat(sprintf("%.15g\n", sqrt(diag(s2 * solve(H2)))))
