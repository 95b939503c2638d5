# Reference values of tests/famlin/famlin_proc_e2e_test.cc's covariates
# with a large offset or a small spread: a column a x + b fitted in place
# of x. Run:
#   Rscript tests/reference/famlin_offset.R > tests/famlin/famlin_offset_ref.h
#
# Each model is fitted on x itself (a well-conditioned design) by glm
# (epsilon 1e-14, then polished by Newton steps); the estimates and covariance of the column a x + b
# follow exactly: slope b1 / a, intercept b0 - b1 b / a, and the covariance
# through the same linear map. GEE with an independent working correlation
# (clusters of four records): those estimates with the empirical
# covariance B^-1 M B^-1, B = X'WX, M the sum over clusters of U U' with
# U = sum x (y - mu) of the cluster (canonical links). glm on the column
# itself agrees to the digits its QR keeps (printed as comments).
set.seed(20240612)
n <- 24
x <- round(runif(n, -1, 2), 2)
yp <- rpois(n, exp(0.3 + 0.7 * x))
yb <- rbinom(n, 1, plogis(-0.4 + 1.1 * x))
id <- rep(1:6, each = 4)
d <- data.frame(x, yp, yb, id)
ctl <- glm.control(epsilon = 1e-14, maxit = 100)
shifts <- list(c(1, 0), c(0.01, 1000), c(1e4, 2e9), c(1e-6, 5), c(3, -1e6))
map <- function(a, b) matrix(c(1, 0, -b / a, 1 / a), 2, 2)  # (b0, b1) -> (intercept, slope) of a x + b

cat("// Reference fits of a column a x + b, printed by tests/reference/famlin_offset.R.\n")
cat("#pragma once\n\nnamespace famlin_offset_ref {\n\n")
cat("// x yp yb id, one observation a line.\nconstexpr const char* kData =\n")
for (i in seq_len(n)) cat(sprintf("    \"%s %d %d %d\\n\"\n", format(x[i], nsmall = 2), yp[i], yb[i], id[i]))
cat(";\n\n")
cat("struct Shift {\n  double a, b;\n};\n")
cat("constexpr Shift kShifts[] = {\n")
for (s in shifts) cat(sprintf("    {%.17g, %.17g},\n", s[1], s[2]))
cat("};\n\n")
cat("// Per model and shift: intercept and slope, then their standard errors.\n")
cat("struct Fit {\n  double est[2], se[2];\n};\n")
fits <- list(
  Poisson = glm(yp ~ x, poisson, d, control = ctl),
  Logit = glm(yb ~ x, binomial, d, control = ctl),
  GeeInd = glm(yp ~ x, poisson, d, control = ctl))
stopifnot(all(sapply(fits, function(m) m$converged)))
# glm's estimates polished by Newton steps (canonical links: the
# information X'WX with W the variance function at the means), and the
# covariance at the polished estimates (vcov holds the weights of glm's
# last iteration, about sqrt(epsilon) away).
newton <- function(m) {
  X <- model.matrix(m); y <- m$y; b <- coef(m); fam <- family(m)
  for (k in 1:5) {
    mu <- fam$linkinv(drop(X %*% b))
    b <- b + drop(solve(crossprod(X, fam$variance(mu) * X), crossprod(X, y - mu)))
  }
  mu <- fam$linkinv(drop(X %*% b))
  list(b = b, X = X, mu = mu, V = solve(crossprod(X, fam$variance(mu) * X)))
}
for (name in names(fits)) {
  m <- fits[[name]]
  nw <- newton(m)
  V <- nw$V
  if (name == "GeeInd") {
    U <- rowsum(nw$X * (d$yp - nw$mu), d$id)
    V <- V %*% crossprod(U) %*% V
  }
  cat(sprintf("constexpr Fit k%s[] = {\n", name))
  for (s in shifts) {
    T <- map(s[1], s[2])
    est <- drop(T %*% nw$b)
    se <- sqrt(diag(T %*% V %*% t(T)))
    cat(sprintf("    {{%.17g, %.17g}, {%.17g, %.17g}},\n", est[1], est[2], se[1], se[2]))
    if (name != "GeeInd") {
      # (its own convergence test stops short of 1e-14 on such a column)
      d$X <- s[1] * d$x + s[2]
      r <- suppressWarnings(glm(update(formula(m), . ~ X), family(m), d, control = ctl))
      cat(sprintf("    // glm on the column: estimates within %.1e, errors within %.1e (relative)\n",
                  max(abs(coef(r) / est - 1)), max(abs(sqrt(diag(vcov(r))) / se - 1))))
    }
  }
  cat("};\n")
}
cat("\n}  // namespace famlin_offset_ref\n")
