# Optima and Lagrange multipliers of degenerate linearly constrained
# problems used by tests/nlp/znlpact_test.cc: Hock-Schittkowski problems
# with an added constraint that is active at the optimum but linearly
# dependent on the other active ones, so that the active set must defer it.
# Constraints are written A x >= b (rows; the first meq are equalities
# A x = b), with bounds lb <= x <= ub.
#  - The optimum x and f come from quadprog::solve.QP on the problem with
#    the added row, or are the published optimum where the Hessian is only
#    semidefinite (HS53); the added row is checked to be active at x.
#  - The multipliers are those of the KKT system over the independent
#    active constraints (the added row, which is deferred, has multiplier
#    0): grad f(x*) = sum lambda_i a_i, solved exactly (checked), with the
#    inequality multipliers nonnegative (checked).
# Writes tests/nlp/data/hs_degenerate.csv with lines
#   problem,kind,index,value
# kind x (optimum), f (value), row / lb / ub (multiplier of row i, lower or
# upper bound of x_i; 0 when inactive or deferred). Indices are 0-based.
# Run from the repository root: Rscript tests/reference/nlp_hs_degenerate.R
library(quadprog)

out <- list()
emit <- function(name, kind, idx, val)
  out[[length(out) + 1]] <<- data.frame(problem = name, kind = kind, index = idx, value = val)

# f = c0 - dvec'x + 0.5 x'Dx; drop: the row left out of the KKT system
# (the deferred one); x: the published optimum (else quadprog's).
# drop_lb: a lower bound left out instead (deferred; drop = 0 then).
solve_case <- function(name, D, dvec, c0, A, b, meq, lb, ub, drop, x = NULL, drop_lb = 0) {
  n <- ncol(D); m <- nrow(A)
  il <- which(is.finite(lb)); iu <- which(is.finite(ub))
  if (is.null(x)) {
    Amat <- rbind(A, diag(n)[il, , drop = FALSE], -diag(n)[iu, , drop = FALSE])
    bvec <- c(b, lb[il], -ub[iu])
    x <- solve.QP(D, dvec, t(Amat), bvec, meq = meq)$solution
  }
  f <- c0 - sum(dvec * x) + 0.5 * sum(x * (D %*% x))
  r <- drop(A %*% x) - b
  stopifnot(all(r >= -1e-9), all(abs(r[seq_len(meq)]) <= 1e-9))
  if (drop > 0) stopifnot(abs(r[drop]) <= 1e-9)  # the deferred row is active at x
  if (drop_lb > 0) stopifnot(abs(x[drop_lb] - lb[drop_lb]) <= 1e-9)
  g <- drop(D %*% x) - dvec
  tol <- 1e-9
  ar <- setdiff(which(abs(r) <= tol * (abs(b) + 1)), drop)
  al <- setdiff(which(is.finite(lb) & abs(x - lb) <= tol * (abs(lb) + 1)), drop_lb)
  au <- which(is.finite(ub) & abs(ub - x) <= tol * (abs(ub) + 1))
  N <- cbind(t(A[ar, , drop = FALSE]), diag(n)[, al, drop = FALSE], -diag(n)[, au, drop = FALSE])
  if (ncol(N) > 0) {
    stopifnot(qr(N)$rank == ncol(N))  # independent: unique multipliers
    lam <- qr.solve(N, g)
  } else {
    lam <- numeric(0)
  }
  stopifnot(max(abs(N %*% lam - g), abs(g) * (ncol(N) == 0)) < 1e-9)
  ineq <- c(ar > meq, rep(TRUE, length(al) + length(au)))
  stopifnot(all(lam[ineq] >= -1e-9))
  lr <- numeric(m); ll <- numeric(n); lu <- numeric(n)
  lr[ar] <- lam[seq_along(ar)]
  ll[al] <- lam[length(ar) + seq_along(al)]
  lu[au] <- lam[length(ar) + length(al) + seq_along(au)]
  for (i in seq_len(n)) emit(name, "x", i - 1, x[i])
  emit(name, "f", 0, f)
  for (i in seq_len(m)) emit(name, "row", i - 1, lr[i])
  for (i in seq_len(n)) emit(name, "lb", i - 1, ll[i])
  for (i in seq_len(n)) emit(name, "ub", i - 1, lu[i])
}

# HS76 with row 3 = row 0 + e3: -x1 - 2 x2 - x4 >= -5, active at the
# optimum together with row 0 and the bound x3 >= 0 (three normals in a
# two-dimensional span).
D76 <- matrix(0, 4, 4); diag(D76) <- c(2, 1, 2, 1); D76[1, 3] <- D76[3, 1] <- -1; D76[3, 4] <- D76[4, 3] <- 1
A76 <- rbind(c(-1, -2, -1, -1), c(-3, -1, -2, 1), c(0, 1, 4, 0), c(-1, -2, 0, -1))
solve_case("HS76D", D76, c(1, 3, -1, 1), 0, A76, c(-5, -4, 1.5, -5), 0, rep(0, 4), rep(Inf, 4), drop = 4)

# HS53 with a fourth equality, the sum of the first two
# (x1 + 3 x2 + x3 + x4 - 2 x5 = 0): dependent on them from the start.
# Published optimum (-33, 11, 27, -5, 11) / 43, f = 176 / 43.
D53 <- matrix(0, 5, 5)
D53[1, 1] <- 2; D53[1, 2] <- D53[2, 1] <- -2; D53[2, 2] <- 4; D53[2, 3] <- D53[3, 2] <- 2; D53[3, 3] <- 2
D53[4, 4] <- 2; D53[5, 5] <- 2
A53 <- rbind(c(1, 3, 0, 0, 0), c(0, 0, 1, 1, -2), c(0, 1, 0, 0, -1), c(1, 3, 1, 1, -2))
solve_case("HS53D", D53, c(0, 4, 4, 2, 2), 6, A53, c(0, 0, 0, 0), 4, rep(-10, 5), rep(10, 5), drop = 4,
           x = c(-33, 11, 27, -5, 11) / 43)

# A bound that coincides with a linear constraint: (x1 - 1)^2 + (x2 + 1)^2
# with x2 >= 0 both as a bound and as the row 3 x2 >= 0; the row is
# deferred behind the bound.
solve_case("BNDROW", diag(c(2, 2)), c(2, -2), 2, matrix(c(0, 3), 1), 0, 0, c(-Inf, 0), c(Inf, Inf), drop = 1)

# The same bound and row with (x1 - 1)^2 + (x2 - 1)^2 from (0.5, 0): the
# bound is released at the start, the row that waited behind it joins and
# is released in turn; the optimum (1, 1) is interior.
solve_case("BNDREL", diag(c(2, 2)), c(2, 2), 2, matrix(c(0, 3), 1), 0, 0, c(-Inf, 0), c(Inf, Inf), drop = 0)

# Two equalities x1 + x2 = 1 and x1 - x2 = 1 fix the point (1, 0); the
# bound x2 >= 0 found there is dependent on them and is deferred. The
# objective (x1 - 3)^2 + (x2 + 1)^2.
solve_case("EQBND", diag(c(2, 2)), c(6, -2), 10, rbind(c(1, 1), c(1, -1)), c(1, 1), 2, c(-Inf, 0), c(Inf, Inf),
           drop = 0, drop_lb = 2)

res <- do.call(rbind, out)
write.csv(res, "tests/nlp/data/hs_degenerate.csv", row.names = FALSE, quote = FALSE)
