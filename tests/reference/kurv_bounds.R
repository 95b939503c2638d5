# Bounded KURV fits written out: the solution on the active constraint, the
# Lagrange multiplier from the KKT condition g = A' lambda (g the gradient
# row -J'r, half the gradient of the sum of squares; A the constraint row),
# the standard errors of the free directions with sigma^2 = SSE / (N - p +
# active), and nlminb with the bound as a check of the solution.
# Run: Rscript tests/reference/kurv_bounds.R
y <- c(10.07, 14.73, 17.94, 23.93, 29.61, 35.18, 40.02, 44.82, 50.76, 55.05, 61.01, 66.40, 75.47, 81.78)
x <- c(77.6, 114.9, 141.1, 190.8, 239.9, 289.0, 332.8, 378.4, 434.8, 477.3, 536.8, 593.1, 689.1, 760.0)
p <- function(...) cat(sprintf("%s\n", paste(sprintf("%.15g", c(...)), collapse = " ")))

# 1. b1 <= 200 on the model b1 (1 - exp(-b2 x)): b1 = 200, b2 minimises the
# sum of squares alone. Constraint c = 200 - b1 >= 0, A = (-1, 0):
# lambda = -g_1 = sum r (1 - exp(-b2 x)).
# The fit with b1 held at its bound: b2 minimises the sum of squares alone.
on_bound <- function(b1) {
  b2 <- optimize(function(b2) sum((y - b1 * (1 - exp(-b2 * x)))^2), c(5e-4, 9e-4), tol = 1e-16)$minimum
  for (k in 1:5) {  # Newton polish of the one-parameter normal equation
    f <- b1 * (1 - exp(-b2 * x)); j <- b1 * x * exp(-b2 * x); r <- y - f
    b2 <- b2 + sum(j * r) / sum(j * j)
  }
  f <- b1 * (1 - exp(-b2 * x)); j <- b1 * x * exp(-b2 * x); r <- y - f
  s2 <- sum(r^2) / (length(y) - 1)
  c(b2, sqrt(s2 / sum(j * j)), sum(r^2), sum(r * (1 - exp(-b2 * x))))
}
cat("misra b1<=200: b2 se_b2 sse lambda\n")
p(on_bound(200))
o <- nlminb(c(150, 1e-4), function(q) sum((y - q[1] * (1 - exp(-q[2] * x)))^2), upper = c(200, Inf))
cat("nlminb:\n"); p(o$par)

# 2. b <= a on the line a + b x (x = 1..8): the fit on a = b is a (1 + x).
# Constraint c = a - b >= 0, A = (1, -1): lambda = g_a = -sum r.
xl <- 1:8
yl <- c(4.2, 6.8, 10.3, 12.9, 16.2, 18.8, 22.1, 25.3)
fit <- lm(yl ~ 0 + I(1 + xl))
a <- unname(coef(fit)); r <- resid(fit)
cat("line b<=a: a se_a sse lambda\n")
p(a, summary(fit)$coef[1, 2], sum(r^2), -sum(r))
o <- nlminb(c(0, 0), function(q) sum((yl - q[1] - q[2] * xl)^2), gradient = NULL)
cat("unconstrained (b > a there):\n"); p(o$par)

# 3. b1 <= 230 on Misra1a (the DUD case): as in 1, with the bound at 230.
cat("misra b1<=230: b2 se_b2 sse lambda\n")
p(on_bound(230))
o <- nlminb(c(150, 1e-4), function(q) sum((y - q[1] * (1 - exp(-q[2] * x)))^2), upper = c(230, Inf),
            control = list(rel.tol = 1e-15, eval.max = 1000, iter.max = 1000))
cat("nlminb:\n"); p(o$par, o$objective)
