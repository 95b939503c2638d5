# The TABFIT test of a composed response function: for each of four
# populations (x = 1..4) of a three-level response, F = p1'/p2' + p2'/p3'
# with p' = p + 0.1, written as 1 1 EXP (1 -1 0, 0 1 -1) LOG (+ 0.1 0.1 0.1);
# its delta-method variance, and the weighted least-squares fit of F on
# an intercept and x.
Y <- matrix(c(20, 15, 10, 14, 18, 13, 9, 16, 25, 6, 12, 30), ncol = 3, byrow = TRUE); x <- 1:4
A <- rbind(c(1, -1, 0), c(0, 1, -1))
Fv <- c(); Sv <- c()
for (i in 1:4) {
  n <- sum(Y[i, ]); p <- Y[i, ] / n; q <- p + 0.1
  e <- exp(A %*% log(q))
  H <- t(rep(1, 2)) %*% diag(as.vector(e)) %*% A %*% diag(1 / q)
  Fv <- c(Fv, sum(e)); Sv <- c(Sv, H %*% (diag(p) - p %o% p) %*% t(H) / n)
}
cat("F:", sprintf("%.17g", Fv), "\nvariance:", sprintf("%.17g", Sv), "\n")
X <- cbind(1, x); W <- diag(1 / Sv); V <- solve(t(X) %*% W %*% X); b <- V %*% t(X) %*% W %*% Fv
cat("b:", sprintf("%.17g", b), "\ncovb:", sprintf("%.17g", V), "\n")
r <- Fv - X %*% b
cat("residual chi-square:", sprintf("%.17g", t(r) %*% W %*% r), "\nx Wald:", sprintf("%.17g", b[2]^2 / V[2, 2]), "\n")
