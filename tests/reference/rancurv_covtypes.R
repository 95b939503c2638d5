# References for RANCURV's covariance types (COVARIANCE= 1 to 6):
#   Rscript tests/reference/rancurv_covtypes.R
# Writes tests/rancurv/data/rancurv_covtypes_ref.csv (case,quantity,value).
#
# Two models of the Orange trees whose mean is linear in the random effect,
# so that each tree's marginal likelihood is a multivariate normal density
# (every number of quadrature points gives it exactly):
#   line:   circumference ~ N(b1 + b2 age + u, s2e), u ~ N(0, s2u);
#   growth: circumference ~ N((b1 + u) / (1 + exp(-(age - b2) / b3)), s2e),
#           u ~ N(0, s2u).
# Each is minimised tightly; at the optimum f_t, the tree's negative log
# likelihood, its gradient J_t (numDeriv::jacobian) and the Hessian H of
# sum f_t (numDeriv::hessian) give the covariance of each type, with the
# crossproduct M = sum J_t J_t' and the alternative A = sum J_t J_t' / f_t:
#   1 H^-1 M H^-1, 2 H^-1, 3 A^-1 / N, 4 H^-1 A H^-1 / N, 5 M^-1,
#   6 A^-1 M A^-1,
# N the number of observations used (35, the divisor of VARDEF=N; the
# degrees of freedom of the t tests, trees less one or DF=, do not enter). The
# growth model has as many parameters as trees: its M and A are singular,
# and only types 1, 2 and 4 are given.
suppressMessages(library(numDeriv))
out <- "tests/rancurv/data"
rows <- list()
add <- function(case, what, v) rows[[length(rows) + 1]] <<- data.frame(case = case, quantity = what, value = sprintf("%.15g", v))
o <- read.csv(file.path(out, "orange.csv"))
trees <- unique(o$Tree)
mvn <- function(y, m, V) 0.5 * (length(y) * log(2 * pi) + as.numeric(determinant(V)$modulus) + sum((y - m) * solve(V, y - m)))
models <- list(
  line = list(start = c(17.4, 0.106, 1000, 60), f = function(p, x) {
    z <- rep(1, nrow(x)); mvn(x$circumference, p[1] + p[2] * x$age, p[3] * z %*% t(z) + diag(p[4], nrow(x)))
  }),
  growth = list(start = c(192, 728, 348, 1000, 61.5), f = function(p, x) {
    z <- 1 / (1 + exp(-(x$age - p[2]) / p[3]))
    mvn(x$circumference, p[1] * z, p[4] * z %*% t(z) + diag(p[5], nrow(x)))
  }))
for (name in names(models)) {
  m <- models[[name]]
  terms <- function(p) sapply(trees, function(t) m$f(p, o[o$Tree == t, ]))
  total <- function(p) sum(terms(p))
  sc <- abs(m$start)
  lower <- ifelse(seq_along(sc) > length(sc) - 2, 1e-6, -Inf)
  obj <- function(q) total(q * sc)
  fit <- nlminb(m$start / sc, obj, function(q) grad(obj, q), lower = lower,
                control = list(rel.tol = 1e-15, x.tol = 1e-15, eval.max = 5000, iter.max = 5000))
  # Newton steps polish the optimum to the gradient's rounding.
  q <- fit$par
  for (k in 1:5) q <- q - solve(hessian(obj, q), grad(obj, q))
  p <- q * sc
  cat(sprintf("%s: -2LL %.10f, largest gradient %.2g\n", name, 2 * total(p), max(abs(grad(total, p)))))
  J <- jacobian(terms, p)
  H <- hessian(total, p)
  f <- terms(p)
  M <- t(J) %*% J
  A <- t(J) %*% (J / f)
  N <- nrow(o)
  # With as many parameters as trees the terms' gradients, which sum to
  # zero at the optimum, span one dimension less: M and A are singular and
  # only the types whose outer matrix is H are formed.
  Hi <- solve(H)
  V <- list(Hi %*% M %*% Hi, Hi, NULL, Hi %*% A %*% Hi / N, NULL, NULL)
  if (length(p) < length(trees)) {
    Ai <- solve(A)
    V[[3]] <- Ai / N; V[[5]] <- solve(M); V[[6]] <- Ai %*% M %*% Ai
  }
  add(name, "m2ll", 2 * total(p))
  for (k in seq_along(p)) add(name, paste0("est", k), p[k])
  for (type in 1:6) if (!is.null(V[[type]])) for (k in seq_along(p)) add(name, paste0("cov", type, "_se", k), sqrt(V[[type]][k, k]))
}
write.csv(do.call(rbind, rows), file.path(out, "rancurv_covtypes_ref.csv"), row.names = FALSE, quote = FALSE)
