# The cbpp logistic random intercept (incidence ~ binomial(size, p), logit
# p = b1 + b(period) + u, u ~ N(0, s2u) by herd) by adaptive Gauss-Hermite
# quadrature written out: per herd the empirical Bayes mode by Newton's
# method, then Q points about it scaled by the negative Hessian there
# (nodes by Golub-Welsch), the full binomial log likelihood with its
# constants. Sourced by rancurv_glmm.R and rancurv_replicate.R.
gh <- function(Q) {
  if (Q == 1) return(list(z = 0, w = sqrt(2 * pi)))
  J <- matrix(0, Q, Q); for (i in 1:(Q - 1)) J[i, i + 1] <- J[i + 1, i] <- sqrt(i)
  e <- eigen(J, symmetric = TRUE); list(z = e$values, w = sqrt(2 * pi) * e$vectors[1, ]^2)
}
agq_nll <- function(par, Q, data) {
  b <- par[1:4]; s2 <- par[5]; g <- gh(Q); tot <- 0
  for (h in unique(data$herd)) {
    x <- data[data$herd == h, ]; eta0 <- b[1] + c(0, b[2:4])[x$period]
    hf <- function(u) sum(dbinom(x$incidence, x$size, plogis(eta0 + u), log = TRUE)) + dnorm(u, 0, sqrt(s2), log = TRUE)
    uh <- 0
    for (k in 1:50) { p <- plogis(eta0 + uh); gr <- sum(x$incidence - x$size * p) - uh / s2
      H <- sum(x$size * p * (1 - p)) + 1 / s2; uh <- uh + gr / H }
    p <- plogis(eta0 + uh); H <- sum(x$size * p * (1 - p)) + 1 / s2; sig <- 1 / sqrt(H)
    v <- sapply(seq_along(g$z), function(k) log(g$w[k]) + hf(uh + sig * g$z[k]) + g$z[k]^2 / 2)
    tot <- tot + log(sig) + max(v) + log(sum(exp(v - max(v))))
  }
  -tot
}
