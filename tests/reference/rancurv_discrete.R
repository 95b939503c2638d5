# References for the RANCURV tests of DISCRETE random effects. Run from the
# repository root:
#   Rscript tests/reference/rancurv_discrete.R
# Writes tests/rancurv/data/rancurv_discrete_ref.csv (case,quantity,value).
#
# The random effects take the support points the RANDOM statement gives,
# v_k with probability p_k (k = 1..K), and one more point that makes the
# mean zero: p = 1 - sum p_k at -(sum p_k v_k) / p. Each subject's
# likelihood is the mixture sum_c p_c prod_j f(y_j | v_c), written out
# here.
# - cbpp (tests/rancurv/data/cbpp.csv), logit p = b1 + b(period) + u, u on
#   two points (a with probability p1): fitted with optim and Newton steps
#   on numDeriv's gradient and Hessian; standard errors from the inverse
#   Hessian; at the estimates each herd's posterior probabilities of the
#   points with standard errors by the delta method (numDeriv's jacobian),
#   and the posterior mean of u with the standard error
#   sqrt(posterior variance + d'Cd), d its numDeriv gradient; the first
#   herd's predicted probabilities at that mean with standard errors from
#   the joint covariance of the parameters and u.
# - cbpp with three points (a1 with p1, the number -0.5 with p2) and the
#   epilepsy counts with two effects on three points: the objective and
#   numDeriv's gradient at fixed parameters.
suppressMessages(library(numDeriv))
d <- read.csv("tests/rancurv/data/cbpp.csv")
e <- read.csv("tests/rancurv/data/epil.csv")
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
# The support from the given points (rows of q coordinates) and
# probabilities: the last point derived.
support <- function(v, p) {
  v <- as.matrix(v); pl <- 1 - sum(p)
  list(v = rbind(v, -colSums(p * v) / pl), p = c(p, pl))
}
# Per subject the log of sum_c p_c exp(ll_c), ll_c the subject's
# conditional log likelihood at point c.
mix <- function(llc, p) { a <- llc + log(p); m <- max(a); m + log(sum(exp(a - m))) }
cbpp_ll <- function(b, x, u) sum(dbinom(x$incidence, x$size, plogis(b[1] + c(0, b[2:4])[x$period] + u), log = TRUE))
cbpp_nll <- function(par, sup) {
  b <- par[1:4]; s <- sup(par); tot <- 0
  for (h in unique(d$herd)) { x <- d[d$herd == h, ]
    tot <- tot + mix(sapply(seq_along(s$p), function(c) cbpp_ll(b, x, s$v[c, ])), s$p) }
  -tot
}
post <- function(par, sup, h) {
  b <- par[1:4]; s <- sup(par); x <- d[d$herd == h, ]
  a <- sapply(seq_along(s$p), function(c) cbpp_ll(b, x, s$v[c, ])) + log(s$p)
  w <- exp(a - max(a)); w / sum(w)
}
# Two points: a with p1.
sup2 <- function(par) support(par[5], par[6])
start <- c(-1.5, -1, -1, -1.5, 1, 0.3)
add("d2", "nll_start", cbpp_nll(start, sup2))
o <- optim(start, cbpp_nll, function(p, sup) numDeriv::grad(cbpp_nll, p, sup = sup), sup = sup2, method = "BFGS",
           control = list(reltol = 1e-16, maxit = 2000))
p <- o$par
for (it in 1:5) p <- p - solve(numDeriv::hessian(cbpp_nll, p, sup = sup2), numDeriv::grad(cbpp_nll, p, sup = sup2))
cat(sprintf("two points: gradient at the optimum %.2g\n", max(abs(numDeriv::grad(cbpp_nll, p, sup = sup2)))))
C <- solve(numDeriv::hessian(cbpp_nll, p, sup = sup2))
add("d2", "m2ll", 2 * cbpp_nll(p, sup2))
for (k in 1:6) { add("d2", paste0("est", k), p[k]); add("d2", paste0("se", k), sqrt(C[k, k])) }
for (h in unique(d$herd)) {
  w <- post(p, sup2, h); J <- numDeriv::jacobian(function(q) post(q, sup2, h), p)
  for (c in 1:2) { add(sprintf("d2_post%d_%d", h, c), "p", w[c]); add(sprintf("d2_post%d_%d", h, c), "se", sqrt(J[c, ] %*% C %*% J[c, ])) }
  um <- function(q) { s <- sup2(q); sum(post(q, sup2, h) * s$v[, 1]) }
  s <- sup2(p); u <- um(p); v <- sum(w * s$v[, 1]^2) - u^2; g <- numDeriv::grad(um, p)
  add(sprintf("d2_re%d", h), "u", u); add(sprintf("d2_re%d", h), "se", sqrt(v + g %*% C %*% g))
  # PREDICT p at the posterior mean: the joint covariance of (theta, u) is
  # [C, C g; g'C, v + g'Cg].
  if (h == 1) {
    x <- d[d$herd == h, ]
    for (r in seq_len(nrow(x))) {
      pr <- function(q, uu) plogis(q[1] + c(0, q[2:4])[x$period[r]] + uu)
      gt <- numDeriv::grad(function(q) pr(q, u), p); gu <- pr(p, u) * (1 - pr(p, u))
      add(sprintf("d2_pred1_%d", r), "pred", pr(p, u))
      add(sprintf("d2_pred1_%d", r), "se", sqrt(gt %*% C %*% gt + 2 * gu * (gt %*% C %*% g) + gu^2 * (v + g %*% C %*% g)))
    }
  }
}
# Three points: a1 with p1, -0.5 with p2.
sup3 <- function(par) support(c(par[5], -0.5), par[6:7])
x3 <- c(-1.4, -0.9, -1.1, -1.6, 0.8, 0.25, 0.3)
add("d3", "nll", cbpp_nll(x3, sup3))
g3 <- numDeriv::grad(cbpp_nll, x3, sup = sup3)
for (k in 1:7) add("d3", paste0("g", k), g3[k])
# The epilepsy counts: log mu = b0 + b1 trt + b2 lbase + b3 v + u0 + u1 v,
# (u0, u1) on (a0, a1) with p1, (c0, c1) with p2, and the derived point.
epil_nll <- function(par) {
  b <- par[1:4]; s <- support(rbind(par[5:6], par[8:9]), par[c(7, 10)]); tot <- 0
  for (j in unique(e$subject)) { x <- e[e$subject == j, ]
    llc <- sapply(seq_along(s$p), function(c) sum(dpois(x$y, exp(b[1] + b[2] * x$trt + b[3] * x$lbase + b[4] * x$v +
                                                             s$v[c, 1] + s$v[c, 2] * x$v), log = TRUE)))
    tot <- tot + mix(llc, s$p) }
  -tot
}
xe <- c(1.5, -0.3, 0.9, 0, 0.5, 0.05, 0.3, -0.4, -0.1, 0.25)
add("de", "nll", epil_nll(xe))
ge <- numDeriv::grad(epil_nll, xe)
for (k in 1:10) add("de", paste0("g", k), ge[k])
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_discrete_ref.csv", row.names = FALSE, quote = FALSE)
