# Reference values of the ABSORB case of tests/lmf/lmf_far_covariates_e2e_test.cc:
# groups id (two in each level of g, three records each) absorbed, slopes
# of a covariate x within the levels of g (y = x g*x). The sums of squares
# of Type I, from anova of the fit with the groups as a factor, do not
# depend on x's location; the test gives x + 1e6.
# Run:
#   Rscript tests/reference/lmf_absorb_far.R > tests/lmf/lmf_absorb_far_ref.h
set.seed(31)
d <- data.frame(id = rep(1:6, each = 3), g = rep(1:3, each = 6), x = round(runif(18, 0, 50), 1))
d$y <- round(100 + 3 * d$id + (0.8 + 0.3 * d$g) * d$x + rnorm(18), 2)
f <- lm(y ~ factor(id) + x + factor(g):x, d)
a <- anova(f)
num <- function(v) formatC(v, digits = 17, format = "g")
cat("// Reference values of tests/lmf/lmf_far_covariates_e2e_test.cc (ABSORB),\n")
cat("// printed by tests/reference/lmf_absorb_far.R (lm, anova).\n#pragma once\n\n")
cat("namespace lmf_absorb_far_ref {\n\n// id g x y\n")
cat(sprintf("constexpr char kData[] = \"%s\";\n", paste(sprintf("%d %d %.1f %.2f", d$id, d$g, d$x, d$y), collapse = "\\n")))
cat(sprintf("constexpr double kTypeI[2] = {%s, %s};  // x, g*x\n", num(a[2, "Sum Sq"]), num(a[3, "Sum Sq"])))
cat(sprintf("constexpr double kErrorSS = %s;\n\n", num(a[4, "Sum Sq"])))
cat("}  // namespace lmf_absorb_far_ref\n")
