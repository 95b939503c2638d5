# References for a normal random-intercept model z ~ normal(b0 + b1 x + u,
# s2e), u ~ normal(0, s2u), 30 subjects of 5 records. Run from the
# repository root:
#   Rscript tests/reference/rancurv_normal_ri.R
# Writes tests/rancurv/data/normal_ri.csv (the data) and
# tests/rancurv/data/rancurv_normal_ri_ref.csv (case,quantity,value).
#
# The exact marginal likelihood (each subject's five records jointly
# normal, covariance s2e I + s2u 11'), its maximum by lme4 (ML) polished by
# optim on the exact objective, and the standard errors from numDeriv's
# Hessian of the exact objective (Richardson, accurate to about 1e-8).
suppressMessages({library(lme4); library(numDeriv)})
set.seed(20261216)
ns <- 30; nr <- 5
d <- data.frame(id = rep(1:ns, each = nr), x = round(runif(ns * nr, 0, 4), 2))
u <- rnorm(ns, 0, 0.8)
d$z <- round(1 + 0.5 * d$x + u[d$id] + rnorm(ns * nr, 0, 1), 3)
write.csv(d, "tests/rancurv/data/normal_ri.csv", row.names = FALSE, quote = FALSE)
nll <- function(p) {
  b0 <- p[1]; b1 <- p[2]; s2u <- p[3]; s2e <- p[4]
  if (s2u <= 0 || s2e <= 0) return(Inf)
  tot <- 0
  for (s in split(d, d$id)) {
    r <- s$z - b0 - b1 * s$x
    n <- length(r)
    V <- diag(s2e, n) + s2u
    tot <- tot + 0.5 * (n * log(2 * pi) + determinant(V)$modulus + sum(r * solve(V, r)))
  }
  tot
}
f <- lmer(z ~ x + (1 | id), data = d, REML = FALSE)
p0 <- c(fixef(f), as.data.frame(VarCorr(f))$vcov)
o <- optim(p0, nll, function(p) numDeriv::grad(nll, p), method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
H <- numDeriv::hessian(nll, o$par)
V <- solve(H)
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
add("fit", "m2ll", 2 * o$value)
add("fit", "lme4_m2ll", -2 * as.numeric(logLik(f)))
for (i in 1:4) add("fit", paste0("est", i), o$par[i])
for (i in 1:4) add("fit", paste0("se", i), sqrt(V[i, i]))
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_normal_ri_ref.csv", row.names = FALSE, quote = FALSE)
