# Reference values of TABFIT fits whose DIRECT variable or response scores
# sit far from 0 (tests/tabfit/tbfunits_e2e_test.cc): the results do not
# depend on the shift, so they are computed here on the values as given.
# Run: Rscript tests/reference/tabfit_units.R ; prints C++ initialisers.
suppressMessages(library(nnet))
f <- function(name, v) cat(sprintf("  // %s\n  {%s},\n", name, paste(sprintf("%.17g", v), collapse = ", ")))

# Counts of y = 1, 2, 3 at x = 0 .. 4.
counts <- matrix(c(12, 7, 4, 10, 9, 6, 8, 10, 9, 6, 9, 12, 3, 10, 15), ncol = 3, byrow = TRUE)
x <- 0:4
d <- data.frame(x = rep(x, each = 3), y = factor(rep(1:3, 5), levels = c(3, 1, 2)), w = as.vector(t(counts)))

# Maximum likelihood: the generalized logits of y = 1 and y = 2 against
# y = 3, linear in x. multinom takes the first level (3) as the reference.
fit <- multinom(y ~ x, data = d, weights = w, Hess = TRUE, reltol = 1e-15, abstol = 1e-20, maxit = 10000,
                trace = FALSE)
sat <- multinom(y ~ factor(x), data = d, weights = w, reltol = 1e-15, abstol = 1e-20, maxit = 10000,
                trace = FALSE)
b <- coef(fit)                          # rows: logits 1, 2; columns: intercept, x
V <- solve(fit$Hessian)                 # order: (1, int), (1, x), (2, int), (2, x)
bx <- b[, 2]; Vx <- V[c(2, 4), c(2, 4)]
cat("== ML: x estimates (logit 1, 2), standard errors, Wald chi-square of x (2 df), likelihood ratio (6 df)\n")
f("ml", c(bx, sqrt(diag(Vx)), as.numeric(t(bx) %*% solve(Vx) %*% bx), deviance(fit) - deviance(sat)))

# Weighted least squares written out: per population the two logits F, their
# covariance S = H (diag(p) - p p') H' / n, the design I2 (x) (1, x).
XtWX <- matrix(0, 4, 4); XtWF <- numeric(4); FWF <- 0
for (i in 1:5) {
  n <- sum(counts[i, ]); p <- counts[i, ] / n
  Fi <- log(p[1:2] / p[3])
  H <- cbind(diag(1 / p[1:2]), -1 / p[3])
  S <- H %*% (diag(p) - p %o% p) %*% t(H) / n
  W <- solve(S)
  X <- kronecker(diag(2), t(c(1, x[i])))   # parameters (1, int), (1, x), (2, int), (2, x)
  XtWX <- XtWX + t(X) %*% W %*% X; XtWF <- XtWF + t(X) %*% W %*% Fi; FWF <- FWF + t(Fi) %*% W %*% Fi
}
bw <- solve(XtWX, XtWF); Vw <- solve(XtWX)
k <- c(2, 4)
cat("== WLS: x estimates, standard errors, Wald chi-square of x, residual chi-square (6 df)\n")
f("wls", c(bw[k], sqrt(diag(Vw)[k]), as.numeric(t(bw[k]) %*% solve(Vw[k, k]) %*% bw[k]),
           as.numeric(FWF - t(XtWF) %*% bw)))

# RESPONSE MEANS of the scores 1, 2, 3 with MODEL y = x: per population the
# mean score and its variance (sum p s^2 - (sum p s)^2) / n.
s <- 1:3
m <- v <- numeric(5)
for (i in 1:5) {
  n <- sum(counts[i, ]); p <- counts[i, ] / n
  m[i] <- sum(p * s); v[i] <- (sum(p * s^2) - m[i]^2) / n
}
lm1 <- lm(m ~ x, weights = 1 / v)
cat("== MEANS: slope, its standard error, Wald chi-square of x, residual chi-square (3 df)\n")
se <- sqrt(diag(solve(t(cbind(1, x)) %*% diag(1 / v) %*% cbind(1, x))))[2]
f("means", c(coef(lm1)[2], se, (coef(lm1)[2] / se)^2, sum(residuals(lm1)^2 / v)))

# Maximum likelihood written out (Newton-Raphson on the score and the
# information to full precision) on the four populations x = 1 .. 4 of
# counts4: the generalized logits of y = 1 and y = 2 against y = 3.
counts4 <- matrix(c(20, 15, 10, 14, 18, 13, 9, 16, 25, 6, 12, 30), ncol = 3, byrow = TRUE)
x4 <- 1:4
beta <- rep(0, 4)                       # (a1, a2, b1, b2)
for (it in 1:100) {
  g <- numeric(4); I <- matrix(0, 4, 4)
  for (i in 1:4) {
    Xi <- rbind(c(1, 0, x4[i], 0), c(0, 1, 0, x4[i]))
    eta <- Xi %*% beta
    p <- c(exp(eta), 1) / (1 + sum(exp(eta)))
    n <- sum(counts4[i, ])
    g <- g + t(Xi) %*% (counts4[i, 1:2] - n * p[1:2])
    I <- I + t(Xi) %*% (n * (diag(p[1:2]) - p[1:2] %*% t(p[1:2]))) %*% Xi
  }
  beta <- beta + solve(I, g)
}
cat("== ML written out, four populations: x estimates (logit 1, 2) and their standard errors\n")
f("ml4", c(beta[3:4], sqrt(diag(solve(I)))[3:4]))
