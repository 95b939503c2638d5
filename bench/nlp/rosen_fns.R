# The extended Rosenbrock function in R, its gradient and its Hessian
# (block diagonal in 2 x 2 blocks; nlminb takes the full matrix), for the
# optimizer benchmarks' R sides (sourced from the repository root).
fr <- function(x) {
  i <- seq(1, length(x), 2)
  sum(100 * (x[i + 1] - x[i]^2)^2 + (1 - x[i])^2)
}
gr <- function(x) {
  i <- seq(1, length(x), 2)
  g <- numeric(length(x))
  g[i] <- -400 * x[i] * (x[i + 1] - x[i]^2) - 2 * (1 - x[i])
  g[i + 1] <- 200 * (x[i + 1] - x[i]^2)
  g
}
hs <- function(x) {
  i <- seq(1, length(x), 2)
  h <- matrix(0, length(x), length(x))
  h[cbind(i, i)] <- 1200 * x[i]^2 - 400 * x[i + 1] + 2
  h[cbind(i, i + 1)] <- -400 * x[i]
  h[cbind(i + 1, i)] <- -400 * x[i]
  h[cbind(i + 1, i + 1)] <- 200
  h
}
