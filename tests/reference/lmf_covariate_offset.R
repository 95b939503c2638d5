# Reference values of the analysis of covariance y = g x with the covariate
# in other units, checked by tests/lmf/lmfcon_e2e_test.cc: x itself, 1e-6 x
# + 100 (values that agree in 8 digits) and x + 1e8 give the same tests,
# and slopes in the covariate's units. lm, anova (Type I), drop1 (Type II
# and III, with no interaction the same), the LS-means at the mean of x.
# Run:
#   Rscript tests/reference/lmf_covariate_offset.R > tests/lmf/lmf_covariate_offset_ref.h
v <- scan(text = "a 3.96 6.77  a 1.59 3.5  a 0.46 3.7  a 0.28 2.55  a 0.97 2.15  a 3.17 4.32  a 1.36 3.08  a 3.89 5.8  b 0.66 4.12  b 1.84 4.97  b 0.69 4.47  b 0.93 2.77  b 3.09 6.36  b 0.39 3.44  b 1.81 4.97  b 0.34 3.69  c 2.24 4.22  c 0.03 1.85  c 3.94 6.51  c 1.27 4.15  c 2.56 5.41  c 1.18 3.48  c 3.99 6.89  c 3.62 6.31  ", what = "", quiet = TRUE)
d <- data.frame(g = factor(v[c(TRUE, FALSE, FALSE)]), x = as.numeric(v[c(FALSE, TRUE, FALSE)]),
                y = as.numeric(v[c(FALSE, FALSE, TRUE)]))
num <- function(v) formatC(v, digits = 17, format = "g")
f <- lm(y ~ g + x, d)
a1 <- anova(f)
a3 <- drop1(f, test = "F")
s <- summary(f)$coefficients
# a is the reference level: a less b is -gb.
ab <- -coef(f)[["gb"]]
abSe <- sqrt(vcov(f)["gb", "gb"])
lsm <- sapply(levels(d$g), function(l) predict(f, data.frame(g = l, x = mean(d$x))))
cat("// Reference values of tests/lmf/lmfcon_e2e_test.cc, printed by\n")
cat("// tests/reference/lmf_covariate_offset.R (lm, anova, drop1).\n#pragma once\n\nnamespace lmf_covariate_offset_ref {\n\n")
cat(sprintf("constexpr const char* kData = \"%s\";\n", "a 3.96 6.77  a 1.59 3.5  a 0.46 3.7  a 0.28 2.55  a 0.97 2.15  a 3.17 4.32  a 1.36 3.08  a 3.89 5.8  b 0.66 4.12  b 1.84 4.97  b 0.69 4.47  b 0.93 2.77  b 3.09 6.36  b 0.39 3.44  b 1.81 4.97  b 0.34 3.69  c 2.24 4.22  c 0.03 1.85  c 3.94 6.51  c 1.27 4.15  c 2.56 5.41  c 1.18 3.48  c 3.99 6.89  c 3.62 6.31  "))
cat("// Type I and Type III sums of squares of g and x, and the error's.\n")
cat(sprintf("constexpr double kSs1[2] = {%s, %s};\n", num(a1[["Sum Sq"]][1]), num(a1[["Sum Sq"]][2])))
cat(sprintf("constexpr double kSs3[2] = {%s, %s};\n", num(a3[["Sum of Sq"]][2]), num(a3[["Sum of Sq"]][3])))
cat(sprintf("constexpr double kErrorSs = %s;\n", num(a1[["Sum Sq"]][3])))
cat("// The slope of x and its standard error; g a less b and its error.\n")
cat(sprintf("constexpr double kSlope = %s, kSlopeSe = %s;\n", num(s["x", 1]), num(s["x", 2])))
cat(sprintf("constexpr double kAb = %s, kAbSe = %s;\n", num(ab), num(abSe)))
cat(sprintf("constexpr double kLsMeans[3] = {%s, %s, %s};\n", num(lsm[1]), num(lsm[2]), num(lsm[3])))
cat("\n}  // namespace lmf_covariate_offset_ref\n")
