# References for RANCURV's importance sampling and its one-effect Poisson
# model. Run from the repository root:
#   Rscript tests/reference/rancurv_isamp.R
# Reads tests/rancurv/data/cbpp.csv and epil.csv (written by
# rancurv_glmm.R); writes tests/rancurv/data/rancurv_isamp_ref.csv
# (case,quantity,value).
#
# Importance sampling on the cbpp herds (logit p = b1 + b(period) + u,
# u ~ N(0, s2u) by herd): the uniform generator (seed * 397204094 mod
# 2^31 - 1, by split multiplication so that every product is exact in
# double precision) and the cosine half of Box-Muller give the same
# standard normal deviates z_c as the procedure. Per herd the empirical
# Bayes mode uh and the negative Hessian H by Newton's method; the draws
# u_c = uh + sqrt(2) z_c / sqrt(H); the herd's integral is the mean of
# exp(h(u_c)) / p(u_c), h the log of binomial likelihood times normal
# density, p the density of the draws. The objective is minimised with the
# same draws at every parameter value (BFGS, numDeriv gradient).
#
# The one-effect Poisson model of the epilepsy counts (log mu = b0 + b1 trt
# + b2 lbase + b3 v + u, u ~ N(0, s2u) by subject) by adaptive
# Gauss-Hermite quadrature at 5, 9 and 15 points, the objective written
# out as in rancurv_glmm.R (with the Poisson constants), checked against
# lme4::glmer at the same nAGQ.
suppressMessages({library(lme4); library(numDeriv)})
out <- "tests/rancurv/data"
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
source("tests/reference/rancurv_draws.R")
d <- read.csv(file.path(out, "cbpp.csv"))
herd_fn <- function(b, s2) lapply(unique(d$herd), function(h) {
  x <- d[d$herd == h, ]; eta0 <- b[1] + c(0, b[2:4])[x$period]
  hf <- function(u) sum(dbinom(x$incidence, x$size, plogis(eta0 + u), log = TRUE)) + dnorm(u, 0, sqrt(s2), log = TRUE)
  uh <- 0
  for (k in 1:50) { p <- plogis(eta0 + uh); gr <- sum(x$incidence - x$size * p) - uh / s2
    H <- sum(x$size * p * (1 - p)) + 1 / s2; uh <- uh + gr / H }
  p <- plogis(eta0 + uh); H <- sum(x$size * p * (1 - p)) + 1 / s2
  list(hf = hf, uh = uh, sig = 1 / sqrt(H))
})
nll_is <- function(par, z) {
  tot <- 0; Q <- length(z)
  for (hh in herd_fn(par[1:4], par[5])) {
    v <- sapply(z, function(zc) hh$hf(hh$uh + sqrt(2) * hh$sig * zc) + zc^2 / 2)
    tot <- tot + log(sqrt(2) * hh$sig) + 0.5 * log(2 * pi) - log(Q) + max(v) + log(sum(exp(v - max(v))))
  }
  -tot
}
# Sampling error of the objective by the delta method: every herd uses
# the same draws, so the herds' errors are correlated and the linearized
# error of draw c is the sum over herds of w_hc / mean_h(w) - 1; its
# standard deviation over the draws divided by sqrt(Q).
se_is <- function(par, z) {
  Q <- length(z); infl <- numeric(Q)
  for (hh in herd_fn(par[1:4], par[5])) {
    v <- sapply(z, function(zc) hh$hf(hh$uh + sqrt(2) * hh$sig * zc) + zc^2 / 2)
    w <- exp(v - max(v)); infl <- infl + w / mean(w) - 1
  }
  sd(infl) / sqrt(Q)
}
gh <- function(Q) {
  if (Q == 1) return(list(z = 0, w = sqrt(2 * pi)))
  J <- matrix(0, Q, Q); for (i in 1:(Q - 1)) J[i, i + 1] <- J[i + 1, i] <- sqrt(i)
  e <- eigen(J, symmetric = TRUE); list(z = e$values, w = sqrt(2 * pi) * e$vectors[1, ]^2)
}
nll_gh <- function(par, Q) {
  g <- gh(Q); tot <- 0
  for (hh in herd_fn(par[1:4], par[5])) {
    v <- sapply(seq_along(g$z), function(k) log(g$w[k]) + hh$hf(hh$uh + hh$sig * g$z[k]) + g$z[k]^2 / 2)
    tot <- tot + log(hh$sig) + max(v) + log(sum(exp(v - max(v))))
  }
  -tot
}
start <- c(-1.5, -1, -1, -1.5, 0.5)
seed <- 20261214
zall <- deviates(500, seed)
for (Q in c(10, 100, 160, 500)) add("is_start", paste0("nll_", Q), nll_is(start, zall[1:Q]))
add("is_start", "se_500", se_is(start, zall))
add("is_start", "nll_gh31", nll_gh(start, 31))
# NOAD: the draws about the random effect's mean with its own scale,
# u_c = sqrt(2) sqrt(s2u) z_c.
nll_is0 <- function(par, z) {
  tot <- 0; Q <- length(z); sd0 <- sqrt(2 * par[5])
  for (hh in herd_fn(par[1:4], par[5])) {
    v <- sapply(z, function(zc) hh$hf(sd0 * zc) + zc^2 / 2)
    tot <- tot + log(sd0) + 0.5 * log(2 * pi) - log(Q) + max(v) + log(sum(exp(v - max(v))))
  }
  -tot
}
add("is_start", "nll_noad_100", nll_is0(start, zall[1:100]))
# The adaptive choice: 10, 60, 110, 160 draws (a nested sample) until the
# objective changes by less than QTOL = 1e-4 relative (-1: it never does,
# and the procedure takes the 160 draws).
seq_q <- c(10, 60, 110, 160); prev <- nll_is(start, zall[1:10]); chosen <- NA
for (k in 2:length(seq_q)) { cur <- nll_is(start, zall[1:seq_q[k]])
  if (abs(cur - prev) / abs(prev) < 1e-4) { chosen <- seq_q[k - 1]; break }
  prev <- cur }
add("is_start", "qpoints", ifelse(is.na(chosen), -1, chosen))
z100 <- zall[1:100]
o <- optim(start, nll_is, function(p, z) numDeriv::grad(nll_is, p, z = z), z = z100, method = "BFGS",
           control = list(reltol = 1e-16, maxit = 2000))
V <- solve(numDeriv::hessian(nll_is, o$par, z = z100))
add("is_q100", "m2ll", 2 * o$value)
for (k in 1:5) { add("is_q100", paste0("est", k), o$par[k]); add("is_q100", paste0("se", k), sqrt(V[k, k])) }
cat(sprintf("IS start: Q=500 %.8f (se %.2g), GH31 %.8f\n", nll_is(start, zall), se_is(start, zall), nll_gh(start, 31)))
# The epilepsy counts with one random effect, at 5, 9 and 15 points.
e <- read.csv(file.path(out, "epil.csv"))
subj <- lapply(unique(e$subject), function(s) e[e$subject == s, ])
nll_pois1 <- function(p, Q) {
  g <- gh(Q); tot <- 0; s2 <- p[5]
  if (s2 <= 0) return(1e10)
  for (x in subj) {
    eta0 <- p[1] + p[2] * x$trt + p[3] * x$lbase + p[4] * x$v
    hf <- function(u) sum(dpois(x$y, exp(eta0 + u), log = TRUE)) + dnorm(u, 0, sqrt(s2), log = TRUE)
    uh <- 0
    for (k in 1:50) { mu <- exp(eta0 + uh); uh <- uh + (sum(x$y - mu) - uh / s2) / (sum(mu) + 1 / s2) }
    sig <- 1 / sqrt(sum(exp(eta0 + uh)) + 1 / s2)
    v <- sapply(seq_along(g$z), function(k) log(g$w[k]) + hf(uh + sig * g$z[k]) + g$z[k]^2 / 2)
    tot <- tot + log(sig) + max(v) + log(sum(exp(v - max(v))))
  }
  -tot
}
pstart <- c(1.5, -0.3, 0.9, 0, 0.25)
for (q in c(5, 9, 15)) {
  case <- paste0("epil1_q", q)
  add(case, "nll_start", nll_pois1(pstart, q))
  f <- glmer(y ~ trt + lbase + v + (1 | subject), family = poisson, data = e, nAGQ = q)
  p0 <- c(fixef(f), getME(f, "theta")^2)
  o <- optim(p0, nll_pois1, function(p, Q) numDeriv::grad(nll_pois1, p, Q = Q), Q = q, method = "BFGS",
             control = list(reltol = 1e-16, maxit = 2000))
  V <- solve(numDeriv::hessian(nll_pois1, o$par, Q = q))
  add(case, "m2ll", 2 * o$value)
  for (k in 1:5) { add(case, paste0("est", k), o$par[k]); add(case, paste0("se", k), sqrt(V[k, k])) }
  cat(sprintf("epil one effect, nAGQ=%d: largest difference from glmer's estimates %.2g, -2 log likelihood %.10f (glmer %.10f)\n",
              q, max(abs(o$par - p0)), 2 * o$value, -2 * as.numeric(logLik(f))))
}
write.csv(do.call(rbind, rows), file.path(out, "rancurv_isamp_ref.csv"), row.names = FALSE, quote = FALSE)
