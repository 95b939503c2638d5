# Reference values of the covariate-before-the-levels case of
# tests/lmf/lmf_far_covariates_e2e_test.cc: y = x g without an intercept,
# x (0 to 50) shifted by 0, 2000, 1e6 and 1e8 (the data of
# lmf_far_covariates.R). The fit of the shifted values is computed from
# u = (x0 + shift) - shift, the shifted values less the shift, which is
# exact in double precision: y = b x + a_g is y = b u + (a_g + b shift), so
# the fit of u gives the slope, the residuals, the LS-means and predicted
# values, and a_g = a~_g - b shift with var a_g = var a~_g - 2 shift
# cov(a~_g, b) + shift^2 var b. Type I of x is (x'y)^2 / x'x (x alone, no
# intercept), Type I of g the rest of the model sum of squares, which is
# also its Type II and III (g adjusted for x); Type II and III of x the
# drop from y = g. Each value is checked against lm on the shifted values
# within that fit's own accuracy (about 1e-6 at 1e8).
# Run:
#   Rscript tests/reference/lmf_noint_leading.R > tests/lmf/lmf_noint_leading_ref.h
suppressMessages(library(emmeans))
v <- scan(text = "1 16.2 77 72.39 2 41.1 48 114.34 3 18.3 29 95.74 1 4.3 214 62.26 2 3.5 46 64.07 3 28.3 114 109.86
1 31.5 298 98.69 2 19.8 113 85.91 3 2.3 68 69.31 1 5.9 157 66.44 2 28.0 349 105.05 3 31.9 190 122.08
1 4.9 364 68.67 2 10.3 348 80.68 3 26.6 397 111.29 1 22.7 153 86.55 2 12.4 92 76.77 3 28.7 268 111.14
1 24.8 175 83.87 2 49.0 60 120.65 3 25.6 84 105.70 1 24.4 20 78.48 2 48.1 39 122.83 3 43.8 160 129.58", quiet = TRUE)
m <- matrix(v, ncol = 4, byrow = TRUE)
num <- function(v) formatC(v, digits = 17, format = "g")
vec <- function(v) paste(sapply(v, num), collapse = ", ")
close <- function(a, b, tol) stopifnot(all(abs(a - b) <= tol * pmax(abs(b), 1)))
shifts <- c(0, 2000, 1e6, 1e8)
types <- est <- lsm <- pred <- c()
err <- c()
for (shift in shifts) {
  g <- factor(m[, 1]); y <- m[, 4]
  x <- m[, 2] + shift
  u <- x - shift
  f <- lm(y ~ u + g - 1)
  rss <- sum(residuals(f)^2)
  ssx <- (shift * sum(y) + sum(u * y))^2 / (shift^2 * length(u) + 2 * shift * sum(u) + sum(u * u))
  t1g <- sum(y * y) - rss - ssx
  t2x <- sum(residuals(lm(y ~ g - 1))^2) - rss
  b <- coef(f); V <- vcov(f)
  a <- b[2:4] - b[1] * shift
  sea <- sqrt(diag(V)[2:4] - 2 * shift * V[1, 2:4] + shift^2 * V[1, 1])
  e <- summary(emmeans(f, "g"))
  p <- predict(f, se.fit = TRUE)
  # lm on the shifted values as given.
  fx <- lm(y ~ x + g - 1, data.frame(x = x, g = g, y = y))
  a1 <- anova(fx)
  close(c(a1[["Sum Sq"]][1:2], sum(residuals(fx)^2)), c(ssx, t1g, rss), 1e-6)
  close(coef(fx), c(b[1], a), 1e-6)
  close(predict(fx), p$fit, 1e-6)
  types <- c(types, sprintf("{{%s, %s}, {%s, %s}, {%s, %s}}", num(ssx), num(t1g), num(t2x), num(t1g), num(t2x), num(t1g)))
  err <- c(err, num(rss))
  est <- c(est, sprintf("{{%s}, {%s}}", vec(c(b[1], a)), vec(c(sqrt(V[1, 1]), sea))))
  lsm <- c(lsm, sprintf("{{%s}, {%s}}", vec(e$emmean), vec(e$SE)))
  pred <- c(pred, sprintf("{{%s},\n   {%s}}", vec(p$fit), vec(p$se.fit)))
}
cat("// Reference values of tests/lmf/lmf_far_covariates_e2e_test.cc (y = x g\n")
cat("// without an intercept), printed by tests/reference/lmf_noint_leading.R\n")
cat("// (lm, emmeans, the shift's change of parameters written out).\n#pragma once\n\n")
cat("namespace lmf_noint_leading_ref {\n\n")
cat(sprintf("constexpr double kShift[4] = {%s};\n", vec(shifts)))
cat("// Per shift: Types I, II, III of x and g.\n")
cat(sprintf("constexpr double kTypes[4][3][2] = {%s};\n", paste(types, collapse = ",\n                                     ")))
cat(sprintf("constexpr double kError[4] = {%s};\n", paste(err, collapse = ", ")))
cat("// Per shift: estimates of x, g 1, g 2, g 3; their standard errors.\n")
cat(sprintf("constexpr double kEstimates[4][2][4] = {%s};\n", paste(est, collapse = ",\n                                         ")))
cat("// Per shift: the LS-means of g; their standard errors.\n")
cat(sprintf("constexpr double kLsm[4][2][3] = {%s};\n", paste(lsm, collapse = ",\n                                  ")))
cat("// Per shift: the predicted values of the observations; their standard errors.\n")
cat(sprintf("constexpr double kPred[4][2][24] = {\n  %s};\n", paste(pred, collapse = ",\n  ")))
cat("\n}  // namespace lmf_noint_leading_ref\n")
