# The More-Garbow-Hillstrom problems as residual functions with their
# standard starts (f = 0.5 sum r_i^2), shared by the reference scripts.
res <- list(
  Rosenbrock = list(x0 = c(-1.2, 1), r = function(x) c(10 * (x[2] - x[1]^2), 1 - x[1])),
  PowellSingular = list(x0 = c(3, -1, 0, 1), r = function(x)
    c(x[1] + 10 * x[2], sqrt(5) * (x[3] - x[4]), (x[2] - 2 * x[3])^2, sqrt(10) * (x[1] - x[4])^2)),
  Wood = list(x0 = c(-3, -1, -3, -1), r = function(x)
    c(10 * (x[2] - x[1]^2), 1 - x[1], sqrt(90) * (x[4] - x[3]^2), 1 - x[3],
      sqrt(10) * (x[2] + x[4] - 2), (x[2] - x[4]) / sqrt(10))),
  HelicalValley = list(x0 = c(-1, 0.5, 0.3), r = function(x) {
    th <- atan(x[2] / x[1]) / (2 * pi) + ifelse(x[1] < 0, 0.5, 0)
    c(10 * (x[3] - 10 * th), 10 * (sqrt(x[1]^2 + x[2]^2) - 1), x[3])
  }),
  BrownBadlyScaled = list(x0 = c(1, 1), r = function(x) c(x[1] - 1e6, x[2] - 2e-6, x[1] * x[2] - 2)),
  Beale = list(x0 = c(1, 1), r = function(x) {
    y <- c(1.5, 2.25, 2.625)
    y - x[1] * (1 - x[2]^(1:3))
  }),
  Gaussian = list(x0 = c(0.4, 1, 0), r = function(x) {
    y <- c(0.0009, 0.0044, 0.0175, 0.0540, 0.1295, 0.2420, 0.3521, 0.3989,
           0.3521, 0.2420, 0.1295, 0.0540, 0.0175, 0.0044, 0.0009)
    t <- (8 - (1:15)) / 2
    x[1] * exp(-x[2] * (t - x[3])^2 / 2) - y
  }),
  Box3D = list(x0 = c(0, 10, 20), r = function(x) {
    t <- 0.1 * (1:10)
    exp(-t * x[1]) - exp(-t * x[2]) - x[3] * (exp(-t) - exp(-10 * t))
  })
)
