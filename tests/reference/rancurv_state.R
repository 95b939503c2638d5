# References for programs that keep values from one record to the next
# (RETAIN): the previous record's response in data order, across
# subjects, 0 before the first record. Run from the repository root:
#   Rscript tests/reference/rancurv_state.R
# Writes tests/rancurv/data/rancurv_state_ref.csv (case,quantity,value).
#
# The data (tests/rancurv/data/state.csv): 12 counts in 3 subjects; lagy
# is the previous response written out. At b0 = 0.5, b1 = 0.1, s2u = 0.5:
#   Poisson, lambda = exp(b0 + b1 lagy + u), u ~ N(0, s2u) by subject:
#     the exact integral (integrate), adaptive Gauss-Hermite quadrature at
#     5 points about the mode scaled by the negative Hessian, and the
#     rule at 5 points about 0 scaled by the prior;
#   the same without the random effect (a sum of log densities);
#   a normal response, mean b0 + b1 lagy + b2 x + u, variance 0.8: the
#     marginal normal likelihood (y ~ N(X b, Z G Z' + 0.8 I) by subject),
#     which the first-order method gives exactly for a mean linear in u.
# Also the maximum likelihood of the Poisson model by adaptive quadrature
# at 5 points (optim on the same objective, then Newton steps on numDeriv's
# gradient and Hessian), for the
# fit of the program with RETAIN.
d <- read.csv("tests/rancurv/data/state.csv")
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
source("tests/reference/rancurv_agq.R")  # gh(Q): the Gauss-Hermite rule for exp(-z^2/2)
ll_pois <- function(x, b0, b1, u) sum(dpois(x$y, exp(b0 + b1 * x$lagy + u), log = TRUE))
nll <- function(par, how, Q = 5) {
  b0 <- par[1]; b1 <- par[2]; s2 <- par[3]; g <- gh(Q); tot <- 0
  for (s in unique(d$s)) {
    x <- d[d$s == s, ]
    hf <- function(u) ll_pois(x, b0, b1, u) + dnorm(u, 0, sqrt(s2), log = TRUE)
    if (how == "exact") {
      uh <- optimize(hf, c(-10, 10), maximum = TRUE)$maximum
      tot <- tot + hf(uh) + log(integrate(function(u) sapply(u, function(v) exp(hf(v) - hf(uh))), -Inf, Inf,
                                              rel.tol = 1e-13, abs.tol = 0)$value)
      next
    }
    if (how == "noad") { uh <- 0; sig <- sqrt(s2) } else {
      uh <- 0
      for (k in 1:100) { lam <- exp(b0 + b1 * x$lagy + uh); uh <- uh + (sum(x$y - lam) - uh / s2) / (sum(lam) + 1 / s2) }
      sig <- 1 / sqrt(sum(exp(b0 + b1 * x$lagy + uh)) + 1 / s2)
    }
    v <- sapply(seq_along(g$z), function(k) log(g$w[k]) + hf(uh + sig * g$z[k]) + g$z[k]^2 / 2)
    tot <- tot + log(sig) + max(v) + log(sum(exp(v - max(v))))
  }
  -tot
}
start <- c(0.5, 0.1, 0.5)
add("pois", "exact", nll(start, "exact"))
add("pois", "agq5", nll(start, "agq"))
add("pois", "noad5", nll(start, "noad"))
add("pois", "fixed", -sum(dpois(d$y, exp(0.5 + 0.1 * d$lagy), log = TRUE)))
# The normal model's marginal likelihood.
nn <- 0
for (s in unique(d$s)) {
  x <- d[d$s == s, ]; m <- 0.5 + 0.1 * x$lagy + 0.2 * x$x
  V <- 0.5 * matrix(1, nrow(x), nrow(x)) + 0.8 * diag(nrow(x))
  nn <- nn - mvtnorm::dmvnorm(x$y, m, V, log = TRUE)
}
add("normal", "exact", nn)
# The Poisson fit by adaptive quadrature at 5 points.
f <- function(p) nll(c(p[1], p[2], exp(p[3])), "agq")
o <- optim(c(0.5, 0.1, log(0.5)), f, method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
o <- optim(o$par, f, method = "Nelder-Mead", control = list(reltol = 1e-15, maxit = 5000))
est <- c(o$par[1:2], exp(o$par[3]))
g <- function(p) nll(p, "agq")
for (k in 1:5) est <- est - solve(numDeriv::hessian(g, est), numDeriv::grad(g, est))
add("fit", "m2ll", 2 * nll(est, "agq"))
for (i in 1:3) add("fit", paste0("est", i), est[i])
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_state_ref.csv", row.names = FALSE, quote = FALSE)
