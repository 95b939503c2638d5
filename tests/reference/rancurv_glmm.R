# References for the RANCURV tests. Run from the repository root:
#   Rscript tests/reference/rancurv_glmm.R
# Writes tests/rancurv/data/cbpp.csv, orange.csv and rancurv_ref.csv
# (case,quantity,value).
#
# cbpp (lme4): incidence ~ binomial(size, p), logit p = b1 + b(period) + u,
# u ~ N(0, s2u) by herd. The objective is written out (rancurv_agq.R): per
# herd the empirical Bayes mode by Newton's method, then adaptive
# Gauss-Hermite quadrature with Q points (nodes by Golub-Welsch), the full
# binomial log likelihood with its constants. It is minimised tightly (BFGS with the
# numDeriv gradient) and its Hessian taken by numDeriv; lme4::glmer at the
# same nAGQ is fitted beside it as a check of the estimates (glmer's
# -2 log likelihood leaves out the binomial constants when nAGQ > 1).
#
# Orange (datasets): circumference ~ normal(b1 + b2 age + u, s2e), u ~
# N(0, s2u) by tree, against nlme::lme(method = "ML"): the model is linear
# in the random effect, so every number of points gives the exact
# likelihood.
suppressMessages({library(lme4); library(nlme); library(numDeriv)})
out <- "tests/rancurv/data"
d <- cbpp
d$herd <- as.integer(d$herd); d$period <- as.integer(d$period)
write.csv(d[, c("herd", "incidence", "size", "period")], file.path(out, "cbpp.csv"), row.names = FALSE)
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
source("tests/reference/rancurv_agq.R")
nll <- function(par, Q) agq_nll(par, Q, d)
start <- c(-1.5, -1, -1, -1.5, 0.5)
add("cbpp_start", "nll_q1", nll(start, 1))
add("cbpp_start", "nll_q5", nll(start, 5))
# The adaptive choice of the number of points at the start: 1, 3, 5, 7, 9,
# 11, 21, 31 until the objective changes by less than QTOL = 1e-4 times
# the number of herds; the smaller number of the last pair is kept.
seq_q <- c(1, 3, 5, 7, 9, 11, 21, 31); prev <- nll(start, 1)
for (k in 2:length(seq_q)) { cur <- nll(start, seq_q[k])
  if (abs(cur - prev) / length(unique(d$herd)) < 1e-4) { add("cbpp_start", "qpoints", seq_q[k - 1]); add("cbpp_start", "nll_chosen", prev); break }
  prev <- cur }
for (q in c(1, 5, 9, 15)) {
  f <- glmer(cbind(incidence, size - incidence) ~ factor(period) + (1 | herd), family = binomial, data = cbpp, nAGQ = q)
  p0 <- c(fixef(f), getME(f, "theta")^2)
  o <- optim(p0, nll, function(p, Q) numDeriv::grad(nll, p, Q = Q), Q = q, method = "BFGS",
             control = list(reltol = 1e-16, maxit = 2000))
  V <- solve(numDeriv::hessian(nll, o$par, Q = q))
  case <- paste0("cbpp_q", q)
  add(case, "m2ll", 2 * o$value)
  for (k in 1:5) { add(case, paste0("est", k), o$par[k]); add(case, paste0("se", k), sqrt(V[k, k])) }
  cat(sprintf("nAGQ=%d: largest difference from glmer's estimates %.2g\n", q, max(abs(o$par - p0))))
}
# The Orange trees: circumference linear in a normal random intercept.
o <- as.data.frame(Orange); o$Tree <- as.integer(as.character(o$Tree))
write.csv(o[, c("Tree", "age", "circumference")], file.path(out, "orange.csv"), row.names = FALSE)
m <- lme(circumference ~ age, random = ~ 1 | Tree, data = o, method = "ML",
         control = lmeControl(msMaxIter = 500, tolerance = 1e-12, msTol = 1e-14, niterEM = 100))
add("orange", "m2ll", -2 * as.numeric(logLik(m)))
add("orange", "est1", fixef(m)[1]); add("orange", "est2", fixef(m)[2])
add("orange", "est3", as.numeric(getVarCov(m))); add("orange", "est4", m$sigma^2)
# The Orange trees' logistic growth curve with a random asymptote:
# circ ~ N((b1 + u) / (1 + exp(-(age - b2) / b3)), s2e), u ~ N(0, s2u) by
# tree. The marginal likelihood of each tree by integrate() (general(ll)
# in RANCURV); the first-order objective with Z = d mean / du by numDeriv
# at u = 0 (METHOD=FIRO). At fixed parameters and at the optimum of each.
mu <- function(p, age, u) (p[1] + u) / (1 + exp(-(age - p[2]) / p[3]))
nll_int <- function(p) {
  tot <- 0
  for (t in unique(o$Tree)) {
    x <- o[o$Tree == t, ]
    g <- function(u) sapply(u, function(uu) exp(sum(dnorm(x$circumference, mu(p, x$age, uu), sqrt(p[5]), log = TRUE)) +
                                                  dnorm(uu, 0, sqrt(p[4]), log = TRUE) + 150))
    tot <- tot + log(integrate(g, -Inf, Inf, rel.tol = 1e-13)$value) - 150
  }
  -tot
}
nll_firo <- function(p) {
  tot <- 0
  for (t in unique(o$Tree)) {
    x <- o[o$Tree == t, ]
    z <- numDeriv::jacobian(function(u) mu(p, x$age, u), 0)
    V <- p[4] * z %*% t(z) + diag(p[5], nrow(x))
    r <- x$circumference - mu(p, x$age, 0)
    tot <- tot + 0.5 * (nrow(x) * log(2 * pi) + as.numeric(determinant(V)$modulus) + sum(r * solve(V, r)))
  }
  tot
}
p0 <- c(190, 700, 350, 1000, 60)
add("growth_start", "nll_int", nll_int(p0))
add("growth_start", "nll_firo", nll_firo(p0))
for (which in c("int", "firo")) {
  fn <- if (which == "int") nll_int else nll_firo
  sc <- c(100, 100, 100, 1000, 10)
  o2 <- optim(p0 / sc, function(q) fn(q * sc), method = "BFGS", control = list(reltol = 1e-15, maxit = 2000))
  o2 <- optim(o2$par, function(q) fn(q * sc), method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
  o2 <- optim(o2$par, function(q) fn(q * sc), method = "BFGS", control = list(reltol = 1e-16, maxit = 2000))
  add(paste0("growth_", which), "m2ll", 2 * o2$value)
  for (k in 1:5) add(paste0("growth_", which), paste0("est", k), o2$par[k] * sc[k])
}
# An epilepsy count panel (MASS::epil): y ~ Poisson(mu), log mu = b0 +
# b1 trt + b2 lbase + b3 v + u0 + u1 v, (u0, u1) ~ N(0, [s11 s12; s12 s22])
# by subject, v = period - 2.5. The Laplace objective written out (mode by
# Newton with the analytic Hessian), minimised tightly, its Hessian by
# numDeriv; glmer(nAGQ = 1) beside it as a check.
e <- MASS::epil
e$subject <- as.integer(e$subject); e$trt <- as.integer(e$trt == "progabide"); e$v <- e$period - 2.5
write.csv(e[, c("subject", "y", "trt", "lbase", "lage", "v")], file.path(out, "epil.csv"), row.names = FALSE)
nll_pois <- function(p) {
  G <- matrix(c(p[5], p[6], p[6], p[7]), 2); Gi <- solve(G); tot <- 0
  if (any(eigen(G, symmetric = TRUE)$values <= 0)) return(1e10)
  for (s in unique(e$subject)) {
    x <- e[e$subject == s, ]; Z <- cbind(1, x$v); eta0 <- p[1] + p[2] * x$trt + p[3] * x$lbase + p[4] * x$v
    u <- c(0, 0)
    for (k in 1:50) { mu <- exp(eta0 + Z %*% u); g <- t(Z) %*% (x$y - mu) - Gi %*% u
      H <- t(Z) %*% (Z * as.vector(mu)) + Gi; u <- u + solve(H, g) }
    mu <- exp(eta0 + Z %*% u); H <- t(Z) %*% (Z * as.vector(mu)) + Gi
    h <- sum(dpois(x$y, mu, log = TRUE)) - 0.5 * sum(u * (Gi %*% u)) - 0.5 * (2 * log(2 * pi) + log(det(G)))
    tot <- tot + h + log(2 * pi) - 0.5 * log(det(H))
  }
  -tot
}
fe <- glmer(y ~ trt + lbase + v + (1 + v | subject), family = poisson, data = e, nAGQ = 1)
vc <- VarCorr(fe)$subject
pe <- c(fixef(fe), vc[1, 1], vc[1, 2], vc[2, 2])
oe <- optim(pe, nll_pois, function(p) numDeriv::grad(nll_pois, p), method = "BFGS", control = list(reltol = 1e-16, maxit = 2000))
Ve <- solve(numDeriv::hessian(nll_pois, oe$par))
add("epil_start", "nll", nll_pois(c(1.5, -0.3, 0.9, 0, 0.25, 0, 0.01)))
add("epil_q1", "m2ll", 2 * oe$value)
add("epil_q1", "glmer_m2ll", -2 * as.numeric(logLik(fe)))
for (k in 1:7) { add("epil_q1", paste0("est", k), oe$par[k]); add("epil_q1", paste0("se", k), sqrt(Ve[k, k])) }
cat(sprintf("epil nAGQ=1: largest difference from glmer's estimates %.2g\n", max(abs(oe$par - pe))))
write.csv(do.call(rbind, rows), file.path(out, "rancurv_ref.csv"), row.names = FALSE, quote = FALSE)
