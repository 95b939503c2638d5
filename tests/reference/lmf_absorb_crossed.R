# Reference values of the absorbed separate-slopes case of
# tests/lmf/lmf_far_covariates_e2e_test.cc: ABSORB id with y = g x g*x,
# the levels of g changing within the absorbed groups, x as given and
# x + 1e6. R fits id as a fixed factor: Type I from anova (terms in the
# model's order), Type II of g as the drop of the residual sum of squares
# from y = id x g:x (g beside the slopes: the levels compared at x = 0,
# which moves with the shift; R's fit at x + 1e6 holds it to about 1e-10),
# of x (against id and g: g*x contains x) and of g*x (which do not move)
# from the fit at x as given.
# Run:
#   Rscript tests/reference/lmf_absorb_crossed.R > tests/lmf/lmf_absorb_crossed_ref.h
v <- scan(text = "1 2 13.0 28.79 1 3 2.9 25.68 1 1 21.4 27.38 1 2 20.3 32.73 1 3 1.5 21.50 2 3 3.6 26.19 2 1 17.0 
27.68 2 2 8.9 25.32 2 3 25.1 45.56 2 1 15.9 25.69 3 1 39.1 46.25 3 2 11.6 31.26 3 3 5.8 30.91 3 
1 32.6 39.72 3 2 7.2 24.55 4 2 14.9 33.03 4 3 21.9 45.17 4 1 8.2 26.19 4 2 27.2 41.48 4 3 23.4 
46.48 5 3 18.1 42.39 5 1 28.0 43.18 5 2 9.8 30.68 5 3 35.0 55.90 5 1 29.2 39.20 6 1 4.7 33.26 6 
2 16.7 39.74 6 3 19.6 45.53 6 1 1.6 24.29 6 2 22.9 41.07 ", quiet = TRUE)
m <- matrix(v, ncol = 4, byrow = TRUE)
num <- function(v) formatC(v, digits = 17, format = "g")
vec <- function(v) paste(sapply(v, num), collapse = ", ")
rss <- function(f) sum(residuals(f)^2)
typeTwoG <- function(shift) {
  d <- data.frame(id = factor(m[, 1]), g = factor(m[, 2]), x = m[, 3] + shift, y = m[, 4])
  rss(lm(y ~ id + x + g:x, d)) - rss(lm(y ~ id + g + x + g:x, d))
}
d <- data.frame(id = factor(m[, 1]), g = factor(m[, 2]), x = m[, 3], y = m[, 4])
f <- lm(terms(y ~ id + g + x + g:x, keep.order = TRUE), d)
a1 <- anova(f)
cat("// Reference values of tests/lmf/lmf_far_covariates_e2e_test.cc (ABSORB id;\n")
cat("// y = g x g*x), printed by tests/reference/lmf_absorb_crossed.R (lm, anova).\n#pragma once\n\n")
cat("namespace lmf_absorb_crossed_ref {\n\n")
cat("// id g x y.\n")
cat(sprintf("constexpr char kData[] = \"%s\";\n", paste(apply(m, 1, function(r) sprintf("%d %d %.1f %.2f", r[1], r[2], r[3], r[4])), collapse = "\\n")))
cat(sprintf("// Type I of id, g, x, g*x; the error.\nconstexpr double kTypeI[4] = {%s};\nconstexpr double kError = %s;\n",
            vec(a1[["Sum Sq"]][1:4]), num(rss(f))))
cat(sprintf("// Type II of x and g*x.\nconstexpr double kTypeII[2] = {%s};\n",
            vec(c(rss(lm(y ~ id + g, d)) - rss(lm(y ~ id + g + x, d)), rss(lm(y ~ id + g + x, d)) - rss(f)))))
cat(sprintf("// Type II of g at x as given and at x + 1e6.\nconstexpr double kTypeIIg[2] = {%s};\n", vec(c(typeTwoG(0), typeTwoG(1e6)))))
cat("\n}  // namespace lmf_absorb_crossed_ref\n")
