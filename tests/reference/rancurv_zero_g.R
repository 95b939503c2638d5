# References for a random-intercept variance whose maximum likelihood is
# 0. Run from the repository root:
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
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_zero_ref.csv", row.names = FALSE, quote = FALSE)
