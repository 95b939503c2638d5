# Contrasts of the TABFIT contrast test: generalized logits of a
# three-level response (last level the reference) on trt (A, B, C) and sex
# (F, M), deviation coding, fitted by Newton's method on the multinomial
# likelihood written out; Wald statistics of L b with the inverse
# information, contrast estimates on both scales, and the predicted
# probabilities with their delta-method standard errors.
cnt <- c(12, 8, 5, 9, 11, 7, 6, 10, 14, 4, 9, 13, 15, 6, 3, 10, 7, 8)
Y <- matrix(cnt, ncol = 3, byrow = TRUE)  # populations AF AM BF BM CF CM
trt <- c(1, 1, 2, 2, 3, 3); sex <- c(1, 2, 1, 2, 1, 2)
X <- cbind(1, ifelse(trt == 1, 1, ifelse(trt == 3, -1, 0)), ifelse(trt == 2, 1, ifelse(trt == 3, -1, 0)),
           ifelse(sex == 1, 1, -1))
# Parameters: for each column of X, the first logit then the second.
P <- 8; b <- rep(0, P)
fit <- function(b) {
  B <- matrix(b, nrow = 2)
  eta <- X %*% t(B)
  p <- cbind(exp(eta), 1); p <- p / rowSums(p)
  g <- rep(0, P); H <- matrix(0, P, P)
  for (i in 1:6) {
    n <- sum(Y[i, ]); Z <- kronecker(t(X[i, ]), diag(2)); pi <- p[i, 1:2]
    g <- g + t(Z) %*% (Y[i, 1:2] - n * pi)
    H <- H + n * t(Z) %*% (diag(pi) - pi %o% pi) %*% Z
  }
  list(g = g, H = H)
}
for (it in 1:50) { f <- fit(b); b <- b + solve(f$H, f$g) }
V <- solve(fit(b)$H)
wald <- function(L) {
  e <- L %*% b; W <- L %*% V %*% t(L)
  c(qr(W)$rank, t(e) %*% MASS::ginv(W) %*% e)
}
# 'trt all': trt 1 -1, trt 0 1 for both logits (four rows of L).
L1 <- rbind(c(0, 0, 1, 0, -1, 0, 0, 0), c(0, 0, 0, 1, 0, -1, 0, 0), c(0, 0, 0, 0, 1, 0, 0, 0), c(0, 0, 0, 0, 0, 1, 0, 0))
# 'dep': @1 trt 1 0, @1 trt 0 1, @1 trt 1 1 (the third row the sum of the others).
L2 <- rbind(c(0, 0, 1, 0, 0, 0, 0, 0), c(0, 0, 0, 0, 1, 0, 0, 0), c(0, 0, 1, 0, 1, 0, 0, 0))
cat("trt all (df, chisq):", sprintf("%.17g", wald(L1)), "\n")
cat("dep (df, chisq):", sprintf("%.17g", wald(L2)), "\n")
z <- qnorm(0.95)
for (r in 1:3) {
  e <- sum(L2[r, ] * b); s <- sqrt(drop(L2[r, ] %*% V %*% L2[r, ]))
  cat("dep row", r, "(est, se, chisq, lower, upper, exp est, exp se, exp lower, exp upper):",
      sprintf("%.17g", c(e, s, (e / s)^2, e - z * s, e + z * s, exp(e), exp(e) * s, exp(e - z * s), exp(e + z * s))), "\n")
}
e <- b[8]; s <- sqrt(V[8, 8]); z <- qnorm(0.975)
cat("exp2 (est, se, lower, upper, chisq):", sprintf("%.17g", c(exp(e), exp(e) * s, exp(e - z * s), exp(e + z * s), (e / s)^2)), "\n")
for (i in 1:6) {
  Z <- kronecker(t(X[i, ]), diag(2)); p <- c(exp(Z %*% b), 1); p <- p / sum(p)
  J <- (diag(p) - p %o% p)[, 1:2] %*% Z
  cat("population", i, "(p, se):", sprintf("%.17g", c(p, sqrt(diag(J %*% V %*% t(J))))), "\n")
}
