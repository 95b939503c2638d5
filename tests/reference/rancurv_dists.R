# References for the conditional distributions NEGBIN, GAMMA and T of
# RANCURV's MODEL statement, each with a normal random intercept per
# subject. Run from the repository root:
#   Rscript tests/reference/rancurv_dists.R
# Writes tests/rancurv/data/rancurv_dists_ref.csv (case,quantity,value).
#
# The data (tests/rancurv/data/dists.csv, 8 subjects of 6 records) were
# drawn once with set.seed(11): u ~ N(0, 0.25), mu = exp(1 + 0.5 x + u),
# y negative binomial (size 3, mean mu), g gamma (shape 2, mean mu) and
# t = 1 + 0.5 x + u + 0.4 t(4). Each subject's integral over u is taken
# by integrate() about the mode of its integrand; the fits minimise
# -2 log L (nlminb, then BFGS), standard errors from numDeriv's Hessian.
suppressMessages(library(numDeriv))
d <- read.csv("tests/rancurv/data/dists.csv")
m2ll <- function(cond, s2u) {
  if (s2u <= 0) return(Inf)
  tot <- 0
  for (s in unique(d$s)) {
    ds <- d[d$s == s, ]
    lf <- function(uu) sum(cond(ds, uu)) + dnorm(uu, 0, sqrt(s2u), log = TRUE)
    mo <- optimize(lf, c(-10, 10), maximum = TRUE, tol = 1e-10)
    g <- function(u) sapply(u, function(uu) exp(lf(uu) - mo$objective))
    w <- 12 * sqrt(s2u)
    I <- integrate(g, mo$maximum - w, mo$maximum + w, rel.tol = 1e-12, subdivisions = 1000)$value
    tot <- tot + log(I) + mo$objective
  }
  -2 * tot
}
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
fit <- function(name, cond, start) {
  obj <- function(th) m2ll(function(ds, u) cond(ds, u, th), th[length(th)])
  o <- nlminb(start, obj, lower = c(rep(-Inf, length(start) - 1), 1e-6))
  o <- optim(o$par, obj, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
  se <- sqrt(diag(solve(numDeriv::hessian(obj, o$par) / 2)))
  add(name, "m2ll", o$value)
  for (i in seq_along(start)) add(name, paste0("est", i), o$par[i])
  for (i in seq_along(start)) add(name, paste0("se", i), se[i])
}
# size k, p = k / (k + mu): parameters b0 b1 k s2u
fit("negbin", function(ds, u, th) {
  mu <- exp(th[1] + th[2] * ds$x + u)
  dnbinom(ds$y, size = th[3], prob = th[3] / (th[3] + mu), log = TRUE)
}, c(1, 0.5, 3, 0.25))
# shape a, scale mu / a: b0 b1 a s2u
fit("gamma", function(ds, u, th) {
  mu <- exp(th[1] + th[2] * ds$x + u)
  dgamma(ds$g, shape = th[3], scale = mu / th[3], log = TRUE)
}, c(1, 0.5, 2, 0.25))
# location mu, scale variance s2, 4 degrees of freedom: b0 b1 s2 s2u
fit("t4", function(ds, u, th) {
  mu <- th[1] + th[2] * ds$x + u
  dt((ds$t - mu) / sqrt(th[3]), 4, log = TRUE) - 0.5 * log(th[3])
}, c(1, 0.5, 0.2, 0.25))
# the degrees of freedom estimated too: b0 b1 s2 nu s2u
fit("tnu", function(ds, u, th) {
  mu <- th[1] + th[2] * ds$x + u
  dt((ds$t - mu) / sqrt(th[3]), th[4], log = TRUE) - 0.5 * log(th[3])
}, c(1, 0.5, 0.2, 4, 0.25))
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_dists_ref.csv", row.names = FALSE, quote = FALSE)
