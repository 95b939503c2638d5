# Optima of the convex quadratic programs in tests/numeric/znewrap_test.cc:
# minimise 0.5 x'Dx - d'x under bounds or linear constraints, by
# quadprog::solve.QP (constraints t(A) x >= b, the first meq equalities).
#   Rscript tests/reference/newton_qp.R
options(digits = 17)
library(quadprog)
D1 <- matrix(c(4, 1, 0, 0, 1, 3, 1, 0, 0, 1, 5, 2, 0, 0, 2, 4), 4, 4)
show <- function(name, s) cat(name, formatC(s$solution, digits = 17, format = "g"), "\n")
# bounds: lower (-1, -1, 0, -2), upper (1, 1, 1, 0.5)
A <- cbind(diag(4), -diag(4))
show("bounds", solve.QP(D1, c(8, -6, 10, 3), A, c(-1, -1, 0, -2, -1, -1, -1, -0.5), 0))
# simplex: sum x = 1, x >= 0, x1 - x2 >= 0.1
A <- cbind(rep(1, 4), diag(4), c(1, -1, 0, 0))
show("simplex", solve.QP(D1, c(1, 2, 3, 4), A, c(1, 0, 0, 0, 0, 0.1), 1))
# three inequalities: x1 + x2 >= 2, -x3 >= -0.5, x1 - x3 >= -1
D3 <- matrix(c(2, 0.5, 0, 0.5, 1, 0.2, 0, 0.2, 3), 3, 3)
A <- cbind(c(1, 1, 0), c(0, 0, -1), c(1, 0, -1))
show("inequalities", solve.QP(D3, c(-1, 4, 2), A, c(2, -0.5, -1), 0))
