# References for the grid of start values of RANCURV. Run from the
# repository root:
#   Rscript tests/reference/rancurv_grid.R
# Writes tests/rancurv/data/rancurv_grid_ref.csv (case,quantity,value).
#
# The cbpp logistic random intercept, minus its log marginal likelihood by
# integrate() per herd (rancurv_cbpp_integral.R) at each point of the grid
# b1 in {-1.5, -1}, s2u in {0.2, 0.5, 0.8} (b2 = b3 = -1, b4 = -1.5), the
# first parameter varying fastest; then the points in ascending order of
# the objective (their grid numbers counted from 1).
source("tests/reference/rancurv_cbpp_integral.R")
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
g <- expand.grid(b1 = c(-1.5, -1), s2u = c(0.2, 0.5, 0.8))
v <- sapply(seq_len(nrow(g)), function(k) nll(c(g$b1[k], -1, -1, -1.5, g$s2u[k])))
for (k in seq_along(v)) add("grid", paste0("nll", k), v[k])
o <- order(v)
for (k in seq_along(o)) add("grid", paste0("rank", k), o[k])
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_grid_ref.csv", row.names = FALSE, quote = FALSE)
