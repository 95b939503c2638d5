# Rosenbrock residuals (10 (x1 - x0^2), 1 - x0), f = 0.5 sum r^2, under
# x0 + x1 <= 1: on the line x1 = 1 - x0 the problem is one-dimensional,
# solved by optimize to full precision.
# Run: Rscript tests/reference/nlp_lsq_bounds.R
f1 <- function(a) 0.5 * ((10 * (1 - a - a^2))^2 + (1 - a)^2)
o <- optimize(f1, c(0, 1), tol = 1e-15)
cat(sprintf("x0 %.15g x1 %.15g f %.15g\n", o$minimum, 1 - o$minimum, o$objective))
