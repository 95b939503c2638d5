# Reference values of the NOINT fits checked by
# tests/famlin/famlin_paths_e2e_test.cc: the intercept held at INTERCEPT=
# is the offset of glm (epsilon 1e-14) and of gee (independence working
# correlation, which gee fits as the estimating equations are written,
# with the robust covariance). Poisson counts y of 10 subjects s with three
# records each, a CLASS g and a covariate x.
# Run:
#   Rscript tests/reference/famlin_noint.R > tests/famlin/famlin_noint_ref.h
suppressMessages(library(gee))
d <- data.frame(
  s = rep(1:10, each = 3), g = rep(c("a", "b", "c"), 10),
  x = c(-0.03, 0.156, 0.318, 0.392, 0.512, 0.71, 0.83, 0.996, 1.149, 1.202, 1.357, 1.516, 1.637, 1.799, 1.907,
        2.039, 2.196, 2.384, 2.488, 2.655, 2.798, 2.919, 3.006, 3.145, 3.274, 3.446, 3.58, 3.771, 3.826, 4.045),
  y = c(1, 0, 1, 0, 0, 2, 2, 3, 1, 2, 5, 1, 4, 4, 5, 3, 6, 1, 5, 6, 3, 4, 9, 8, 8, 6, 3, 3, 5, 3))
num <- function(v) paste(formatC(v, digits = 17, format = "g"), collapse = ", ")
cat("// Reference values of tests/famlin/famlin_paths_e2e_test.cc, printed by\n")
cat("// tests/reference/famlin_noint.R (glm and gee with the held intercept as offset).\n")
cat("#pragma once\n\nnamespace famlin_noint_ref {\n\n")
cat("constexpr const char* kData =\n")
for (i in seq_len(nrow(d))) cat(sprintf("    \"%d %s %g %g\\n\"\n", d$s[i], d$g[i], d$x[i], d$y[i]))
cat("    ;\n\n")
# model y = g x / dist=poisson noint intercept=0.2: the columns g=a, b, c
# and x; LS-means of g at the mean of x, with the held intercept.
f <- glm(y ~ g + x - 1 + offset(rep(0.2, nrow(d))), poisson, d, control = glm.control(epsilon = 1e-14, maxit = 100))
cat("// Estimates and standard errors of g=a, g=b, g=c and x (intercept held at 0.2).\n")
cat(sprintf("constexpr double kEstimates[] = {%s};\n", num(coef(f))))
cat(sprintf("constexpr double kStdErrs[] = {%s};\n", num(sqrt(diag(vcov(f))))))
L <- cbind(diag(3), mean(d$x))
cat("// LS-means of g (on the linear predictor) and their standard errors.\n")
cat(sprintf("constexpr double kLsmeans[] = {%s};\n", num(0.2 + drop(L %*% coef(f)))))
cat(sprintf("constexpr double kLsmeanErrs[] = {%s};\n", num(sqrt(diag(L %*% vcov(f) %*% t(L))))))
# model y = x / dist=poisson noint; repeated subject=s / intercept=0.1: GEE
# with the intercept held at 0.1 (independence).
invisible(capture.output(ge <- gee(y ~ x - 1 + offset(rep(0.1, nrow(d))), id = s, data = d, family = poisson,
                                   corstr = "independence", tol = 1e-13, silent = TRUE)))
cat("// GEE (independence) of x with the intercept held at 0.1: estimate and empirical standard error.\n")
cat(sprintf("constexpr double kGeeX = %s, kGeeXErr = %s;\n", num(coef(ge)), num(sqrt(ge$robust.variance[1, 1]))))
cat("\n}  // namespace famlin_noint_ref\n")
