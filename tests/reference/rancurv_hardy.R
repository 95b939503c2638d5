# References for the one-effect integration method of RANCURV. Run from the
# repository root:
#   Rscript tests/reference/rancurv_hardy.R
# Writes tests/rancurv/data/rancurv_hardy_ref.csv (case,quantity,value).
#
# The cbpp logistic random intercept, its objective by integrate() per herd
# (rancurv_cbpp_integral.R): at the start values, at a narrow random effect
# (s2u = 0.01, where a coarse rule fails) and minimised tightly (BFGS with
# the numDeriv gradient, from glmer's estimates at nAGQ = 25); the standard
# errors come from numDeriv's Hessian.
suppressMessages({library(lme4); library(numDeriv)})
source("tests/reference/rancurv_cbpp_integral.R")
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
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
