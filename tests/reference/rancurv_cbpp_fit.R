# The cbpp herds' logistic random intercept (tests/rancurv/data/cbpp.csv):
# the negative log likelihood by adaptive Gauss-Hermite quadrature at Q
# points about each herd's mode (nll), written out, and its optimum at 5
# points from glmer's estimates (o, by BFGS on numDeriv's gradient).
# Sourced by tests/reference/rancurv_out.R and rancurv_covopt.R from the
# repository root.
suppressMessages({library(lme4); library(numDeriv)})
gh <- function(Q) {
  if (Q == 1) return(list(z = 0, w = sqrt(2 * pi)))
  J <- matrix(0, Q, Q); for (i in 1:(Q - 1)) J[i, i + 1] <- J[i + 1, i] <- sqrt(i)
  e <- eigen(J, symmetric = TRUE); list(z = e$values, w = sqrt(2 * pi) * e$vectors[1, ]^2)
}
d <- read.csv("tests/rancurv/data/cbpp.csv")
eta0_of <- function(b, x) b[1] + c(0, b[2:4])[x$period]
mode_of <- function(par, x) {
  b <- par[1:4]; s2 <- par[5]; eta0 <- eta0_of(b, x); uh <- 0
  for (k in 1:100) { p <- plogis(eta0 + uh); gr <- sum(x$incidence - x$size * p) - uh / s2
    H <- sum(x$size * p * (1 - p)) + 1 / s2; uh <- uh + gr / H }
  p <- plogis(eta0 + uh); list(u = uh, H = sum(x$size * p * (1 - p)) + 1 / s2)
}
nll <- function(par, Q = 5) {
  b <- par[1:4]; s2 <- par[5]; g <- gh(Q); tot <- 0
  for (h in unique(d$herd)) {
    x <- d[d$herd == h, ]; eta0 <- eta0_of(b, x)
    hf <- function(u) sum(dbinom(x$incidence, x$size, plogis(eta0 + u), log = TRUE)) + dnorm(u, 0, sqrt(s2), log = TRUE)
    m <- mode_of(par, x); sig <- 1 / sqrt(m$H)
    v <- sapply(seq_along(g$z), function(k) log(g$w[k]) + hf(m$u + sig * g$z[k]) + g$z[k]^2 / 2)
    tot <- tot + log(sig) + max(v) + log(sum(exp(v - max(v))))
  }
  -tot
}
f <- glmer(cbind(incidence, size - incidence) ~ factor(period) + (1 | herd), family = binomial, data = cbpp, nAGQ = 5)
p0 <- c(fixef(f), getME(f, "theta")^2)
o <- optim(p0, nll, function(p) numDeriv::grad(nll, p), method = "BFGS", control = list(reltol = 1e-16, maxit = 2000))
