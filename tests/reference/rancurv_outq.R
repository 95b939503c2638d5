# References for the RANCURV test of OUTQ=. Run from the repository root:
#   Rscript tests/reference/rancurv_outq.R
# Writes tests/rancurv/data/rancurv_outq_ref.csv (case,quantity,value).
#
# The points of the rule the procedure writes: Gauss-Hermite for the
# kernel exp(-x^2) by Golub-Welsch (eigen() of the Jacobi matrix with
# off-diagonal sqrt(i / 2), weights sqrt(pi) times the squared first
# components), over two random effects the product rule with the first
# effect varying fastest; and for importance sampling the procedure's
# standard normal deviates (rancurv_draws.R) from the seed, point by point.
source("tests/reference/rancurv_draws.R")
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.17g", v))
gh <- function(Q) {
  if (Q == 1) return(list(x = 0, w = sqrt(pi)))
  J <- matrix(0, Q, Q); for (i in 1:(Q - 1)) J[i, i + 1] <- J[i + 1, i] <- sqrt(i / 2)
  e <- eigen(J, symmetric = TRUE); o <- order(e$values)
  list(x = e$values[o], w = sqrt(pi) * e$vectors[1, o]^2)
}
for (Q in c(1, 3, 4)) {
  g <- gh(Q); t <- 0
  for (k2 in 1:Q) for (k1 in 1:Q) {
    t <- t + 1; case <- sprintf("gh%d_%d", Q, t)
    add(case, "a1", g$x[k1]); add(case, "a2", g$x[k2]); add(case, "logw", log(g$w[k1]) + log(g$w[k2]))
  }
}
z <- deviates(8, 5)
for (t in 1:4) { add(sprintf("is4_%d", t), "a1", z[2 * t - 1]); add(sprintf("is4_%d", t), "a2", z[2 * t]) }
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_outq_ref.csv", row.names = FALSE, quote = FALSE)
