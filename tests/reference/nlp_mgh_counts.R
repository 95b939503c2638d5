# Evaluation counts of R's optimizers on the More-Garbow-Hillstrom problems
# of tests/nlp/mgh.h (f = half the sum of squared residuals) from the
# standard starts, with gradients J'r (numDeriv Jacobian) and numDeriv Hessians:
#   optim BFGS          (compare with the quasi-Newton technique)
#   nlminb, gradient    (quasi-Newton of the PORT library)
#   nlminb, g + Hessian (trust-region Newton of the PORT library; compare
#                        with the Newton and trust-region techniques)
# Writes tests/nlp/data/mgh_r_counts.csv:
#   problem,method,f,nf,ng,iter   (iter NA where R does not report it)
# Run from the repository root: Rscript tests/reference/nlp_mgh_counts.R
library(numDeriv)

mk <- function(name, x0, r) list(name = name, x0 = x0, r = r)
probs <- list(
  mk("Rosenbrock", c(-1.2, 1), function(x) c(10 * (x[2] - x[1]^2), 1 - x[1])),
  mk("PowellSingular", c(3, -1, 0, 1), function(x)
    c(x[1] + 10 * x[2], sqrt(5) * (x[3] - x[4]), (x[2] - 2 * x[3])^2, sqrt(10) * (x[1] - x[4])^2)),
  mk("Wood", c(-3, -1, -3, -1), function(x)
    c(10 * (x[2] - x[1]^2), 1 - x[1], sqrt(90) * (x[4] - x[3]^2), 1 - x[3],
      sqrt(10) * (x[2] + x[4] - 2), (x[2] - x[4]) / sqrt(10))),
  mk("HelicalValley", c(-1, 0.5, 0.3), function(x) {
    th <- (if (x[1] > 0) atan(x[2] / x[1]) else atan(x[2] / x[1]) + pi) / (2 * pi)
    if (x[1] == 0) th <- if (x[2] >= 0) 0.25 else -0.25
    c(10 * (x[3] - 10 * th), 10 * (sqrt(x[1]^2 + x[2]^2) - 1), x[3])
  }),
  mk("BrownBadlyScaled", c(1, 1), function(x) c(x[1] - 1e6, x[2] - 2e-6, x[1] * x[2] - 2)),
  mk("Beale", c(1, 1), function(x) c(1.5, 2.25, 2.625) - x[1] * (1 - x[2]^(1:3))),
  mk("Gaussian", c(0.4, 1, 0), function(x) {
    y <- c(0.0009, 0.0044, 0.0175, 0.0540, 0.1295, 0.2420, 0.3521, 0.3989,
           0.3521, 0.2420, 0.1295, 0.0540, 0.0175, 0.0044, 0.0009)
    u <- (8 - (1:15)) / 2 - x[3]
    x[1] * exp(-x[2] * u^2 / 2) - y
  }),
  mk("Box3D", c(0, 10, 20), function(x) {
    t <- 0.1 * (1:10)
    exp(-t * x[1]) - exp(-t * x[2]) - x[3] * (exp(-t) - exp(-10 * t))
  })
)

rows <- list()
for (p in probs) {
  f <- function(x) 0.5 * sum(p$r(x)^2)
  g <- function(x) { J <- jacobian(p$r, x); drop(crossprod(J, p$r(x))) }
  h <- function(x) hessian(f, x)
  cnt <- new.env(); cnt$f <- 0; cnt$g <- 0
  fc <- function(x) { cnt$f <- cnt$f + 1; f(x) }
  gc <- function(x) { cnt$g <- cnt$g + 1; g(x) }
  o <- optim(p$x0, fc, gc, method = "BFGS", control = list(maxit = 1000, reltol = 1e-12))
  rows[[length(rows) + 1]] <- data.frame(problem = p$name, method = "optim_BFGS", f = o$value,
                                         nf = o$counts[["function"]], ng = o$counts[["gradient"]], iter = NA)
  n1 <- nlminb(p$x0, f, g, control = list(iter.max = 1000, eval.max = 2000))
  rows[[length(rows) + 1]] <- data.frame(problem = p$name, method = "nlminb_g", f = n1$objective,
                                         nf = n1$evaluations[["function"]], ng = n1$evaluations[["gradient"]],
                                         iter = n1$iterations)
  n2 <- nlminb(p$x0, f, g, h, control = list(iter.max = 1000, eval.max = 2000))
  rows[[length(rows) + 1]] <- data.frame(problem = p$name, method = "nlminb_gh", f = n2$objective,
                                         nf = n2$evaluations[["function"]], ng = n2$evaluations[["gradient"]],
                                         iter = n2$iterations)
}
out <- do.call(rbind, rows)
write.csv(out, "tests/nlp/data/mgh_r_counts.csv", row.names = FALSE, quote = FALSE)
print(out)
