# Reference values of the predicted values' and least-squares means'
# standard errors of FAMLIN fits whose covariate lies far from 0 (x + 1e8),
# checked by tests/famlin/famlin_analysis_e2e_test.cc. Shifting x leaves the
# model, its predictions and their standard errors as they are, so glm
# fits the same rounded values of x + 1e8 less 1e8 and predict.glm gives
# the standard errors (se.fit) of the linear predictors; a least-squares
# mean of g is the linear predictor at its level with x at its mean.
# Fits: the weighted normal model (identity link) with the dispersion of
# the maximum-likelihood scale (the weighted residual sum of squares over
# n), and the gamma model with the reciprocal link and Pearson's
# dispersion (as summary.glm's).
#
# Run from the repository root:
#   Rscript tests/reference/famlin_far_covariate.R > tests/famlin/famlin_far_covariate_ref.h
d <- read.table(text = "
a 0.66 1.324 1.08
b 3.98 4.336 1.94
c 2.10 4.599 1.55
a 1.25 2.811 1.64
b 2.67 3.219 1.41
c 2.80 4.270 1.54
a 2.91 3.514 0.66
b 3.71 3.182 0.72
c 3.32 2.314 0.67
a 1.62 1.954 1.05
b 0.79 2.487 1.50
c 1.18 1.762 1.69
a 3.42 3.336 1.30
b 0.20 1.085 1.99
c 3.73 2.308 1.10
a 3.01 2.981 1.27
b 1.96 1.583 0.90
c 3.39 3.354 1.45
a 2.31 2.038 1.73
b 2.08 5.744 1.19
c 0.31 2.691 1.33
a 0.78 2.275 1.79
b 1.96 2.537 0.96
c 3.92 11.127 1.19
a 0.86 0.621 0.54
b 1.83 2.010 0.69
c 2.70 5.045 1.17
a 1.53 1.549 1.34
b 2.79 1.946 1.01
c 2.40 3.252 0.76
a 2.40 1.044 0.82
b 2.17 2.263 1.06
c 3.54 4.421 1.28
a 2.07 3.394 1.09
b 3.90 10.334 0.90
c 3.11 3.395 1.70", col.names = c("g", "x", "y", "w"))
d$g <- factor(d$g)
d$xs <- (d$x + 1e8) - 1e8   # the values FAMLIN reads, less the shift
ctl <- glm.control(epsilon = 1e-15, maxit = 100)
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
emit <- function(name, v) cat(sprintf("constexpr double %s[] = {%s};\n", name, num(v)))

normal <- glm(y ~ g + xs, family = gaussian, weights = w, data = d, control = ctl)
phi <- sum(d$w * residuals(normal, type = "response")^2) / nrow(d)
at <- data.frame(g = factor(c("a", "b", "c")), xs = mean(d$xs))
gamma <- glm(y ~ g + xs, family = Gamma, data = d, control = ctl)

cat("// Printed by tests/reference/famlin_far_covariate.R; do not edit.\n#pragma once\n\n")
cat("namespace famlin_far_covariate_ref {\n\n")
cat("// The weighted normal fit: each observation's linear predictor's standard\n")
cat("// error, and the least-squares means of g (a, b, c) with theirs.\n")
emit("kNormalStd", predict(normal, se.fit = TRUE, dispersion = phi)$se.fit)
lsm <- predict(normal, newdata = at, se.fit = TRUE, dispersion = phi)
emit("kNormalLsmeans", lsm$fit)
emit("kNormalLsmeansSe", lsm$se.fit)
cat("// The gamma fit (reciprocal link, Pearson's dispersion).\n")
emit("kGammaStd", predict(gamma, se.fit = TRUE)$se.fit)
cat("\n}  // namespace famlin_far_covariate_ref\n")
