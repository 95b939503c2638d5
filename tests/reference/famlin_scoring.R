# Reference first steps of the FAMLIN gamma fit with the log link,
# z = x1 g, checked by tests/famlin/famlin_paths_e2e_test.cc. Run:
#   Rscript tests/reference/famlin_scoring.R > tests/famlin/famlin_scoring_ref.h
# The start is the weighted least-squares fit of the linearized response
# log z (unit working weights for the gamma variance with the log link).
# From it, Fisher scoring (SCORING= at least 1) takes the step
# (X'X)^-1 X'r with r = (z - mu) / mu; Newton-Raphson (SCORING=0) the step
# (X' diag(z / mu) X)^-1 X'r with the observed information.
source("tests/reference/famlin_data.R")
X  <- cbind(1, x1, g == 1, g == 2)
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
b0 <- drop(solve(crossprod(X), crossprod(X, log(z))))
mu <- exp(drop(X %*% b0))
r <- (z - mu) / mu
fisher <- b0 + drop(solve(crossprod(X), crossprod(X, r)))
newton <- b0 + drop(solve(crossprod(X, (z / mu) * X), crossprod(X, r)))
cat("// Printed by tests/reference/famlin_scoring.R; do not edit.\n#pragma once\n\nnamespace famlin_scoring_ref {\n\n")
cat("// Intercept, x1, g1, g2 (g3 aliased).\n")
cat(sprintf("constexpr double kStart[] = {%s};\n", num(b0)))
cat(sprintf("constexpr double kFisherStep[] = {%s};\n", num(fisher)))
cat(sprintf("constexpr double kNewtonStep[] = {%s};\n", num(newton)))
cat("\n}  // namespace famlin_scoring_ref\n")
