# References for RANCURV's covariance options: the covariance matrix of the
# estimates formed from the Hessian H of the negative log likelihood at the
# optimum by the rules the options select, written out here.
#   the default, COVARIANCE=H, SIGSQ= (not used by that kind)   H^-1
#   CFACTOR=c               c H^-1
#   DIAHES                  diag(1 / H_ii) (only the diagonal of H is formed)
#   a singularity option    H counts as singular; up to G4= parameters the
#   with COVSING=t          eigenvalue generalized inverse: V diag(g) V',
#                           g = 1/lambda, 0 where |lambda| <= t
#   G4= below the number    the dependency sweep: the columns of the scaled H
#   of parameters           (unit diagonal) are swept one at a time, the largest
#                           remaining diagonal first, while it exceeds the
#                           tolerance; the covariance is the inverse of H over
#                           the swept parameters, zero for the others
#   a Hessian singular by   its pseudo-inverse (one zero eigenvalue dropped)
#   the default tolerances
# The model is the cbpp logistic random intercept at 5 quadrature points
# (tests/reference/rancurv_cbpp_fit.R), the Hessian by numDeriv.
# Run from the repository root:
#   Rscript tests/reference/rancurv_covopt.R
# Writes tests/rancurv/data/rancurv_covopt_ref.csv (case,quantity,value).
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
source("tests/reference/rancurv_cbpp_fit.R")
th <- o$par
H <- numDeriv::hessian(nll, th)
n <- nrow(H)
put <- function(case, C) for (i in 1:n) for (j in 1:n) add(case, sprintf("cov%d%d", i, j), C[i, j])
for (i in 1:n) for (j in 1:n) add("hess", sprintf("h%d%d", i, j), H[i, j])
put("inverse", solve(H))
put("cfactor2", 2 * solve(H))
put("diahes", diag(1 / diag(H)))
# The eigenvalue generalized inverse with the tolerance between the two
# smallest eigenvalues: the smallest is set to zero.
e <- eigen(H, symmetric = TRUE)
for (i in 1:n) add("eigen", paste0("value", i), e$values[i])
tol <- sqrt(e$values[n] * e$values[n - 1])
add("covsing", "tol", tol)
g <- ifelse(abs(e$values) <= tol, 0, 1 / e$values)
put("covsing", e$vectors %*% diag(g) %*% t(e$vectors))
# The dependency sweep with VSINGULAR=0.95: in the scaled matrix R (unit
# diagonal) the remaining diagonal of column k after sweeping the set S is
# 1 - R[k,S] R[S,S]^-1 R[S,k]; the first of equal ones is taken.
R <- cov2cor(H); S <- integer(0)
repeat {
  left <- setdiff(1:n, S)
  rest <- sapply(left, function(k) if (length(S) == 0) 1 else 1 - R[k, S] %*% solve(R[S, S], R[S, k]))
  if (length(left) == 0 || max(rest) <= 0.95) break
  S <- c(S, left[which.max(rest)])
}
C <- matrix(0, n, n); C[S, S] <- solve(H[S, S])
put("g4", C)
cat("swept:", sort(S), "\n")
# A sixth parameter b5 that only shifts b1 (eta = b1 + ... + b5 + u): at
# any optimum the Hessian repeats b1's row and column for b5, its one zero
# eigenvalue dropped by the generalized inverse (the pseudo-inverse).
H6 <- H[c(1:5, 1), c(1:5, 1)]
C6 <- MASS::ginv(H6)
for (i in 1:6) for (j in 1:6) add("shift", sprintf("cov%d%d", i, j), C6[i, j])
add("shift", "m2ll", 2 * o$value)
out <- do.call(rbind, rows)
write.csv(out, "tests/rancurv/data/rancurv_covopt_ref.csv", row.names = FALSE, quote = FALSE)
