# References for random-effect covariances at or beyond the boundary: a
# variance whose maximum likelihood is 0, and an indefinite covariance for
# the first-order method. Run from the repository root:
#   Rscript tests/reference/rancurv_zero_g.R
# Writes tests/rancurv/data/rancurv_zero_ref.csv (case,quantity,value).
#
# Eight counts in four subjects, each subject's pair (2, 3) or (3, 2): the
# subjects' means carry no variation beyond the Poisson's, so that the
# variance of a normal random intercept on the log scale goes to its bound
# 0, where the model is the Poisson with one mean: its maximum is the mean
# 2.5 (b0 = ln 2.5), -2 log likelihood -2 sum log dpois(y, 2.5). At the
# bound the derivative of the marginal log likelihood by the variance is
# (1/2) sum over subjects of (sum (y - 2.5))^2 - sum 2.5 = -10 (the Gaussian
# identity at G = 0): the bound holds.
y <- c(2, 3, 3, 2, 2, 3, 3, 2)
s <- rep(1:4, each = 2)
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
add("zero", "m2ll", -2 * sum(dpois(y, 2.5, log = TRUE)))
add("zero", "b0", log(2.5))
g <- sapply(split(y - 2.5, s), sum)
add("zero", "grad_s2", -(0.5 * sum(g^2 - 2 * 2.5)))

# The first-order method with a covariance that is not positive
# semidefinite, G = [1 1.5; 1.5 1] (eigenvalues 2.5 and -0.5), of a random
# intercept and slope in x: the linearized model's y ~ N(X b, Z G Z' +
# 0.8 I) by subject is a normal likelihood as long as each V = Z G Z' +
# 0.8 I is positive definite, as it is for these x (the data of
# tests/rancurv/data/state.csv, mean 0.5 + 0.2 x).
d <- read.csv("tests/rancurv/data/state.csv")
G <- matrix(c(1, 1.5, 1.5, 1), 2)
nn <- 0
for (s in unique(d$s)) {
  x <- d[d$s == s, ]; Z <- cbind(1, x$x)
  V <- Z %*% G %*% t(Z) + 0.8 * diag(nrow(x))
  stopifnot(min(eigen(V)$values) > 0)
  nn <- nn - mvtnorm::dmvnorm(x$y, 0.5 + 0.2 * x$x, V, log = TRUE)
}
add("firo_indefinite", "nll", nn)
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_zero_ref.csv", row.names = FALSE, quote = FALSE)
