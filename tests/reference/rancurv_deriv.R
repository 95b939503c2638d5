# References for the analytic gradient of RANCURV's objective. Run from the
# repository root:
#   Rscript tests/reference/rancurv_deriv.R
# Reads tests/rancurv/data/cbpp.csv and epil.csv (written by
# rancurv_glmm.R); writes tests/rancurv/data/rancurv_deriv_ref.csv
# (case,quantity,value): the point x1 .. xk and numDeriv's gradient
# g1 .. gk of the objective written out in R there (Richardson
# extrapolation, r = 6).
#
# cbpp: incidence ~ binomial(size, p), logit p = b1 + b(period) + u,
# u ~ N(0, s2u) by herd. Adaptive Gauss-Hermite quadrature about the
# empirical Bayes mode (Newton's method to convergence) with the scale of
# the negative Hessian there; without adaptation about u = 0 with the
# prior's scale; importance sampling about the mode with the procedure's
# deviates of seed 20261214 (see rancurv_isamp.R).
# epil: y ~ Poisson, log mu = b0 + b1 trt + b2 lbase + b3 v + u0 + u1 v,
# (u0, u1) ~ N(0, [s11 s12; s12 s22]) by subject, the Laplace objective.
# Also a fit of cbpp at 5 points under BOUNDS s2u <= 0.3, b2 > -0.9 (both
# active: b2 at -0.9 + 1e-8, the optimizer's LCEPS), the other parameters
# by BFGS with numDeriv's gradient.
suppressMessages(library(numDeriv))
out <- "tests/rancurv/data"
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
d <- read.csv(file.path(out, "cbpp.csv"))
gh <- function(Q) {
  if (Q == 1) return(list(z = 0, w = sqrt(2 * pi)))
  J <- matrix(0, Q, Q); for (i in 1:(Q - 1)) J[i, i + 1] <- J[i + 1, i] <- sqrt(i)
  e <- eigen(J, symmetric = TRUE); list(z = e$values, w = sqrt(2 * pi) * e$vectors[1, ]^2)
}
source("tests/reference/rancurv_draws.R")
# how: "agq" (adaptive), "noad" (about 0 with the prior's scale),
# "noadscale" (about the mode with the prior's scale), "is" (importance
# sampling with the deviates z); sf multiplies the points' scale
# (QSCALEFAC=).
nll <- function(par, Q, how = "agq", z = NULL, sf = 1) {
  b <- par[1:4]; s2 <- par[5]; g <- if (how == "is") NULL else gh(Q); tot <- 0
  for (h in unique(d$herd)) {
    x <- d[d$herd == h, ]; eta0 <- b[1] + c(0, b[2:4])[x$period]
    hf <- function(u) sum(dbinom(x$incidence, x$size, plogis(eta0 + u), log = TRUE)) + dnorm(u, 0, sqrt(s2), log = TRUE)
    uh <- 0; sig <- sqrt(s2)
    if (how != "noad") {
      for (k in 1:60) { p <- plogis(eta0 + uh); gr <- sum(x$incidence - x$size * p) - uh / s2
        H <- sum(x$size * p * (1 - p)) + 1 / s2; uh <- uh + gr / H }
      p <- plogis(eta0 + uh)
      if (how != "noadscale") sig <- 1 / sqrt(sum(x$size * p * (1 - p)) + 1 / s2)
    }
    sig <- sf * sig
    if (how == "is") {
      v <- sapply(z, function(zc) hf(uh + sqrt(2) * sig * zc) + zc^2 / 2)
      tot <- tot + log(sqrt(2) * sig) + 0.5 * log(2 * pi) - log(length(z)) + max(v) + log(sum(exp(v - max(v))))
    } else {
      v <- sapply(seq_along(g$z), function(k) log(g$w[k]) + hf(uh + sig * g$z[k]) + g$z[k]^2 / 2)
      tot <- tot + log(sig) + max(v) + log(sum(exp(v - max(v))))
    }
  }
  -tot
}
e <- read.csv(file.path(out, "epil.csv"))
nll_pois <- function(p) {
  G <- matrix(c(p[5], p[6], p[6], p[7]), 2); Gi <- solve(G); tot <- 0
  for (s in unique(e$subject)) {
    x <- e[e$subject == s, ]; Z <- cbind(1, x$v); eta0 <- p[1] + p[2] * x$trt + p[3] * x$lbase + p[4] * x$v
    u <- c(0, 0)
    for (k in 1:60) { mu <- exp(eta0 + Z %*% u); g <- t(Z) %*% (x$y - mu) - Gi %*% u
      H <- t(Z) %*% (Z * as.vector(mu)) + Gi; u <- u + solve(H, g) }
    mu <- exp(eta0 + Z %*% u); H <- t(Z) %*% (Z * as.vector(mu)) + Gi
    h <- sum(dpois(x$y, mu, log = TRUE)) - 0.5 * sum(u * (Gi %*% u)) - 0.5 * (2 * log(2 * pi) + log(det(G)))
    tot <- tot + h + log(2 * pi) - 0.5 * log(det(H))
  }
  -tot
}
put <- function(case, x, fn) {
  add(case, "nll", fn(x))
  g <- numDeriv::grad(fn, x, method.args = list(r = 6))
  for (k in seq_along(x)) { add(case, paste0("x", k), x[k]); add(case, paste0("g", k), g[k]) }
}
p1 <- c(-1.2, -0.8, -1.3, -1.9, 0.7); p2 <- c(-1.6, -1.1, -0.9, -1.2, 0.3)
put("cbpp_q1_p1", p1, function(p) nll(p, 1))
put("cbpp_q5_p2", p2, function(p) nll(p, 5))
put("cbpp_q9_p1", p1, function(p) nll(p, 9))
put("cbpp_noad5_p1", p1, function(p) nll(p, 5, "noad"))
put("cbpp_noad1_p2", p2, function(p) nll(p, 1, "noad"))
put("cbpp_noadscale5_p1", p1, function(p) nll(p, 5, "noadscale"))
put("cbpp_sf5_p2", p2, function(p) nll(p, 5, sf = 1.3))
z <- deviates(100, 20261214)
put("cbpp_is100_sf_p2", p2, function(p) nll(p, 0, "is", z, sf = 0.8))
put("cbpp_is100_p2", p2, function(p) nll(p, 0, "is", z))
# At the optimum of five points (rancurv_glmm.R): the gradient vanishes.
ref <- read.csv(file.path(out, "rancurv_ref.csv"))
opt <- sapply(1:5, function(k) ref$value[ref$case == "cbpp_q5" & ref$quantity == paste0("est", k)])
put("cbpp_q5_opt", opt, function(p) nll(p, 5))
put("epil_q1_e1", c(1.5, -0.3, 0.9, 0.1, 0.25, 0.02, 0.04), nll_pois)
put("epil_q1_e2", c(1.2, -0.2, 1.0, -0.1, 0.3, -0.03, 0.05), nll_pois)
# cbpp with the number of trials an expression of a parameter and of the
# random effect, n = size + exp(c + u/2): h(u) and its first two
# derivatives by u from R's symbolic differentiation (deriv), the mode by
# Newton's method, adaptive quadrature as above.
hterm <- deriv(quote(lgamma(1 + n0 + exp(c + u / 2)) - lgamma(1 + n0 + exp(c + u / 2) - r) +
                       r * log(1 / (1 + exp(-(e0 + u)))) + (n0 + exp(c + u / 2) - r) * log(1 - 1 / (1 + exp(-(e0 + u))))),
               "u", function.arg = c("u", "n0", "r", "e0", "c"), hessian = TRUE)
nll_trials <- function(par, Q) {
  b <- par[1:4]; s2 <- par[5]; g <- gh(Q); tot <- 0
  for (h in unique(d$herd)) {
    x <- d[d$herd == h, ]; e0 <- b[1] + c(0, b[2:4])[x$period]
    hf <- function(u) sum(hterm(u, x$size, x$incidence, e0, par[6])) - sum(lgamma(1 + x$incidence)) +
      dnorm(u, 0, sqrt(s2), log = TRUE)
    hd <- function(u) { v <- hterm(u, x$size, x$incidence, e0, par[6])
      c(sum(attr(v, "gradient")) - u / s2, sum(attr(v, "hessian")) - 1 / s2) }
    uh <- 0
    for (k in 1:60) { dd <- hd(uh); uh <- uh - dd[1] / dd[2] }
    sig <- 1 / sqrt(-hd(uh)[2])
    v <- sapply(seq_along(g$z), function(k) log(g$w[k]) + hf(uh + sig * g$z[k]) + g$z[k]^2 / 2)
    tot <- tot + log(sig) + max(v) + log(sum(exp(v - max(v))))
  }
  -tot
}
put("cbpp_trials_q1", c(p1, 0.5), function(p) nll_trials(p, 1))
put("cbpp_trials_q5", c(p2, -0.4), function(p) nll_trials(p, 5))
fb <- function(p3) nll(c(p3[1], -0.9 + 1e-8, p3[2], p3[3], 0.3), 5)
ob <- optim(c(-1.4, -1.1, -1.6), fb, function(p3) numDeriv::grad(fb, p3), method = "BFGS",
            control = list(reltol = 1e-16, maxit = 2000))
add("cbpp_bounds", "m2ll", 2 * ob$value)
for (k in 1:3) add("cbpp_bounds", paste0("est", c(1, 3, 4)[k]), ob$par[k])
write.csv(do.call(rbind, rows), file.path(out, "rancurv_deriv_ref.csv"), row.names = FALSE, quote = FALSE)
