# Reference start points of the optimizer's feasible start under bounds and
# linear constraints, written out step by step in R for three small
# problems (rows a'x >= b, equalities first). The method: the point is
# clamped to the bounds (at the driver's start a parameter on or beyond a
# bound moves inside the box: a tenth of a box of width 4 or more); the
# working set (the equalities, or else the first violated constraint) is
# met by projecting x onto its affine set; then each violated constraint in
# turn is reached along the steepest ascent of its residual projected onto
# the null space of the active rows, the step cut by the bounds and the
# constraints before it; when that space is empty the active row with the
# most negative multiplier (of the residual's gradient) is released.
# Each problem's result differs from, or agrees with, the nearest feasible
# point (quadprog), which the method does not seek.
# Run from the repository root: Rscript tests/reference/nlp_feasible_start.R
suppressMessages(library(quadprog))
proj <- function(A, h) {           # h minus its part in the span of A's rows
  if (nrow(A) == 0) return(h)
  q <- qr.Q(qr(t(A)))
  drop(h - q %*% (t(q) %*% h))
}
onto <- function(A, b, x) drop(x - t(A) %*% solve(A %*% t(A), A %*% x - b))  # projection onto A x = b
nearest <- function(A, b, meq, x0, lo = NULL, up = NULL) {
  n <- length(x0)
  C <- t(A); bb <- b
  if (!is.null(lo)) { C <- cbind(C, diag(n), -diag(n)); bb <- c(bb, lo, -up) }
  solve.QP(diag(n), x0, C, bb, meq = meq)$solution
}
out <- character(0)
put <- function(key, v) out <<- c(out, paste(key, paste(sprintf("%.17g", v), collapse = " ")))

# 1. x1 >= 1, x1 + x2 >= 3 from (0, 0). The first row seeds the working
#    set: x goes to (1, 0); the second is reached along the null space of
#    the first, e2: x2 = 3 - 1.
A <- rbind(c(1, 0), c(1, 1)); b <- c(1, 3)
x <- onto(A[1, , drop = FALSE], b[1], c(0, 0))
d <- -proj(A[1, , drop = FALSE], -A[2, ])
x <- x + (b[2] - sum(A[2, ] * x)) / sum(A[2, ] * d) * d
stopifnot(all(A %*% x >= b - 1e-12))
put("fea_seed", x)
put("fea_seed_nearest", nearest(A, b, 0, c(0, 0)))

# 2. Bounds 0 <= x <= 10, x1 + x2 + x3 = 6, x1 - x2 >= 2, x3 <= 1 (the row
#    -x3 >= -1) from (-1, 0, 0): x1 lies below its bound, so the driver's
#    clamp moves every parameter at or below a bound a tenth into the box,
#    (1, 1, 1); the equality places it at (2, 2, 2); x1 - x2 >= 2 is reached
#    within the equality's null space (no bound cuts the step), then
#    x3 <= 1 within the null space of both.
A <- rbind(c(1, 1, 1), c(1, -1, 0), c(0, 0, -1)); b <- c(6, 2, -1)
lo <- rep(0, 3); up <- rep(10, 3)
x <- c(1, 1, 1)
x <- onto(A[1, , drop = FALSE], b[1], x)
for (j in 2:3) {
  d <- -proj(A[1:(j - 1), , drop = FALSE], -A[j, ])
  step <- (b[j] - sum(A[j, ] * x)) / sum(A[j, ] * d)
  cut <- min(ifelse(d < 0, (lo - x) / d, ifelse(d > 0, (up - x) / d, Inf)))
  stopifnot(step < cut)
  x <- x + step * d
}
stopifnot(abs(sum(x) - 6) < 1e-12, all(A[-1, ] %*% x >= b[-1] - 1e-12), all(x >= lo), all(x <= up))
put("fea_bounds", x)
put("fea_bounds_nearest", nearest(A, b, 1, c(-1, 0, 0), lo, up))

# 3. x1 + x2 >= 2, x1 - x2 >= 2, x2 >= 0.5 from (0, 0): the first two are
#    met at (2, 0) and leave no free direction; for the third the first row
#    has the negative multiplier and is released, and x2 rises along the
#    null space of the second.
A <- rbind(c(1, 1), c(1, -1), c(0, 1)); b <- c(2, 2, 0.5)
x <- onto(A[1, , drop = FALSE], b[1], c(0, 0))
d <- -proj(A[1, , drop = FALSE], -A[2, ])
x <- x + (b[2] - sum(A[2, ] * x)) / sum(A[2, ] * d) * d
lambda <- solve(t(A[1:2, ]), -A[3, ])
stopifnot(which.min(lambda) == 1, lambda[1] < 0)
d <- -proj(A[2, , drop = FALSE], -A[3, ])
x <- x + (b[3] - sum(A[3, ] * x)) / sum(A[3, ] * d) * d
stopifnot(all(A %*% x >= b - 1e-12))
put("fea_release", x)
put("fea_release_multipliers", lambda)
writeLines(out, "tests/nlp/data/feasible_start.txt")
