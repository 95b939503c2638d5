# Reference values of SEMRA's fits whose optimum lies on a boundary: two
# factors of five variables by ML, where a unique variance is 0 at the
# global minimum (a Heywood case). The model Sigma = L L' + Psi with L in
# echelon form (l_12 = 0) and Psi >= 0; F = tr(S Sigma^-1) + ln|Sigma| -
# ln|S| - p is minimized by nlminb from 40 random starts, then by Newton
# steps with the unique variances at 0 held there, and the Karush-Kuhn-
# Tucker conditions are checked: the gradient of F vanishes in the free
# parameters and is positive in each unique variance held at 0.
#   heywood_hs_f       x4-x8 of the ability scores (tests/data/semra/hs.csv)
#   heywood_ability_f  general, picture, blocks, maze, reading of the
#                      ability covariances (examples/semra_cfa.qor)
# each with the number of unique variances at 0.
# Run from the repository root: Rscript tests/reference/semra_boundary.R
suppressMessages(library(numDeriv))
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))

hs <- read.csv("tests/data/semra/hs.csv", na.strings = ".")
ability <- matrix(c(24.641, 5.991, 33.520, 6.023, 20.755, 29.701,
                    5.991, 6.700, 18.137, 1.782, 4.936, 7.204,
                    33.520, 18.137, 149.831, 19.424, 31.430, 50.753,
                    6.023, 1.782, 19.424, 12.711, 4.757, 9.075,
                    20.755, 4.936, 31.430, 4.757, 52.604, 66.762,
                    29.701, 7.204, 50.753, 9.075, 66.762, 135.292), 6, 6)
heywood <- function(key, S) {
  p <- ncol(S)
  sigma <- function(t) {
    L <- matrix(0, p, 2)
    L[, 1] <- t[1:p]
    L[2:p, 2] <- t[(p + 1):(2 * p - 1)]
    L %*% t(L) + diag(t[(2 * p):(3 * p - 1)])
  }
  f <- function(t) {
    Sig <- sigma(t)
    ev <- eigen(Sig, symmetric = TRUE, only.values = TRUE)$values
    if (min(ev) <= 1e-10 * max(ev)) return(1e10)
    sum(diag(S %*% solve(Sig))) + determinant(Sig)$modulus[1] - determinant(S)$modulus[1] - p
  }
  psi <- (2 * p):(3 * p - 1)
  best <- NULL
  set.seed(1)
  for (k in 1:40) {
    t0 <- c(runif(2 * p - 1, 0.2, 1) * sqrt(mean(diag(S))), runif(p, 0.2, 0.8) * diag(S))
    r <- nlminb(t0, f, lower = c(rep(-Inf, 2 * p - 1), rep(0, p)),
                control = list(eval.max = 5000, iter.max = 5000, rel.tol = 1e-15))
    if (is.null(best) || r$objective < best$objective) best <- r
  }
  t <- best$par
  zero <- psi[t[psi] < 1e-6 * max(diag(S))]
  t[zero] <- 0
  free <- setdiff(seq_along(t), zero)
  g <- function(u) { v <- t; v[free] <- u; f(v) }
  u <- t[free]
  for (it in 1:20) u <- u - solve(hessian(g, u), grad(g, u))
  t[free] <- u
  stopifnot(length(zero) >= 1, max(abs(grad(g, u))) < 1e-9)
  # The one-sided derivative in each unique variance held at 0 is positive.
  for (j in zero) {
    h <- 1e-6 * S[j - 2 * p + 1, j - 2 * p + 1]
    v <- t
    v[j] <- h
    stopifnot(f(v) > f(t))
  }
  put(key, c(f(t), length(zero)))
}
heywood("heywood_hs_f", cov(hs[, paste0("x", 4:8)]))
heywood("heywood_ability_f", ability[1:5, 1:5])
writeLines(out, "tests/data/semra/ref_boundary.txt")
