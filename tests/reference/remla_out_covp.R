# Covariance-parameter tests and limits of REMLA, computed independently:
# REML estimates by optimising the restricted log likelihood written out
# here (checked against lme4 and nlme), the asymptotic covariance as twice
# the inverse of the numerical Hessian of -2 log L in the natural
# parameters, then Wald Z, one-sided p for variances, Satterthwaite
# chi-square limits for variances and Wald limits for the rest.
# Writes tests/remla/data/remla_out_covp_ref.inc.
suppressMessages({library(lme4); library(nlme); library(numDeriv)})

# Random intercept: 6 subjects, unbalanced.
ri <- data.frame(
  s = c(1,1,1,1, 2,2,2, 3,3,3,3,3, 4,4,4, 5,5,5,5, 6,6,6),
  x = c(1,2,3,4, 1,2,4, 1,2,3,4,5, 2,3,5, 1,3,4,5, 1,2,3),
  y = c(5.1,6.0,7.2,7.9, 3.2,4.1,6.3, 6.8,7.1,8.4,9.0,10.2, 4.4,5.0,6.9,
        5.5,6.6,7.9,8.1, 2.9,4.2,4.6))
# Repeated measures with AR(1) within subject: 5 subjects, 4 times.
ar <- data.frame(
  s = rep(1:5, each = 4), t = rep(1:4, 5),
  y = c(3.1,3.9,4.4,5.6, 2.2,2.4,3.5,3.3, 4.0,4.9,5.3,6.4,
        2.8,3.6,3.1,4.5, 3.5,3.2,4.6,5.1))

# The same with a separate AR(1) block per group of subjects (GROUP=).
ar$g <- ifelse(ar$s %% 2 == 1, 1, 2)

reml2 <- function(V, X, y) {
  Vi <- solve(V); A <- t(X) %*% Vi %*% X
  b <- solve(A, t(X) %*% Vi %*% y); r <- y - X %*% b
  as.numeric(determinant(V)$modulus + determinant(A)$modulus + t(r) %*% Vi %*% r +
             (length(y) - ncol(X)) * log(2 * pi))
}
V_ri <- function(th) {
  Z <- model.matrix(~ factor(ri$s) - 1)
  th[1] * Z %*% t(Z) + th[2] * diag(nrow(ri))
}
V_ar <- function(th) {
  V <- matrix(0, nrow(ar), nrow(ar))
  for (i in unique(ar$s)) {
    k <- which(ar$s == i)
    V[k, k] <- th[2] * th[1]^abs(outer(ar$t[k], ar$t[k], "-"))
  }
  V
}
V_grp <- function(th) {
  V <- matrix(0, nrow(ar), nrow(ar))
  for (i in unique(ar$s)) {
    k <- which(ar$s == i); o <- if (ar$g[k[1]] == 1) 0 else 2
    V[k, k] <- th[o + 1] * th[o + 2]^abs(outer(ar$t[k], ar$t[k], "-"))
  }
  V
}
cases <- list(
  list(name = "ri", X = cbind(1, ri$x), y = ri$y, V = V_ri, start = c(1, 0.5), lower = c(0, 1e-8),
       bounded = c(TRUE, TRUE), upper = c(Inf, Inf)),
  list(name = "ar", X = cbind(1, ar$t), y = ar$y, V = V_ar, start = c(0.3, 0.5), lower = c(-0.999, 1e-8),
       bounded = c(FALSE, TRUE), upper = c(0.999, Inf)),
  list(name = "grp", X = cbind(1, ar$t), y = ar$y, V = V_grp, start = c(0.5, 0.5, 1.5, 0.8),
       lower = c(1e-6, -0.99, 1e-6, -0.99), upper = c(Inf, 0.99, Inf, 0.99),
       bounded = c(TRUE, FALSE, TRUE, FALSE)))

# Start values from lme4 and nlme, polished by Newton steps on the REML
# objective written out above.
f1 <- lmer(y ~ x + (1 | s), data = ri, REML = TRUE)
cat("lme4 ri:", as.data.frame(VarCorr(f1))$vcov, "\n")
f2 <- gls(y ~ t, data = ar, correlation = corAR1(form = ~ t | s), method = "REML")
cat("nlme ar: rho", coef(f2$modelStruct$corStruct, unconstrained = FALSE), "s2", f2$sigma^2, "\n")

cases[[1]]$start <- as.data.frame(VarCorr(f1))$vcov
cases[[2]]$start <- c(coef(f2$modelStruct$corStruct, unconstrained = FALSE), f2$sigma^2)

out <- character()
for (cs in cases) {
  fn <- function(th) reml2(cs$V(th), cs$X, cs$y)
  th <- optim(cs$start, fn, method = "L-BFGS-B", lower = cs$lower, upper = cs$upper)$par
  for (it in 1:20) th <- th - solve(hessian(fn, th), grad(fn, th))
  cat(cs$name, "gradient", grad(fn, th), "\n")
  W <- 2 * solve(hessian(fn, th))
  se <- sqrt(diag(W)); z <- th / se
  p <- pchisq(z^2, 1, lower.tail = FALSE)
  p[cs$bounded] <- p[cs$bounded] / 2
  lo <- th - qnorm(0.975) * se; hi <- th + qnorm(0.975) * se
  nu <- 2 * z^2
  lo[cs$bounded] <- (nu * th / qchisq(0.975, nu))[cs$bounded]
  hi[cs$bounded] <- (nu * th / qchisq(0.025, nu))[cs$bounded]
  for (i in seq_along(th))
    out <- c(out, sprintf('    {"%s", %d, %.10g, %.10g, %.10g, %.10g, %.10g, %.10g},',
                          cs$name, i - 1, th[i], se[i], z[i], p[i], lo[i], hi[i]))
}
writeLines(c("// Written by tests/reference/remla_out_covp.R: model, row, estimate, StdErr,",
             "// ZValue, ProbZ, Lower, Upper.",
             "const RefCovp kCovpRef[] = {", out, "};"),
           "tests/remla/data/remla_out_covp_ref.inc")
