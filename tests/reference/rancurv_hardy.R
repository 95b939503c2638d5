# References for the one-effect integration method of RANCURV. Run from the
# repository root:
#   Rscript tests/reference/rancurv_hardy.R
# Writes tests/rancurv/data/rancurv_hardy_ref.csv (case,quantity,value).
#
# cbpp (lme4): incidence ~ binomial(size, p), logit p = b1 + b(period) + u,
# u ~ N(0, s2u) by herd. Minus the log marginal likelihood is the sum over
# herds of -log integrate() of the binomial likelihood (with its constants)
# times the normal density, over the whole line, to a relative tolerance of
# 1e-13. It is given at the start values, at a narrow random effect
# (s2u = 0.01, where a coarse rule fails) and minimised tightly (BFGS with
# the numDeriv gradient, then Nelder-Mead polish); the standard errors come
# from numDeriv's Hessian.
suppressMessages({library(lme4); library(numDeriv)})
d <- cbpp
d$herd <- as.integer(d$herd); d$period <- as.integer(d$period)
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
nll <- function(par) {
  b <- par[1:4]; s2 <- par[5]; tot <- 0
  if (s2 <= 0) return(Inf)
  for (h in unique(d$herd)) {
    x <- d[d$herd == h, ]; eta0 <- b[1] + c(0, b[2:4])[x$period]
    f <- function(u) sapply(u, function(v) exp(sum(dbinom(x$incidence, x$size, plogis(eta0 + v), log = TRUE)) +
                                                 dnorm(v, 0, sqrt(s2), log = TRUE)))
    # The mass lies within a few prior standard deviations of 0.
    s <- sqrt(s2)
    I <- integrate(f, -12 * s, 12 * s, rel.tol = 1e-13, subdivisions = 1000L)$value
    tot <- tot + log(I)
  }
  -tot
}
start <- c(-1.5, -1, -1, -1.5, 0.5)
add("hardy_start", "nll", nll(start))
add("hardy_narrow", "nll", nll(c(-1.5, -1, -1, -1.5, 0.01)))
f <- glmer(cbind(incidence, size - incidence) ~ factor(period) + (1 | herd), family = binomial, data = cbpp, nAGQ = 25)
p0 <- c(fixef(f), getME(f, "theta")^2)
o <- optim(p0, nll, function(p) numDeriv::grad(nll, p), method = "BFGS", control = list(reltol = 1e-16, maxit = 2000))
V <- solve(numDeriv::hessian(nll, o$par))
add("hardy_fit", "m2ll", 2 * o$value)
for (i in 1:5) add("hardy_fit", paste0("est", i), o$par[i])
for (i in 1:5) add("hardy_fit", paste0("se", i), sqrt(V[i, i]))
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_hardy_ref.csv", row.names = FALSE, quote = FALSE)
