# References for the grid of start values of RANCURV. Run from the
# repository root:
#   Rscript tests/reference/rancurv_grid.R
# Writes tests/rancurv/data/rancurv_grid_ref.csv (case,quantity,value).
#
# cbpp (lme4), the logistic random intercept of rancurv_hardy.R: minus the
# log marginal likelihood by integrate() per herd at each point of the grid
# b1 in {-1.5, -1}, s2u in {0.2, 0.5, 0.8} (b2 = b3 = -1, b4 = -1.5), the
# first parameter varying fastest; then the points in ascending order of
# the objective (their grid numbers counted from 1).
suppressMessages(library(lme4))
d <- cbpp
d$herd <- as.integer(d$herd); d$period <- as.integer(d$period)
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
nll <- function(par) {
  b <- par[1:4]; s2 <- par[5]; tot <- 0
  for (h in unique(d$herd)) {
    x <- d[d$herd == h, ]; eta0 <- b[1] + c(0, b[2:4])[x$period]
    f <- function(u) sapply(u, function(v) exp(sum(dbinom(x$incidence, x$size, plogis(eta0 + v), log = TRUE)) +
                                                 dnorm(v, 0, sqrt(s2), log = TRUE)))
    s <- sqrt(s2)
    tot <- tot + log(integrate(f, -12 * s, 12 * s, rel.tol = 1e-13, subdivisions = 1000L)$value)
  }
  -tot
}
g <- expand.grid(b1 = c(-1.5, -1), s2u = c(0.2, 0.5, 0.8))
v <- sapply(seq_len(nrow(g)), function(k) nll(c(g$b1[k], -1, -1, -1.5, g$s2u[k])))
for (k in seq_along(v)) add("grid", paste0("nll", k), v[k])
o <- order(v)
for (k in seq_along(o)) add("grid", paste0("rank", k), o[k])
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_grid_ref.csv", row.names = FALSE, quote = FALSE)
