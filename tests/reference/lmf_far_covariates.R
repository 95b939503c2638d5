# Reference values of tests/lmf/lmf_far_covariates_e2e_test.cc: a CLASS
# variable g (three levels) with a covariate x and a date dt, x given as it
# is (0 to 50) and as a coordinate near 1e6 (x + 1e6), in three models:
#   y = g x g*x dt       Type I to III, the LS-means of g
#   y = g x(g)           the nested slopes: Type I to III, the LS-means
#   y = g x dt / noint   without an intercept: Type I to III, the LS-means
# Type I from anova (terms in the model's order); Type II as differences of
# residual sums of squares (the effect against the effects that do not
# contain it); Type III from drop1 with sum-to-zero contrasts; LS-means from
# emmeans at the means of the covariates. The tests of g beside g*x or x(g)
# (and without an intercept) compare the levels at x = 0, which moves with
# the shift: both sets are printed.
# Run:
#   Rscript tests/reference/lmf_far_covariates.R > tests/lmf/lmf_far_covariates_ref.h
suppressMessages(library(emmeans))
options(contrasts = c("contr.sum", "contr.poly"))
v <- scan(text = "1 16.2 77 72.39 2 41.1 48 114.34 3 18.3 29 95.74 1 4.3 214 62.26 2 3.5 46 64.07 3 28.3 114 109.86
1 31.5 298 98.69 2 19.8 113 85.91 3 2.3 68 69.31 1 5.9 157 66.44 2 28.0 349 105.05 3 31.9 190 122.08
1 4.9 364 68.67 2 10.3 348 80.68 3 26.6 397 111.29 1 22.7 153 86.55 2 12.4 92 76.77 3 28.7 268 111.14
1 24.8 175 83.87 2 49.0 60 120.65 3 25.6 84 105.70 1 24.4 20 78.48 2 48.1 39 122.83 3 43.8 160 129.58", quiet = TRUE)
m <- matrix(v, ncol = 4, byrow = TRUE)
num <- function(v) formatC(v, digits = 17, format = "g")
vec <- function(v) paste(sapply(v, num), collapse = ", ")
rss <- function(f) sum(residuals(f)^2)
cat("// Reference values of tests/lmf/lmf_far_covariates_e2e_test.cc, printed by\n")
cat("// tests/reference/lmf_far_covariates.R (lm, anova, drop1, emmeans).\n#pragma once\n\n")
cat("namespace lmf_far_covariates_ref {\n\n")
cat("// g x dt y, x and dt from 0 (the data step adds the shift).\n")
cat(sprintf("constexpr char kData[] = \"%s\";\n\n", paste(apply(m, 1, function(r) sprintf("%d %.1f %d %.2f", r[1], r[2], r[3], r[4])), collapse = "\\n")))
for (shift in c(0, 1e6)) {
  d <- data.frame(g = factor(m[, 1]), x = m[, 2] + shift, dt = m[, 3] + 20000, y = m[, 4])
  tag <- if (shift == 0) "Near" else "Far"
  cat(sprintf("// x %s.\n", if (shift == 0) "as it is" else "+ 1e6"))
  # Terms in the model's order (R would move g:x after dt).
  fit <- function(formula) lm(terms(formula, keep.order = TRUE), d)
  types <- function(name, f, ss2) {
    a1 <- anova(f)
    d1 <- suppressMessages(drop1(f, scope = attr(terms(f), "term.labels")))
    k <- length(ss2)
    cat(sprintf("constexpr double k%s%s[3][%d] = {{%s}, {%s}, {%s}};  // Types I, II, III\n", name, tag, k,
                vec(a1[["Sum Sq"]][1:k]), vec(ss2), vec(d1[["Sum of Sq"]][2:(k + 1)])))
    cat(sprintf("constexpr double k%sError%s = %s;\n", name, tag, num(rss(f))))
    lsm <- summary(emmeans(f, "g"))
    cat(sprintf("constexpr double k%sLsm%s[2][3] = {{%s}, {%s}};  // LS-means, standard errors\n", name, tag,
                vec(lsm$emmean), vec(lsm$SE)))
  }
  # y = g x g*x dt: Type II of g against x, g*x, dt; of x against g, dt.
  f <- fit(y ~ g + x + g:x + dt)
  types("Slopes", f, c(rss(fit(y ~ x + g:x + dt)) - rss(f), rss(fit(y ~ g + dt)) - rss(fit(y ~ g + x + dt)),
                       rss(fit(y ~ g + x + dt)) - rss(f), rss(fit(y ~ g + x + g:x)) - rss(f)))
  # y = g x(g).
  f <- fit(y ~ g + g:x)
  types("Nested", f, c(rss(fit(y ~ g:x)) - rss(f), rss(fit(y ~ g)) - rss(f)))
  # y = g x dt / noint.
  f <- fit(y ~ 0 + g + x + dt)
  types("Noint", f, c(rss(fit(y ~ 0 + x + dt)) - rss(f), rss(fit(y ~ 0 + g + dt)) - rss(f),
                      rss(fit(y ~ 0 + g + x)) - rss(f)))
  cat("\n")
}
# Slopes within the cells of g and h (h = 1 + (dt > 150)): y = g*h x*g*h,
# the same with the variables in another order, and g h(g) x(g h). Type I of
# the cells and of the slopes, the error SS.
d <- data.frame(g = factor(m[, 1]), h = factor(1 + (m[, 3] > 150)), x = m[, 2], y = m[, 4])
f <- lm(terms(y ~ g:h + g:h:x, keep.order = TRUE), d)
a1 <- anova(f)
cat("// Slopes within the cells of g and h = 1 + (dt > 150): Type I SS of the\n// cells, of the slopes, the error SS.\n")
cat(sprintf("constexpr double kCells[3] = {%s};\n\n", vec(c(a1[["Sum Sq"]][1:2], rss(f)))))
cat("}  // namespace lmf_far_covariates_ref\n")
