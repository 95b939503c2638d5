# Lagrange multipliers of two small quadratic problems whose optimum lies on
# a bound with a zero multiplier (a degenerate vertex), used by
# tests/nlp/znlptech_test.cc to check the multipliers the optimizer reports
# for the active set of its final status check.
#   DEG1: min x1^2 + (x2 + 1)^2        s.t. x1 >= 0, x2 >= 0
#         optimum (0, 0); the bound on x2 holds with multiplier 2, the bound
#         on x1 with multiplier 0.
#   DEG2: min (x1 - 1)^2 + (x2 - 2)^2  s.t. -x1 - x2 >= -2, x1 <= 0.5
#         optimum (0.5, 1.5); the row holds with multiplier 1, the upper
#         bound on x1 with multiplier 0.
# quadprog::solve.QP solves them (f = -dvec'x + x'Dx/2 + c0; constraints
# t(Amat) x >= bvec); its Lagrangian gives the multipliers, checked against
# the KKT system grad f = sum lambda_i a_i over all constraints.
# Prints lines  problem,kind,index,value  (kind x, row, lb, ub; 0-based),
# the fixture of the test.
# Run from the repository root: Rscript tests/reference/nlp_final_multipliers.R
library(quadprog)

show <- function(name, kind, v)
  for (i in seq_along(v)) cat(sprintf("%s,%s,%d,%.15g\n", name, kind, i - 1, v[i]))

# DEG1
D <- diag(2, 2); dvec <- c(0, -2)
A <- diag(2); b <- c(0, 0)
s <- solve.QP(D, dvec, A, b)
g <- D %*% s$solution - dvec
stopifnot(max(abs(g - A %*% s$Lagrangian)) < 1e-12)
show("DEG1", "x", s$solution)
show("DEG1", "lb", s$Lagrangian)

# DEG2: row -x1 - x2 >= -2, upper bound x1 <= 0.5 as -x1 >= -0.5.
D <- diag(2, 2); dvec <- c(2, 4)
A <- cbind(c(-1, -1), c(-1, 0)); b <- c(-2, -0.5)
s <- solve.QP(D, dvec, A, b)
g <- D %*% s$solution - dvec
stopifnot(max(abs(g - A %*% s$Lagrangian)) < 1e-12)
show("DEG2", "x", s$solution)
show("DEG2", "row", s$Lagrangian[1])
show("DEG2", "ub", c(s$Lagrangian[2], 0))
