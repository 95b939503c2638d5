# The spread of importance sampling over seeds: the Poisson random
# intercept of the epilepsy counts at fixed parameters, per subject the
# empirical Bayes mode u and negative Hessian H, 50 draws u + a z / sqrt(H)
# with the same standard normal z for every subject (common deviates),
# -2 log L from the mean of the weights; ten seeds of R's generator give
# the spread of the rule with a = sqrt 2 (the default scale) and a = 1
# (QSCALEFAC=0.7071...), against the exact -2 log L (adaptive Gauss-Hermite
# with 40 points, exact to 1e-10). Run from the repository root:
#   Rscript tests/reference/rancurv_isamp_spread.R
# Writes tests/rancurv/data/rancurv_isamp_spread_ref.csv (case,quantity,value).
d <- read.csv("tests/rancurv/data/epil.csv")
p <- c(1.5, -0.3, 0.9, 0, 0.25)
prep <- lapply(split(d, d$subject), function(s) {
  eta0 <- p[1] + p[2] * s$trt + p[3] * s$lbase + p[4] * s$v
  h <- function(u) sum(dpois(s$y, exp(eta0 + u), log = TRUE)) + dnorm(u, 0, sqrt(p[5]), log = TRUE)
  u <- 0
  for (k in 1:60) { m <- exp(eta0 + u); u <- u + (sum(s$y - m) - u / p[5]) / (sum(m) + 1 / p[5]) }
  list(h = h, u = u, H = sum(exp(eta0 + u)) + 1 / p[5])
})
est <- function(z, a) {
  tot <- 0
  for (P in prep) {
    sd <- a / sqrt(P$H); uu <- P$u + sd * z
    lw <- sapply(uu, P$h) - dnorm(uu, P$u, sd, log = TRUE); m <- max(lw)
    tot <- tot + m + log(mean(exp(lw - m)))
  }
  -2 * tot
}
gh <- function(Q) { J <- matrix(0, Q, Q); for (i in 1:(Q - 1)) J[i, i + 1] <- J[i + 1, i] <- sqrt(i / 2)
  e <- eigen(J, symmetric = TRUE); list(z = e$values, w = sqrt(pi) * e$vectors[1, ]^2) }
g <- gh(40)
exact <- -2 * sum(sapply(prep, function(P) { s <- sqrt(2 / P$H)
  v <- log(g$w) + g$z^2 + sapply(P$u + s * g$z, P$h); log(s) + max(v) + log(sum(exp(v - max(v)))) }))
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
add("isamp", "exact_m2ll", exact)
for (a in c(sqrt(2), 1)) {
  r <- sapply(1:10, function(seed) { set.seed(seed); est(rnorm(50), a) })
  k <- if (a == 1) "laplace" else "default"
  add(k, "mean", mean(r)); add(k, "sd", sd(r))
}
write.csv(do.call(rbind, rows), "tests/rancurv/data/rancurv_isamp_spread_ref.csv", row.names = FALSE, quote = FALSE)
