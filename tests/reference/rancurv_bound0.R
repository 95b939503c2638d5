# References for a random-intercept variance held at its lower bound. Run
# from the repository root:
#   Rscript tests/reference/rancurv_bound0.R
# Writes tests/rancurv/data/rancurv_bound0_ref.csv (case,quantity,value).
#
# The data (tests/rancurv/data/bound0.csv): 6 subjects of 5 records,
# y = 1 + 0.3 x + e with every subject's errors a permutation of the same
# five numbers, so that the subjects' means carry no variance and the
# maximum likelihood puts the random intercept's variance at 0. There the
# model is the fixed-effects model: for a normal response the linear model
# (ML variance RSS/n, standard errors sqrt(diag(vcov) (n-2)/n) and
# s2 sqrt(2/n)); for a t response with 4 degrees of freedom the t
# regression, minimised by BFGS, standard errors from numDeriv's Hessian.
suppressMessages(library(numDeriv))
d <- read.csv("tests/rancurv/data/bound0.csv")
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
n <- nrow(d)
g <- lm(y ~ x, data = d)
s2 <- sum(resid(g)^2) / n
add("normal", "m2ll", -2 * as.numeric(logLik(g)))
est <- c(coef(g), s2)
se <- c(sqrt(diag(vcov(g)) * (n - 2) / n), s2 * sqrt(2 / n))
for (i in 1:3) add("normal", paste0("est", i), est[i])
for (i in 1:3) add("normal", paste0("se", i), se[i])
nll <- function(th) {
  if (th[3] <= 0) return(Inf)
  -sum(dt((d$y - th[1] - th[2] * d$x) / sqrt(th[3]), 4, log = TRUE) - 0.5 * log(th[3]))
}
o <- optim(c(coef(g), s2), nll, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
o <- optim(o$par, nll, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
se <- sqrt(diag(solve(numDeriv::hessian(nll, o$par))))
add("t4", "m2ll", 2 * o$value)
for (i in 1:3) add("t4", paste0("est", i), o$par[i])
for (i in 1:3) add("t4", paste0("se", i), se[i])
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_bound0_ref.csv", row.names = FALSE, quote = FALSE)
