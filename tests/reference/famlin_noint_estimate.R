# Reference values of ESTIMATE and CONTRAST with an intercept term under
# NOINT, checked by tests/famlin/famlin_proc_e2e_test.cc: Poisson counts y
# in three groups g against x, model g x without an intercept. The held
# intercept (0) is filled in over g as an intercept term is: 'intercept 1'
# is the mean of the three group effects, 'intercept 1 g 1 0 0' the effect
# of a. The contrast 'intercept 1' by likelihood ratio: the fit with the
# group effects summing to 0. glm with epsilon 1e-14.
# Run:
#   Rscript tests/reference/famlin_noint_estimate.R > tests/famlin/famlin_noint_estimate_ref.h
v <- scan(text = "a 1.51 5  a 3.69 7  a 3.97 10  a 3.91 5  a 0.95 2  a 0.43 0  a 0.16 1  a 2.91 6  a 0.52 2  a 1.6 0  b 0.94 3  b 1.39 5  b 3.62 10  b 2.53 7  b 2.7 4  b 3.88 4  b 2.24 1  b 2.22 2  b 2.97 3  b 1.48 5  c 0.69 1  c 2.78 7  c 0.57 0  c 0.32 3  c 1.72 4  c 0.32 3  c 3.88 21  c 2 5  c 1.22 3  c 3.64 20  ", what = "", quiet = TRUE)
d <- data.frame(g = factor(v[c(TRUE, FALSE, FALSE)]), x = as.numeric(v[c(FALSE, TRUE, FALSE)]),
                y = as.numeric(v[c(FALSE, FALSE, TRUE)]))
num <- function(v) formatC(v, digits = 17, format = "g")
ctl <- glm.control(epsilon = 1e-14, maxit = 100)
f <- glm(y ~ 0 + g + x, poisson, d, control = ctl)
l <- c(1, 1, 1, 0) / 3
mean <- sum(l * coef(f))
meanSe <- sqrt(drop(t(l) %*% vcov(f) %*% l))
ia <- as.numeric(d$g == "a"); ib <- as.numeric(d$g == "b"); ic <- as.numeric(d$g == "c")
r <- glm(y ~ 0 + I(ia - ic) + I(ib - ic) + x, poisson, d, control = ctl)
cat("// Reference values of tests/famlin/famlin_proc_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_noint_estimate.R (glm).\n#pragma once\n\nnamespace famlin_noint_estimate_ref {\n\n")
cat(sprintf("constexpr const char* kData = \"%s\";\n", "a 1.51 5  a 3.69 7  a 3.97 10  a 3.91 5  a 0.95 2  a 0.43 0  a 0.16 1  a 2.91 6  a 0.52 2  a 1.6 0  b 0.94 3  b 1.39 5  b 3.62 10  b 2.53 7  b 2.7 4  b 3.88 4  b 2.24 1  b 2.22 2  b 2.97 3  b 1.48 5  c 0.69 1  c 2.78 7  c 0.57 0  c 0.32 3  c 1.72 4  c 0.32 3  c 3.88 21  c 2 5  c 1.22 3  c 3.64 20  "))
cat("// The mean of the group effects, its error; the effect of a, its error.\n")
cat(sprintf("constexpr double kMean = %s, kMeanSe = %s;\n", num(mean), num(meanSe)))
cat(sprintf("constexpr double kA = %s, kASe = %s;\n", num(coef(f)[["ga"]]), num(sqrt(vcov(f)["ga", "ga"]))))
cat("// The likelihood ratio of the group effects' mean 0.\n")
cat(sprintf("constexpr double kLrMean = %s;\n", num(deviance(r) - deviance(f))))
cat("\n}  // namespace famlin_noint_estimate_ref\n")
