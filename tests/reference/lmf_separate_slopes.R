# Reference values of the separate-slopes models checked by
# tests/lmf/lmfcon_e2e_test.cc (SeparateSlopesFarFromZero): a CLASS variable
# g crossed with a covariate, y = g x g*x and y = g g*x, on the data of
# tests/reference/lmf_covariate_offset.R. The covariate is also given as
# x + 1e8, which must give the same tests, slopes, LS-means and predictions
# (only the test of g at x = 0, Type II beside g*x, moves with the shift).
# lm, anova (Type I), the Type II sums of squares as differences of residual
# sums of squares, the slopes and their standard errors from vcov, the
# LS-means at the mean of x and their standard errors, and the predicted
# values with their standard errors (predict, se.fit).
# Run:
#   Rscript tests/reference/lmf_separate_slopes.R > tests/lmf/lmf_separate_slopes_ref.h
v <- scan(text = "a 3.96 6.77  a 1.59 3.5  a 0.46 3.7  a 0.28 2.55  a 0.97 2.15  a 3.17 4.32  a 1.36 3.08  a 3.89 5.8  b 0.66 4.12  b 1.84 4.97  b 0.69 4.47  b 0.93 2.77  b 3.09 6.36  b 0.39 3.44  b 1.81 4.97  b 0.34 3.69  c 2.24 4.22  c 0.03 1.85  c 3.94 6.51  c 1.27 4.15  c 2.56 5.41  c 1.18 3.48  c 3.99 6.89  c 3.62 6.31  ", what = "", quiet = TRUE)
d <- data.frame(g = factor(v[c(TRUE, FALSE, FALSE)]), x = as.numeric(v[c(FALSE, TRUE, FALSE)]),
                y = as.numeric(v[c(FALSE, FALSE, TRUE)]))
num <- function(v) formatC(v, digits = 17, format = "g")
vec <- function(v) paste(sapply(v, num), collapse = ", ")
rss <- function(f) sum(residuals(f)^2)
f <- lm(y ~ g * x, d)
a1 <- anova(f)
# Type II: x beside g (g*x contains x); g*x beside g and x.
ss2 <- c(rss(lm(y ~ g, d)) - rss(lm(y ~ g + x, d)), rss(lm(y ~ g + x, d)) - rss(f))
b <- coef(f)
V <- vcov(f)
# Slope of level a, and of a less b (a is the reference level: -(gb:x)).
la <- c(0, 0, 0, 1, 0, 0)
lab <- c(0, 0, 0, 0, -1, 0)
slopes <- c(sum(la * b), sum(lab * b))
slopeSe <- sqrt(c(la %*% V %*% la, lab %*% V %*% lab))
lsmRows <- function(f, xb) {
  nd <- data.frame(g = factor(levels(d$g), levels = levels(d$g)), x = xb)
  predict(f, nd, se.fit = TRUE)
}
lsm <- lsmRows(f, mean(d$x))
# a less b at x = 2: (1, 0, 0, 2, 0, 0) - (1, 1, 0, 2, 2, 0).
lat2 <- c(0, -1, 0, 0, -2, 0)
at2 <- c(sum(lat2 * b), sqrt(lat2 %*% V %*% lat2))
p <- predict(f, se.fit = TRUE)
# y = g g*x: the intercepts of the levels and their own slopes.
f2 <- lm(y ~ g + g:x, d)
a2 <- anova(f2)
lsm2 <- lsmRows(f2, mean(d$x))
cat("// Reference values of tests/lmf/lmfcon_e2e_test.cc, printed by\n")
cat("// tests/reference/lmf_separate_slopes.R (lm, anova, vcov, predict).\n#pragma once\n\nnamespace lmf_separate_slopes_ref {\n\n")
cat("// y = g x g*x: Type I SS of g, x, g*x; Type II of x and g*x; the error SS.\n")
cat(sprintf("constexpr double kSs1[3] = {%s};\n", vec(a1[["Sum Sq"]][1:3])))
cat(sprintf("constexpr double kSs2[2] = {%s};\n", vec(ss2)))
cat(sprintf("constexpr double kErrorSs = %s;\n", num(a1[["Sum Sq"]][4])))
cat("// The slope of level a and a's less b's, with their standard errors.\n")
cat(sprintf("constexpr double kSlopes[2] = {%s};\n", vec(slopes)))
cat(sprintf("constexpr double kSlopeSe[2] = {%s};\n", vec(slopeSe)))
cat("// a less b at x = 2 and its standard error.\n")
cat(sprintf("constexpr double kAbAt2[2] = {%s};\n", vec(at2)))
cat("// LS-means of g at the mean of x and their standard errors.\n")
cat(sprintf("constexpr double kLsMeans[3] = {%s};\n", vec(lsm$fit)))
cat(sprintf("constexpr double kLsMeanSe[3] = {%s};\n", vec(lsm$se.fit)))
cat("// Predicted values and their standard errors, observation by observation.\n")
cat(sprintf("constexpr double kPred[24] = {%s};\n", vec(p$fit)))
cat(sprintf("constexpr double kPredSe[24] = {%s};\n", vec(p$se.fit)))
cat("// y = g g*x: Type I SS of g and g*x, the error SS, the LS-means and their errors.\n")
cat(sprintf("constexpr double kSs1Nested[2] = {%s};\n", vec(a2[["Sum Sq"]][1:2])))
cat(sprintf("constexpr double kErrorSsNested = %s;\n", num(a2[["Sum Sq"]][3])))
cat(sprintf("constexpr double kLsMeansNested[3] = {%s};\n", vec(lsm2$fit)))
cat(sprintf("constexpr double kLsMeanSeNested[3] = {%s};\n", vec(lsm2$se.fit)))
cat("\n}  // namespace lmf_separate_slopes_ref\n")
