# Minus the log marginal likelihood of the cbpp logistic random intercept
# (incidence ~ binomial(size, p), logit p = b1 + b(period) + u, u ~ N(0,
# s2u) by herd) as the sum over herds of -log integrate() of the binomial
# likelihood (with its constants) times the normal density, to a relative
# tolerance of 1e-13 (the mass lies within 12 prior standard deviations of
# 0). Sourced by rancurv_hardy.R and rancurv_grid.R.
suppressMessages(library(lme4))
d <- cbpp
d$herd <- as.integer(d$herd); d$period <- as.integer(d$period)
nll <- function(par) {
  b <- par[1:4]; s2 <- par[5]; tot <- 0
  if (s2 <= 0) return(Inf)
  for (h in unique(d$herd)) {
    x <- d[d$herd == h, ]; eta0 <- b[1] + c(0, b[2:4])[x$period]
    f <- function(u) sapply(u, function(v) exp(sum(dbinom(x$incidence, x$size, plogis(eta0 + v), log = TRUE)) +
                                                 dnorm(v, 0, sqrt(s2), log = TRUE)))
    s <- sqrt(s2)
    tot <- tot + log(integrate(f, -12 * s, 12 * s, rel.tol = 1e-13, subdivisions = 1000L)$value)
  }
  -tot
}
