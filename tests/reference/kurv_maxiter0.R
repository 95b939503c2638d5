# MAXITER=0 in KURV: no iteration, the estimates stay at the start values and
# their standard errors are those of the crossproducts there. Misra1a (NIST)
# at the start b1 = 250, b2 = 5e-4: GAUSS and MARQUARDT use J'J, NEWTON the
# full Hessian of half the sum of squares, J'J - sum r_i H_i; both times
# s2 = SSE / (N - p) at the start.
# Run: Rscript tests/reference/kurv_maxiter0.R
y <- c(10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78)
x <- c(77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0)
b <- c(250, 5e-4)
e <- exp(-b[2] * x); f <- b[1] * (1 - e); r <- y - f
J <- cbind(1 - e, b[1] * x * e)
s2 <- sum(r^2) / (length(y) - 2)
# The inverses are taken on the matrices scaled to a unit diagonal (the
# parameters differ by six orders of magnitude).
sinv <- function(A) { d <- 1 / sqrt(diag(A)); diag(d) %*% solve(diag(d) %*% A %*% diag(d)) %*% diag(d) }
cat(sprintf("SSE %.15g\n", sum(r^2)))
cat("JtJ SE", sprintf("%.15g", sqrt(diag(s2 * sinv(crossprod(J))))), "\n")
H <- crossprod(J) - matrix(c(0, sum(r * x * e), sum(r * x * e), sum(r * -b[1] * x^2 * e)), 2)
cat("Hessian SE", sprintf("%.15g", sqrt(diag(s2 * sinv(H)))), "\n")
