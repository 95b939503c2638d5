# Reference values of the Type 3 analysis of a classification crossed with a
# covariate far from 0, checked by tests/famlin/famlin_proc_e2e_test.cc:
# Poisson counts y in three groups g against x in [0, 4], model g x g*x,
# with x itself and with x + 1e8. The likelihood-ratio statistics of x and
# g*x do not depend on the covariate's origin; that of g tests the groups
# at covariate 0, so with x + 1e8 it is the fit with intercept mu + beta
# xb + gamma_g xb (the groups' intercepts at xb = 0 equal), written with the
# columns 1, x, I_a (1 + 1e-8 x), I_b (1 + 1e-8 x) that span it. glm with
# epsilon 1e-14.
# Run:
#   Rscript tests/reference/famlin_crossed_offset.R > tests/famlin/famlin_crossed_offset_ref.h
v <- scan(text = "a 1.51 5  a 3.69 7  a 3.97 10  a 3.91 5  a 0.95 2  a 0.43 0  a 0.16 1  a 2.91 6  a 0.52 2  a 1.6 0  b 0.94 3  b 1.39 5  b 3.62 10  b 2.53 7  b 2.7 4  b 3.88 4  b 2.24 1  b 2.22 2  b 2.97 3  b 1.48 5  c 0.69 1  c 2.78 7  c 0.57 0  c 0.32 3  c 1.72 4  c 0.32 3  c 3.88 21  c 2 5  c 1.22 3  c 3.64 20  ", what = "", quiet = TRUE)
d <- data.frame(g = v[c(TRUE, FALSE, FALSE)], x = as.numeric(v[c(FALSE, TRUE, FALSE)]),
                y = as.numeric(v[c(FALSE, FALSE, TRUE)]))
num <- function(v) formatC(v, digits = 17, format = "g")
ctl <- glm.control(epsilon = 1e-14, maxit = 100)
d$g <- relevel(factor(d$g), ref = "c")
full <- glm(y ~ g * x, poisson, d, control = ctl)
X <- model.matrix(~ g * x, d, contrasts.arg = list(g = "contr.sum"))
drop <- function(cols) glm.fit(X[, !(colnames(X) %in% cols), drop = FALSE], d$y, family = poisson(), control = ctl)$deviance - deviance(full)
lrG <- drop(c("g1", "g2"))
lrX <- drop("x")
lrGX <- drop(c("g1:x", "g2:x"))
u <- 1 + d$x * 1e-8
far <- glm(y ~ x + I((g == "a") * u) + I((g == "b") * u), poisson, d, control = ctl)
lrGFar <- deviance(far) - deviance(full)
cat("// Reference values of tests/famlin/famlin_proc_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_crossed_offset.R (glm).\n#pragma once\n\nnamespace famlin_crossed_offset_ref {\n\n")
cat(sprintf("constexpr const char* kData = \"%s\";\n", "a 1.51 5  a 3.69 7  a 3.97 10  a 3.91 5  a 0.95 2  a 0.43 0  a 0.16 1  a 2.91 6  a 0.52 2  a 1.6 0  b 0.94 3  b 1.39 5  b 3.62 10  b 2.53 7  b 2.7 4  b 3.88 4  b 2.24 1  b 2.22 2  b 2.97 3  b 1.48 5  c 0.69 1  c 2.78 7  c 0.57 0  c 0.32 3  c 1.72 4  c 0.32 3  c 3.88 21  c 2 5  c 1.22 3  c 3.64 20  "))
cat("// Likelihood-ratio statistics of g, x and g*x (x itself), and of g with\n// x + 1e8 (those of x and g*x are the same).\n")
cat(sprintf("constexpr double kLr[3] = {%s, %s, %s};\n", num(lrG), num(lrX), num(lrGX)))
cat(sprintf("constexpr double kLrGroupsFar = %s;\n", num(lrGFar)))
cat("// The slopes of x and of g*x at levels a and b (c the reference).\n")
b <- coef(full)
cat(sprintf("constexpr double kSlopes[3] = {%s, %s, %s};\n", num(b["x"]), num(b["ga:x"]), num(b["gb:x"])))
cat("\n}  // namespace famlin_crossed_offset_ref\n")
