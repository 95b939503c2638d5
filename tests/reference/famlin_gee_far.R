# Reference values of the far-covariate case of
# tests/famlin/famlin_gee_e2e_test.cc: a gamma response with a log link on
# a CLASS variable g crossed with a covariate x (y = g x g*x), clusters of
# three records, independent working correlation (the GLM estimates with
# the empirical covariance). The LS-means of g are the linear predictor at
# the mean of x; their standard errors are from geepack's empirical
# covariance. The test moves x by 1e8, which changes neither.
# Run:
#   Rscript tests/reference/famlin_gee_far.R > tests/famlin/famlin_gee_far_ref.h
suppressMessages(library(geepack))
set.seed(21)
d <- expand.grid(rep = 1:4, x = 1:5, g = 1:3)
d$id <- (seq_len(nrow(d)) - 1) %/% 3 + 1
d$y <- round(exp(0.5 + 0.1 * d$x + 0.2 * d$g) * rgamma(nrow(d), 4, 4), 4)
d$gf <- factor(d$g)
f <- geeglm(y ~ gf * x, family = Gamma(link = "log"), data = d, id = id, corstr = "independence")
nd <- data.frame(gf = factor(1:3, levels = 1:3), x = mean(d$x))
X0 <- model.matrix(~ gf * x, nd)
est <- as.vector(X0 %*% coef(f))
se <- sqrt(diag(X0 %*% vcov(f) %*% t(X0)))
num <- function(v) formatC(v, digits = 17, format = "g")
vec <- function(v) paste(sapply(v, num), collapse = ", ")
cat("// Reference values of tests/famlin/famlin_gee_e2e_test.cc (far covariate),\n")
cat("// printed by tests/reference/famlin_gee_far.R (geepack).\n#pragma once\n\nnamespace famlin_gee_far_ref {\n\n")
cat("// id g x y\n")
cat(sprintf("constexpr char kData[] = \"%s\";\n", paste(sprintf("%d %d %d %.4f", d$id, d$g, d$x, d$y), collapse = "\\n")))
cat(sprintf("constexpr double kLsMean[3] = {%s};\n", vec(est)))
cat(sprintf("constexpr double kLsMeanSe[3] = {%s};\n\n", vec(se)))
cat("}  // namespace famlin_gee_far_ref\n")
